#include "launcher/core/store/delta_download.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "launcher/core/delta/file_chunks.h"
#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_copy.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/delta_download_hash.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/hash_file.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/partial_file.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// The fresh assembly, beside the name it takes once its local pieces are in.
constexpr std::string_view kNextSuffix = ".next";

// The most of the current file copied in one call: the hash that follows the copy waits for
// no more than this.
constexpr std::int64_t kCopyRunBytes = std::int64_t{8} << 20;

// The destination relative to the root, split into its folder and name.
struct destPlace {
  std::string folder;
  std::string name;
};

destPlace placeOf(const File& file) {
  const std::string rel = cleanRel(isSettingsDefaults(file.Path) ? kSettingsDefaultsName : file.Path);
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string::npos) return {"", rel};
  return {rel.substr(0, slash), rel.substr(slash + 1)};
}

// A regular file opened read only in folder, links not followed; nothing for anything else
// (a FIFO is not waited on).
std::optional<UniqueFd> openRegular(int folder, const std::string& name) {
  Result<FileAt> at = openRegularAt(folder, name, O_RDONLY, name);
  if (!at) return std::nullopt;
  return std::move(at->fd);
}

std::int64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Threads that cut one current file: its reading and hashing is most of a survey's work.
int surveyWorkers() { return static_cast<int>(hardwareWorkers(1, 8)); }

// Whether the bytes at off of fd are the piece.
bool holdsPiece(int fd, const delta::Piece& piece, std::int64_t off, Bytes& buf) {
  buf.resize(piece.size);
  return readExactlyAt(fd, buf, off, "") && sha256(buf) == piece.sha256;
}

// The partial assembly of file, when there is one: its folder's descriptor and its own.
struct openPartial {
  UniqueFd folder;
  UniqueFd fd;
};

std::optional<openPartial> findPartial(std::string_view root, const File& file) {
  Result<FolderFd> dir = openBeneath(root, kPartialFolder);
  if (!dir) return std::nullopt;
  std::optional<UniqueFd> fd = openRegular(dir->get(), partialNameOf(file));
  if (!fd) return std::nullopt;
  return openPartial{std::move(*dir), std::move(*fd)};
}

}  // namespace

std::string partialNameOf(const File& file) {
  const std::string where = hashCache::keyOf(file.Path);
  std::string wanted = file.SHA256;
  std::transform(wanted.begin(), wanted.end(), wanted.begin(), [](unsigned char c) { return std::tolower(c); });
  return fmt::format("{}-{}", wanted, hexEncode(sha256(asBytes(where))).substr(0, 16));
}

Result<pieceSurvey> surveyPieces(std::string_view root, const File& file, fetcher& source, std::stop_token stop) {
  if (!file.Chunks) return fail(errorf("{}: no piece index", file.Path));
  // Too small to ever save what its requests cost.
  if (file.Size < kMinPieceReuseBytes) return fail(errorf("{}: too small for pieces", file.Path));
  const destPlace place = placeOf(file);
  std::optional<UniqueFd> old;
  if (Result<FolderFd> dir = openBeneath(root, place.folder)) old = openRegular(dir->get(), place.name);
  // Chunking reads the whole current file: one far larger than any file with pieces is not it.
  if (old && sizeOf(old->get()) > kMaxChunkedFileSize) old.reset();
  std::optional<openPartial> partial = findPartial(root, file);
  // A new file costs exactly the one request it always did.
  if (!old && !partial) return fail(errorf("{}: nothing of it on disk", file.Path));

  const ChunkRef& ref = *file.Chunks;
  // An index costs about twice its size while decoded, and the survey is held until the file
  // is installed: a larger one is not read at all.
  if (ref.Size > kMaxSurveyedIndexBytes) {
    return fail(errorf("piece index of {}: {} bytes, more than this launcher reads", file.Path, ref.Size));
  }
  Result<Bytes> doc = source.FetchChunkIndex(ref.SHA256, ref.Size, stop);
  if (!doc) return fail(prefixed(fmt::format("piece index of {}", file.Path), doc.error()));
  if (static_cast<std::int64_t>(doc->size()) != ref.Size) {
    return fail(errorf("piece index of {}: got {} bytes, release says {}", file.Path, doc->size(), ref.Size));
  }
  if (!hashesEqual(hexEncode(sha256(*doc)), ref.SHA256)) {
    return fail(errorf("piece index of {}: hash mismatch", file.Path));
  }
  Result<delta::ChunkIndex> index = delta::decodeIndex(*doc, file.Size);
  if (!index) return fail(prefixed(fmt::format("piece index of {}", file.Path), index.error()));
  // Decoded: the document's bytes are not needed beside the pieces.
  doc = Bytes{};

  pieceSurvey s;
  s.index = std::move(*index);
  const std::size_t n = s.index.pieces.size();
  s.offsets.resize(n);
  s.oldOffset.assign(n, -1);
  std::int64_t off = 0;
  for (std::size_t i = 0; i < n; ++i) {
    s.offsets[i] = off;
    off += s.index.pieces[i].size;
  }

  if (old) {
    // The wanted pieces by digest, so that each piece of the current file is looked up as it
    // is cut: only those the index names are kept, whatever the current file's size.
    std::vector<std::uint32_t> byDigest(n);
    for (std::size_t i = 0; i < n; ++i) byDigest[i] = static_cast<std::uint32_t>(i);
    const auto& pieces = s.index.pieces;
    std::sort(byDigest.begin(), byDigest.end(),
              [&](std::uint32_t a, std::uint32_t b) { return pieces[a].sha256 < pieces[b].sha256; });
    struct digestOrder {
      const std::vector<delta::Piece>& pieces;
      bool operator()(std::uint32_t a, const Digest& d) const { return pieces[a].sha256 < d; }
      bool operator()(const Digest& d, std::uint32_t b) const { return d < pieces[b].sha256; }
    };
    // Cut on several threads; the lookups share only the sorted digests, which nobody writes.
    Result<std::vector<delta::FoundPiece>> found = delta::findPieces(
        old->get(), s.index.params, surveyWorkers(),
        [&](const delta::FoundPiece& f) {
          return std::binary_search(byDigest.begin(), byDigest.end(), f.piece.sha256, digestOrder{pieces});
        },
        stop);
    if (!found) return fail(prefixed(fmt::format("read {}", file.Path), found.error()));
    for (const delta::FoundPiece& f : *found) {
      const auto [from, to] = std::equal_range(byDigest.begin(), byDigest.end(), f.piece.sha256, digestOrder{pieces});
      // The first place the current file holds it; every place of a digest is set at once.
      if (from == to || s.oldOffset[*from] >= 0) continue;
      for (auto it = from; it != to; ++it) {
        s.oldOffset[*it] = static_cast<std::int64_t>(f.offset);
        s.oldBytes += pieces[*it].size;
      }
    }
  }
  std::vector<bool> held(n, false);
  if (partial) {
    const std::int64_t have = sizeOf(partial->fd.get());
    Bytes buf;
    for (std::size_t i = 0; i < n; ++i) {
      if (stop.stop_requested()) return fail(Error("the download was abandoned"));
      const delta::Piece& p = s.index.pieces[i];
      if (s.oldOffset[i] >= 0 || s.offsets[i] + p.size > have) continue;
      if (holdsPiece(partial->fd.get(), p, s.offsets[i], buf)) {
        held[i] = true;
        s.partialBytes += p.size;
      }
    }
  }
  std::set<Digest> toFetch;
  for (std::size_t i = 0; i < n; ++i) {
    if (s.oldOffset[i] < 0 && !held[i] && toFetch.insert(s.index.pieces[i].sha256).second) ++s.fetchPieces;
  }
  return s;
}

Result<assembledFile> assemblePieces(std::string_view root, const File& file, int destFolder,
                                     const std::string& destName, const pieceSurvey& survey, fetcher& source,
                                     std::stop_token stop) {
  const delta::ChunkIndex& index = survey.index;
  if (index.fileSize != file.Size) return fail(errorf("{}: the piece index is of another size", file.Path));
  Result<FolderFd> dir = makeBeneath(root, kPartialFolder, 0700);
  if (!dir) return fail(prefixed(fmt::format("assembly folder for {}", file.Path), dir.error()));
  struct stat destSt {
  }, dirSt{};
  if (::fstat(destFolder, &destSt) != 0 || ::fstat(dir->get(), &dirSt) != 0 || destSt.st_dev != dirSt.st_dev) {
    return fail(errorf("{}: the assembly folder is on another device", file.Path));
  }

  assembledFile out;
  out.name = partialNameOf(file);
  out.path = joinInstall(root, kPartialFolder) + "/" + out.name;
  // Only a file made here and now is written: whatever sits at the assembly's name (the one a
  // stopped update left, or a hard link someone planted to a file elsewhere) is only read, its
  // pieces checked one by one, and the fresh assembly then takes its name, which leaves that
  // file's own bytes alone.
  std::optional<UniqueFd> left = openRegular(dir->get(), out.name);
  const std::string nextName = out.name + std::string(kNextSuffix);
  const std::string nextPath = out.path + std::string(kNextSuffix);
  faultPoint(FileOp::Remove, nextPath);
  (void)removeAt(dir->get(), nextName, nextPath);
  faultPoint(FileOp::Create, nextPath);
  Result<FileAt> made = openAt(dir->get(), nextName, O_RDWR | O_CREAT | O_EXCL, nextPath, 0600);
  if (!made) return fail(made.error());
  out.fd = std::move(made->fd);
  const int fd = out.fd.get();
  out.folder = std::move(*dir);
  // Removed on every way out until it holds the assembly's name.
  bool named = false;
  struct unnamed {
    const bool& named;
    int folder;
    const std::string& name;
    const std::string& path;
    ~unnamed() {
      if (!named) (void)removeAt(folder, name, path);
    }
  } const dropNext{named, out.folder.get(), nextName, nextPath};
  const std::int64_t have = left ? sizeOf(left->get()) : 0;

  std::optional<UniqueFd> old;
  if (survey.oldBytes > 0) old = openRegular(destFolder, destName);

  // The whole file is hashed while it is put together, each piece once it is in place.
  followingHash whole(fd, survey.offsets, file.Size, out.path);

  // Local pieces first: those of the assembly left behind are checked piece by piece (a crash
  // may have left any part of it unwritten); pieces of the current file were hashed by the
  // survey, and should the file have changed since, the check of the whole file below finds
  // it; they are copied by the kernel where it can, runs of them that lie in the same order
  // in both files in one call.
  const auto putPieces = [&]() -> Status {
    std::atomic<bool> wrote{false};
    const auto firstWrite = [&] {
      if (!wrote.exchange(true)) faultPoint(FileOp::Write, nextPath);
    };
    struct copyRun {
      std::size_t first = 0, end = 0;  // the pieces
      std::int64_t from = 0, to = 0, bytes = 0;
    } run;
    const auto copyPending = [&]() -> Status {
      if (run.end == run.first) return {};
      firstWrite();
      if (Status s = copyRange(old->get(), run.from, fd, run.to, static_cast<std::size_t>(run.bytes), nextPath); !s) {
        return s;
      }
      for (std::size_t i = run.first; i < run.end; ++i) whole.ready(i);
      run = {};
      return {};
    };
    // The pieces to fetch, each once however often the file repeats it: its places in order.
    std::vector<std::vector<std::size_t>> wanted;
    std::map<Digest, std::size_t> slotOf;
    Bytes buf;
    for (std::size_t i = 0; i < index.pieces.size(); ++i) {
      if (stop.stop_requested()) return fail(Error("the download was abandoned"));
      const delta::Piece& p = index.pieces[i];
      const std::int64_t at = survey.offsets[i];
      if (old && survey.oldOffset[i] >= 0 && !(left && at + p.size <= have)) {
        const std::int64_t from = survey.oldOffset[i];
        if (run.end == run.first || run.end != i || run.from + run.bytes != from || run.bytes >= kCopyRunBytes) {
          if (Status s = copyPending(); !s) return fail(s.error());
          run = {i, i, from, at, 0};
        }
        run.end = i + 1;
        run.bytes += p.size;
        continue;
      }
      if (Status s = copyPending(); !s) return fail(s.error());
      if (left && at + p.size <= have && holdsPiece(left->get(), p, at, buf)) {
        firstWrite();
        // The bytes just checked, written from where they were read into.
        if (Status s = writeAllAt(fd, buf, at, nextPath); !s) return fail(s.error());
        whole.ready(i);
        continue;
      }
      if (old && survey.oldOffset[i] >= 0) {
        firstWrite();
        if (Status s = copyRange(old->get(), survey.oldOffset[i], fd, at, p.size, nextPath); !s) return fail(s.error());
        whole.ready(i);
        continue;
      }
      const auto [it, added] = slotOf.try_emplace(p.sha256, wanted.size());
      if (added) wanted.emplace_back();
      wanted[it->second].push_back(i);
    }
    if (Status s = copyPending(); !s) return fail(s.error());
    old.reset();
    left.reset();
    // From here on the pieces that come over the network land in the file a next attempt takes up.
    faultPoint(FileOp::Rename, out.path);
    if (::renameat(out.folder.get(), nextName.c_str(), out.folder.get(), out.name.c_str()) != 0) {
      return fail(lastSysError("rename", nextPath));
    }
    named = true;

    // The rest over the network, a few at once; the first failure ends the others.
    std::atomic<std::int64_t> fetched{0};
    const Status came = forEachIndex(wanted.size(), FanOut{.workers = kPieceSlots, .stop = stop},
                                     [&](std::size_t k, const std::stop_token& abandon) -> Status {
                                       const std::vector<std::size_t>& places = wanted[k];
                                       const delta::Piece& p = index.pieces[places.front()];
                                       const std::string sha = hexEncode(p.sha256);
                                       Result<Bytes> stored = source.FetchPiece(sha, p.size, abandon);
                                       if (!stored) return fail(stored.error());
                                       fetched += static_cast<std::int64_t>(stored->size());
                                       Result<Bytes> raw = delta::decodePiece(*stored, p);
                                       if (!raw)
                                         return fail(prefixed(fmt::format("piece {}", sha.substr(0, 12)), raw.error()));
                                       firstWrite();
                                       for (std::size_t i : places) {
                                         if (Status s = writeAllAt(fd, *raw, survey.offsets[i], out.path); !s) return s;
                                         whole.ready(i);
                                       }
                                       return {};
                                     });
    out.fetched = fetched.load();
    if (stop.stop_requested()) return fail(Error("the download was abandoned"));
    if (!came) return fail(prefixed(fmt::format("pieces of {}", file.Path), came.error()));
    return {};
  };
  // The pieces go in on this thread while another hashes what is in place behind them (or,
  // without a second thread, after them).
  Status built;
  std::atomic<int> role{0};
  const Status ran = runWorkers(2, [&] {
    for (int r = role.fetch_add(1); r < 2; r = role.fetch_add(1)) {
      if (r == 0) {
        built = putPieces();
        if (!built) whole.abandon();
      } else {
        whole.run();
      }
    }
  });
  if (!ran) return fail(ran.error());
  if (!built) return fail(built.error());

  // The file as a whole, as any download is checked. A second link made to it meanwhile would
  // give someone a name for the installed file outside the game's folders: not installed.
  Result<std::string> got = whole.result();
  if (!got) return fail(got.error());
  struct stat st {};
  if (::fstat(fd, &st) != 0 || st.st_nlink != 1 || sizeOf(fd) != file.Size || !hashesEqual(*got, file.SHA256)) {
    faultPoint(FileOp::Remove, out.path);
    (void)removeAt(out.folder.get(), out.name, out.path);
    return fail(errorf("{}: the assembled pieces do not match the release", file.Path));
  }
  return out;
}

Status removePartials(std::string_view root, const std::vector<File>& keep) {
  Result<FolderFd> dir = openBeneath(root, kPartialFolder);
  if (!dir) return {};  // none, or not ours to walk
  std::set<std::string> kept;
  for (const File& f : keep) {
    if (f.Chunks) kept.insert(partialNameOf(f));
    kept.insert(wholePartialName(f));
    kept.insert(flushedRecordName(f));
  }
  const std::string local = joinInstall(root, kPartialFolder);
  const auto entries = listFolder(dir->get(), local, EntryDetail::Type, EntryOrder::AsRead);
  if (!entries) return fail(entries.error());
  std::vector<Error> failures;
  bool left = false;
  for (const FolderEntry& e : *entries) {
    struct stat st {};
    if (kept.contains(e.name) || ::fstatat(dir->get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(st.st_mode)) {
      left = true;
      continue;
    }
    const std::string path = local + "/" + e.name;
    faultPoint(FileOp::Remove, path);
    if (Status s = removeAt(dir->get(), e.name, path); !s) {
      failures.push_back(s.error());
      left = true;
    }
  }
  if (!left) {
    Result<FolderFd> parent = openBeneath(root, ".vylauncher");
    if (parent) {
      faultPoint(FileOp::Remove, local);
      (void)removeFolderAt(parent->get(), "partial", local);
    }
  }
  if (std::optional<Error> e = join(std::move(failures))) return fail(*e);
  return {};
}

}  // namespace vy::core
