#include "tools/release-sign/pieces.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "launcher/core/delta/chunking.h"
#include "launcher/core/delta/file_chunks.h"
#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/fan_out.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "tools/release-sign/activity.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/publish.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
using core::quote;

// Pieces of one file read, compressed and stored by one worker at a time.
constexpr std::size_t kPiecesPerBatch = 32;

core::Status readAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t offset, const std::string& shown) {
  core::Result<std::size_t> got = core::readFullAt(fd, std::span(data, size), static_cast<std::int64_t>(offset), shown);
  if (!got) return fail(got.error());
  if (*got < size) return fail(Error(quote(shown) + " became shorter while it was published"));
  return {};
}

std::optional<Error> firstError(std::vector<std::optional<Error>>& errors) {
  std::vector<Error> failed;
  for (auto& e : errors) {
    if (e) failed.push_back(std::move(*e));
  }
  if (failed.empty()) return std::nullopt;
  return *core::join(std::move(failed));
}

// One file to chunk: the first of the release with its bytes and index.
struct Job {
  const core::File* file = nullptr;
  std::string source;
  std::optional<FileIndex> made;
};

struct NewPiece {
  std::size_t job = 0;
  std::uint64_t offset = 0;
  core::delta::Piece piece;
  std::string name;
};

}  // namespace

core::Result<FileIndex> indexFile(int fd, std::int64_t size, const std::string& shown) {
  const core::delta::ChunkParams& params = core::delta::kDefaultChunkParams;
  auto found = core::delta::chunkFile(fd, params);
  if (!found) return fail(core::prefixed(shown, found.error()));
  FileIndex out;
  out.index.params = params;
  out.index.fileSize = size;
  out.index.pieces.reserve(found->size());
  out.offsets.reserve(found->size());
  std::int64_t total = 0;
  for (const core::delta::FoundPiece& p : *found) {
    out.offsets.push_back(p.offset);
    out.index.pieces.push_back(p.piece);
    total += p.piece.size;
  }
  if (total != size) {
    return fail(Error(quote(shown) + " changed while it was read: " + std::to_string(total) + " bytes, not " +
                      std::to_string(size)));
  }
  out.document = core::delta::encodeIndex(out.index);
  out.ref.SHA256 = core::hexEncode(core::sha256(out.document));
  out.ref.Size = static_cast<std::int64_t>(out.document.size());
  return out;
}

core::Result<PieceCounts> storePieces(const std::string& dir, const std::vector<core::File>& files,
                                      PublishTarget& target) {
  PieceCounts counts;
  // Files with the same bytes and the same index are chunked once.
  std::vector<Job> jobs;
  {
    std::set<std::pair<std::string, std::string>> seen;
    for (const core::File& f : files) {
      if (!f.Chunks || !seen.emplace(f.SHA256, core::lowerCase(f.Chunks->SHA256)).second) continue;
      jobs.push_back({&f, dir + "/" + core::cleanRel(f.Path), std::nullopt});
    }
  }
  if (jobs.empty()) return counts;
  {
    std::int64_t bytes = 0;
    for (const Job& job : jobs) bytes += job.file->Size;
    activity().beginStage("pieces", static_cast<std::int64_t>(jobs.size()), bytes);
  }

  std::vector<std::optional<Error>> errors(jobs.size());
  core::Status ran = core::forEachParallel(jobs.size(), [&](std::size_t i) {
    Job& job = jobs[i];
    const core::File& f = *job.file;
    if (auto st = stopIfInterrupted(); !st) {
      errors[i] = st.error();
      return;
    }
    auto opened = core::openRegularFile(job.source, core::FollowLinks::No);
    if (!opened) {
      errors[i] = opened.error();
      return;
    }
    if (!opened->regular()) {
      errors[i] = Error(quote(job.source) + " is not a regular file");
      return;
    }
    const core::UniqueFd fd(opened->fd);
    const std::int64_t size = opened->info.st_size;
    if (size != f.Size) {
      errors[i] = notTheManifestsFile(job.source, size, "(not read)", f);
      return;
    }
    auto made = indexFile(fd.get(), size, job.source);
    if (!made) {
      errors[i] = made.error();
      return;
    }
    if (made->ref.SHA256 != core::lowerCase(f.Chunks->SHA256) || made->ref.Size != f.Chunks->Size) {
      errors[i] = Error(quote(job.source) + " does not give the piece index the manifest names: index sha256 " +
                        made->ref.SHA256 + ", " + std::to_string(made->ref.Size) + " bytes; the manifest says sha256 " +
                        f.Chunks->SHA256 + ", " + std::to_string(f.Chunks->Size) +
                        " bytes (the file changed, or another version of vy-release-sign made the manifest: make "
                        "it again)");
      return;
    }
    job.made = std::move(*made);
    activity().step(1, f.Size);
  });
  if (!ran) return fail(ran.error());
  if (auto e = firstError(errors)) return fail(*e);

  auto havePieces = target.listStored("chunks");
  if (!havePieces) return fail(havePieces.error());
  auto haveIndexes = target.listStored("indexes");
  if (!haveIndexes) return fail(haveIndexes.error());

  // Each distinct piece once. One that is stored is kept when its size can be right: never
  // empty, never longer than the piece (the reading rule refuses anything else).
  std::vector<NewPiece> fresh;
  {
    std::set<std::string> seen;
    std::vector<NewPiece> listed;  // stored, as far as the listing tells
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      const FileIndex& made = *jobs[j].made;
      for (std::size_t k = 0; k < made.index.pieces.size(); ++k) {
        const core::delta::Piece& p = made.index.pieces[k];
        std::string name = core::hexEncode(p.sha256);
        if (!seen.insert(name).second) continue;
        ++counts.pieces;
        const auto have = havePieces->find(name);
        const bool stored =
            have != havePieces->end() && have->second > 0 && have->second <= static_cast<std::int64_t>(p.size);
        (stored ? listed : fresh).push_back({j, made.offsets[k], p, std::move(name)});
      }
    }
    // Pieces of an index the live release names were there when it went live; the others a
    // listing names are asked for.
    std::set<std::string> liveIndexes;
    if (const core::Release* live = target.liveRelease()) {
      for (const core::File& f : live->Files) {
        if (f.Chunks) liveIndexes.insert(core::lowerCase(f.Chunks->SHA256));
      }
    }
    std::vector<PublishTarget::StoredName> asked;
    std::vector<std::size_t> askedAt;
    for (std::size_t k = 0; k < listed.size(); ++k) {
      if (liveIndexes.contains(jobs[listed[k].job].made->ref.SHA256)) continue;
      asked.push_back({listed[k].name, 1, static_cast<std::int64_t>(listed[k].piece.size)});
      askedAt.push_back(k);
    }
    auto missing = target.missingOf("chunks", asked);
    if (!missing) return fail(missing.error());
    for (const std::size_t m : *missing) fresh.push_back(listed[askedAt[m]]);
    // Batches read each file in order.
    std::stable_sort(fresh.begin(), fresh.end(), [](const NewPiece& a, const NewPiece& b) {
      return a.job != b.job ? a.job < b.job : a.offset < b.offset;
    });
  }
  std::vector<std::pair<std::size_t, std::size_t>> batches;  // [begin, end) of fresh
  for (std::size_t b = 0; b < fresh.size();) {
    std::size_t e = b + 1;
    while (e < fresh.size() && e - b < kPiecesPerBatch && fresh[e].job == fresh[b].job) ++e;
    batches.emplace_back(b, e);
    b = e;
  }
  activity().beginStage("new pieces", static_cast<std::int64_t>(fresh.size()), 0);
  std::vector<std::int64_t> stored(fresh.size(), 0);
  std::vector<std::optional<Error>> pieceErrors(batches.size());
  ran = core::forEachParallel(batches.size(), [&](std::size_t i) {
    const auto [begin, end] = batches[i];
    const std::string& source = jobs[fresh[begin].job].source;
    if (auto st = stopIfInterrupted(); !st) {
      pieceErrors[i] = st.error();
      return;
    }
    auto opened = core::openRegularFile(source, core::FollowLinks::No);
    if (!opened) {
      pieceErrors[i] = opened.error();
      return;
    }
    if (!opened->regular()) {
      pieceErrors[i] = Error(quote(source) + " is not a regular file");
      return;
    }
    const core::UniqueFd fd(opened->fd);
    std::vector<std::uint8_t> raw;
    for (std::size_t k = begin; k < end; ++k) {
      const NewPiece& n = fresh[k];
      raw.resize(n.piece.size);
      if (auto s = readAt(fd.get(), raw.data(), raw.size(), n.offset, source); !s) {
        pieceErrors[i] = s.error();
        return;
      }
      if (core::sha256(raw) != n.piece.sha256) {
        pieceErrors[i] = Error(quote(source) + " changed while it was published");
        return;
      }
      const std::vector<std::uint8_t> bytes = core::delta::encodePiece(raw);
      if (auto s = target.putStored("chunks", n.name, bytes); !s) {
        pieceErrors[i] = s.error();
        return;
      }
      stored[k] = static_cast<std::int64_t>(bytes.size());
      activity().step(1, 0);
    }
  });
  if (!ran) return fail(ran.error());
  if (auto e = firstError(pieceErrors)) return fail(*e);
  counts.newPieces = fresh.size();
  for (const std::int64_t n : stored) counts.newBytes += n;
  // Every piece stays before any index names it.
  if (!fresh.empty()) {
    if (auto s = target.syncStored("chunks"); !s) return fail(s.error());
  }

  std::vector<const FileIndex*> newIndexes;
  {
    std::set<std::string> seen;
    std::vector<const FileIndex*> listed;
    for (const Job& job : jobs) {
      const FileIndex& made = *job.made;
      if (!seen.insert(made.ref.SHA256).second) continue;
      ++counts.indexes;
      const auto have = haveIndexes->find(made.ref.SHA256);
      (have == haveIndexes->end() || have->second != made.ref.Size ? newIndexes : listed).push_back(&made);
    }
    std::set<std::string> liveIndexes;
    if (const core::Release* live = target.liveRelease()) {
      for (const core::File& f : live->Files) {
        if (f.Chunks) liveIndexes.insert(core::lowerCase(f.Chunks->SHA256));
      }
    }
    std::vector<PublishTarget::StoredName> asked;
    std::vector<const FileIndex*> askedFor;
    for (const FileIndex* made : listed) {
      if (liveIndexes.contains(made->ref.SHA256)) continue;
      asked.push_back({made->ref.SHA256, made->ref.Size, made->ref.Size});
      askedFor.push_back(made);
    }
    auto missing = target.missingOf("indexes", asked);
    if (!missing) return fail(missing.error());
    for (const std::size_t m : *missing) newIndexes.push_back(askedFor[m]);
  }
  std::vector<std::optional<Error>> indexErrors(newIndexes.size());
  ran = core::forEachParallel(newIndexes.size(), [&](std::size_t i) {
    if (auto s = target.putStored("indexes", newIndexes[i]->ref.SHA256, newIndexes[i]->document); !s)
      indexErrors[i] = s.error();
  });
  if (!ran) return fail(ran.error());
  if (auto e = firstError(indexErrors)) return fail(*e);
  counts.newIndexes = newIndexes.size();
  if (!newIndexes.empty()) {
    if (auto s = target.syncStored("indexes"); !s) return fail(s.error());
  }
  return counts;
}

}  // namespace vy::sign
