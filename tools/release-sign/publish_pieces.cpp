#include "tools/release-sign/publish_pieces.h"

#include <map>
#include <set>
#include <utility>

#include "launcher/core/delta/chunk_index.h"
#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/platform/unique_fd.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;
using core::quote;

// The pieces an index document names, read from the target. Checked against its name, since
// the counts are printed for the operator to trust.
core::Result<std::optional<std::vector<std::string>>> storedIndexPieces(PublishTarget& target, const core::File& f) {
  auto doc = target.readSmall("indexes/" + f.Chunks->SHA256, f.Chunks->Size + 1);
  if (!doc) return fail(doc.error());
  if (!*doc) return std::optional<std::vector<std::string>>{};
  const core::ByteView bytes = core::asBytes(**doc);
  if (core::hexEncode(core::sha256(bytes)) != f.Chunks->SHA256) {
    return fail(Error(target.shown("indexes/" + f.Chunks->SHA256) + " is not the index its name says"));
  }
  auto index = core::delta::decodeIndex(bytes, f.Size);
  if (!index) return fail(core::prefixed(target.shown("indexes/" + f.Chunks->SHA256), index.error()));
  std::vector<std::string> names;
  names.reserve(index->pieces.size());
  for (const core::delta::Piece& p : index->pieces) names.push_back(core::hexEncode(p.sha256));
  return std::optional{std::move(names)};
}

// A dry run stores no index: the pieces of a new one come from cutting its file.
core::Result<std::vector<std::string>> cutIndexPieces(const std::string& dir, const core::File& f) {
  const std::string source = dir + "/" + core::cleanRel(f.Path);
  auto opened = core::openRegularFile(source, core::FollowLinks::No);
  if (!opened) return fail(opened.error());
  const core::UniqueFd fd(opened->fd);
  if (!opened->regular()) return fail(Error(quote(source) + " is not a regular file"));
  auto made = indexFile(fd.get(), opened->info.st_size, source);
  if (!made) return fail(made.error());
  std::vector<std::string> names;
  names.reserve(made->index.pieces.size());
  for (const core::delta::Piece& p : made->index.pieces) names.push_back(core::hexEncode(p.sha256));
  return names;
}

}  // namespace

core::Result<PieceCounts> storeReleasePieces(const std::string& dir, const std::vector<core::File>& files,
                                             PublishTarget& target) {
  std::set<std::pair<std::string, std::string>> live;
  if (const core::Release* release = target.liveRelease()) {
    for (const core::File& f : release->Files) {
      if (f.Chunks) live.emplace(core::lowerCase(f.SHA256), core::lowerCase(f.Chunks->SHA256));
    }
  }
  std::vector<core::File> changed;
  std::map<std::string, const core::File*> indexes;  // each distinct index once, by digest
  bool skipped = false;
  for (const core::File& f : files) {
    if (!f.Chunks) continue;
    indexes.emplace(f.Chunks->SHA256, &f);
    if (live.contains({f.SHA256, f.Chunks->SHA256})) {
      skipped = true;
    } else {
      changed.push_back(f);
    }
  }
  auto counts = storePieces(dir, changed, target);
  if (!counts || !skipped) return counts;

  // The totals over the whole release: every distinct index and piece.
  std::set<std::string> pieces;
  for (const auto& [digest, f] : indexes) {
    auto names = storedIndexPieces(target, *f);
    if (!names) return fail(names.error());
    if (!*names) {
      if (!target.dryRun()) return fail(Error(target.shown("indexes/" + digest) + " is missing"));
      auto cut = cutIndexPieces(dir, *f);
      if (!cut) return fail(cut.error());
      *names = std::move(*cut);
    }
    pieces.insert((*names)->begin(), (*names)->end());
  }
  counts->indexes = indexes.size();
  counts->pieces = pieces.size();
  return counts;
}

}  // namespace vy::sign
