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
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "launcher/core/delta/file_chunks.h"
#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/platform/fault_point.h"
#include "launcher/core/platform/file_copy.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/open_beneath.h"
#include "launcher/core/platform/retry_eintr.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/hash_file.h"
#include "launcher/core/store/install.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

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
// (a FIFO is not waited on: O_NONBLOCK changes nothing for a regular file's reads).
std::optional<UniqueFd> openRegular(int folder, const std::string& name, int flags = O_RDONLY) {
  const int fd = ::openat(folder, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  UniqueFd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return owned;
}

std::int64_t sizeOf(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : 0;
}

// Reads exactly n bytes at off; false when the file ends first or the read fails.
bool readAt(int fd, std::uint8_t* out, std::size_t n, std::int64_t off) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = retryOnEintr([&] { return ::pread(fd, out + got, n - got, off + static_cast<off_t>(got)); });
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

Status writeAt(int fd, std::span<const std::uint8_t> bytes, std::int64_t off, const std::string& path) {
  std::size_t put = 0;
  while (put < bytes.size()) {
    const ssize_t w = retryOnEintr(
        [&] { return ::pwrite(fd, bytes.data() + put, bytes.size() - put, off + static_cast<off_t>(put)); });
    if (w < 0) return fail(lastSysError("write", path));
    if (w == 0) return fail(sysError(EIO, "write", path));
    put += static_cast<std::size_t>(w);
  }
  return {};
}

// Whether the bytes at off of fd are the piece.
bool holdsPiece(int fd, const delta::Piece& piece, std::int64_t off, Bytes& buf) {
  buf.resize(piece.size);
  return readAt(fd, buf.data(), piece.size, off) && sha256(buf) == piece.sha256;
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
    Result<std::vector<delta::FoundPiece>> found = delta::chunkFile(old->get(), s.index.params, stop);
    if (!found) return fail(prefixed(fmt::format("read {}", file.Path), found.error()));
    std::map<Digest, std::int64_t> at;
    for (const delta::FoundPiece& f : *found) at.emplace(f.piece.sha256, static_cast<std::int64_t>(f.offset));
    for (std::size_t i = 0; i < n; ++i) {
      const auto it = at.find(s.index.pieces[i].sha256);
      if (it == at.end()) continue;
      s.oldOffset[i] = it->second;
      s.oldBytes += s.index.pieces[i].size;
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
  faultPoint(FileOp::Create, out.path);
  const int fd = ::openat(dir->get(), out.name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail(lastSysError("open", out.path));
  out.fd.reset(fd);
  out.folder = std::move(*dir);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(errorf("{} is not a regular file", out.path));
  const auto have = static_cast<std::int64_t>(st.st_size);

  std::optional<UniqueFd> old;
  if (survey.oldBytes > 0) old = openRegular(destFolder, destName);

  // Local pieces first. What the assembly holds is checked piece by piece (a crash may have
  // left any part of it unwritten); pieces of the current file were hashed by the survey and
  // are copied by the kernel, and should the file have changed since, the check of the whole
  // file below finds it.
  std::atomic<bool> wrote{false};
  const auto firstWrite = [&] {
    if (!wrote.exchange(true)) faultPoint(FileOp::Write, out.path);
  };
  // The pieces to fetch, each once however often the file repeats it: its places in order.
  std::vector<std::vector<std::size_t>> wanted;
  std::map<Digest, std::size_t> slotOf;
  Bytes buf;
  for (std::size_t i = 0; i < index.pieces.size(); ++i) {
    if (stop.stop_requested()) return fail(Error("the download was abandoned"));
    const delta::Piece& p = index.pieces[i];
    const std::int64_t at = survey.offsets[i];
    if (at + p.size <= have && holdsPiece(fd, p, at, buf)) continue;
    if (old && survey.oldOffset[i] >= 0) {
      firstWrite();
      if (Status s = copyRange(old->get(), survey.oldOffset[i], fd, at, p.size, out.path); !s) return fail(s.error());
      continue;
    }
    const auto [it, added] = slotOf.try_emplace(p.sha256, wanted.size());
    if (added) wanted.emplace_back();
    wanted[it->second].push_back(i);
  }
  old.reset();

  // The rest over the network, a few at once; the first failure ends the others.
  std::stop_source abandon;
  std::stop_callback onStop(stop, [&] { abandon.request_stop(); });
  std::atomic<std::size_t> next{0};
  std::atomic<std::int64_t> fetched{0};
  std::mutex mu;
  std::optional<Error> failure;
  const auto work = [&] {
    for (;;) {
      const std::size_t k = next.fetch_add(1);
      if (k >= wanted.size() || abandon.stop_requested()) return;
      const std::vector<std::size_t>& places = wanted[k];
      const delta::Piece& p = index.pieces[places.front()];
      const std::string sha = hexEncode(p.sha256);
      std::optional<Error> err;
      Result<Bytes> stored = source.FetchPiece(sha, p.size, abandon.get_token());
      if (!stored) {
        err = stored.error();
      } else {
        fetched += static_cast<std::int64_t>(stored->size());
        Result<Bytes> raw = delta::decodePiece(*stored, p);
        if (!raw) {
          err = prefixed(fmt::format("piece {}", sha.substr(0, 12)), raw.error());
        } else {
          firstWrite();
          for (std::size_t i : places) {
            if (Status s = writeAt(fd, *raw, survey.offsets[i], out.path); !s) {
              err = s.error();
              break;
            }
          }
        }
      }
      if (err) {
        std::lock_guard lock(mu);
        if (!failure) failure = std::move(err);
        abandon.request_stop();
        return;
      }
    }
  };
  {
    std::vector<std::jthread> slots;
    const std::size_t count = std::min<std::size_t>(kPieceSlots, wanted.size());
    for (std::size_t w = 1; w < count; ++w) slots.emplace_back(work);
    work();
  }
  out.fetched = fetched.load();
  if (stop.stop_requested()) return fail(Error("the download was abandoned"));
  if (failure) return fail(prefixed(fmt::format("pieces of {}", file.Path), *failure));

  // A longer leftover (an assembly of other bytes) must not carry its tail into the file.
  if (have != file.Size) {
    firstWrite();
    if (::ftruncate(fd, static_cast<off_t>(file.Size)) != 0) return fail(lastSysError("truncate", out.path));
  }
  // The file as a whole, as any download is checked.
  if (::lseek(fd, 0, SEEK_SET) != 0) return fail(lastSysError("seek", out.path));
  Result<std::string> got = hashDescriptor(fd, out.path);
  if (!got) return fail(got.error());
  if (sizeOf(fd) != file.Size || !hashesEqual(*got, file.SHA256)) {
    faultPoint(FileOp::Remove, out.path);
    (void)::unlinkat(out.folder.get(), out.name.c_str(), 0);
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
    if (::unlinkat(dir->get(), e.name.c_str(), 0) != 0) {
      failures.push_back(lastSysError("remove", path));
      left = true;
    }
  }
  if (!left) {
    Result<FolderFd> parent = openBeneath(root, ".vylauncher");
    if (parent) {
      faultPoint(FileOp::Remove, local);
      (void)::unlinkat(parent->get(), "partial", AT_REMOVEDIR);
    }
  }
  if (std::optional<Error> e = join(std::move(failures))) return fail(*e);
  return {};
}

}  // namespace vy::core
