// The `prune` command of vy-release-sign: deletes the content-addressed game-file objects and
// history entries of a published tree that no kept release references. Stateless; thread-safe,
// but not against a publish running on the same tree at the same time.
#pragma once

#include <cstdint>
#include <ostream>
#include <span>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "tools/release-sign/prune_leftovers.h"
#include "tools/release-sign/publish_target.h"
#include "tools/release-sign/s3_client.h"

namespace vy::sign {

struct PruneReport {
  std::vector<std::string> removedHistory;  // "history/<channel>/<sequence>.json"
  std::vector<std::string> removedObjects;  // "objects/<sha256>"
  std::int64_t removedBytes = 0;
  std::size_t keptObjects = 0;
  std::vector<std::string> leftAlone;  // entries of objects/ that are not ours to judge, with why
  // Delta updates: indexes/<sha256> no kept release names, and chunks/<sha256> no kept index
  // lists. Pieces are counted, not listed: a tree holds many of them.
  bool pieces = false;                      // the tree has pieces or indexes, or a kept release names one
  std::vector<std::string> removedIndexes;  // "indexes/<sha256>"
  std::size_t removedPieces = 0;
  std::int64_t removedPieceBytes = 0;  // of the pieces and indexes removed
  std::size_t keptPieces = 0;
  std::size_t keptIndexes = 0;
  std::string keptEveryPiece;  // why no piece was removed: an index of a kept release could not be read
  // files/<channel>/<path> entries of paths no kept release lists.
  std::size_t removedEntries = 0;
  std::int64_t removedEntryBytes = 0;
  // What killed publishes left: temporaries in a folder, incomplete multipart uploads in a bucket.
  Leftovers temporaries;
  Leftovers uploads;
  bool dryRun = false;  // the report says what would go; nothing went
};

// Keeps, for every channel, the `keep` (at least 1) releases of out/history/<channel>/ with the
// highest sequences and the live release out/v1/<channel>/release, and removes the other history
// entries and every object of out/objects/ that none of the kept releases lists. Every history
// entry and live release is read and decoded first; one that cannot be makes it fail before
// anything is removed. Links are never followed, and only regular files named by a SHA-256 are
// removed from objects/. Then the piece indexes no kept release names go from indexes/, and
// the pieces none of the kept indexes lists from chunks/; when a kept release's index is
// missing or cannot be read, every piece stays. report holds what was removed, also when a
// removal fails midway.
// With dryRun, everything is read and judged the same way and the report filled, but nothing
// is removed. Temporaries older than kStaleAfter go too.
[[nodiscard]] core::Status pruneTree(const std::string& out, std::size_t keep, PruneReport& report,
                                     bool dryRun = false);

// The same for a tree published into a bucket under prefix ("" or ending in "/"), listed and
// deleted through the store's API. Objects are deleted in parallel; report holds what was.
// Incomplete multipart uploads older than kStaleAfter are aborted.
[[nodiscard]] core::Status pruneBucket(const S3Client& client, const std::string& prefix, std::size_t keep,
                                       PruneReport& report, bool dryRun = false);

// The algorithm of both on any target; where names the target in messages.
[[nodiscard]] core::Status prune(PublishTarget& target, const std::string& where, std::size_t keep, PruneReport& report,
                                 bool dryRun);

// The command line: args are those after the command word. Returns the exit status.
int pruneCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err);

}  // namespace vy::sign
