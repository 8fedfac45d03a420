// The `prune` command line: what to prune, how, and the report of what went.
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tools/release-sign/activity.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/options.h"
#include "tools/release-sign/prune.h"
#include "tools/release-sign/s3_client.h"
#include "tools/release-sign/target_lock.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kHelp =

    "usage: vy-release-sign prune OUT --keep N\n"
    "       vy-release-sign prune s3://BUCKET/PREFIX --keep N [--endpoint URL]\n"
    "       either with --dry-run\n"
    "\n"
    "Removes from a published tree what no kept release needs. For every channel the\n"
    "N releases (N at least 1) with the highest sequences in OUT/history/<channel>/\n"
    "are kept, and so is the live OUT/v1/<channel>/release; the other history entries\n"
    "are removed, and so is every object OUT/objects/<sha256> that no kept release\n"
    "lists. Every history entry and live release is read first: one that cannot be\n"
    "read makes prune refuse and remove nothing. Links are never followed, entries of\n"
    "objects/ that are not plain files named by a SHA-256 are left alone, and entries\n"
    "of OUT/files/<channel>/ go when no kept release lists their path (not for a\n"
    "channel that also holds launcher content). It takes the target's lock, as\n"
    "publish does. Piece indexes OUT/indexes/<sha256> that no kept release names are\n"
    "removed, and so are pieces OUT/chunks/<sha256> that no kept index lists; when an\n"
    "index of a kept release is missing or cannot be read, every piece is kept. In a\n"
    "bucket (the store from --endpoint URL or AWS_ENDPOINT_URL, the keys as for\n"
    "publish) the same, listed and deleted through the store's API. What killed\n"
    "publishes left goes too once it is older than 6 hours: temporaries (.vypub-*,\n"
    "*.tmp) in a folder, incomplete multipart uploads in a bucket. With --dry-run,\n"
    "prune reads and judges everything the same way and prints what it would remove,\n"
    "and removes nothing.\n";

}  // namespace

int pruneCommand(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  const Options o = readOptions(args, {.single = {"--keep", "--endpoint"}, .flags = {"--dry-run"}});
  if (const auto done = helpOrUsage(o, kHelp, out, err)) return *done;
  const std::vector<std::string>& operands = o.operands;
  const std::string *keepText = o.one("--keep"), *endpoint = o.one("--endpoint");
  const bool dryRun = o.has("--dry-run");
  std::size_t keep = 0;
  if (keepText != nullptr) {
    const auto n = wholeNumber<std::size_t>(*keepText);
    if (!n || *n < 1) {
      err << "vy-release-sign: --keep takes a whole number of releases, at least 1\n" << kHelp;
      return 2;
    }
    keep = *n;
  }
  if (keepText == nullptr || operands.size() != 1 || (endpoint != nullptr && !isS3Url(operands[0]))) {
    err << kHelp;
    return 2;
  }
  PruneReport report;
  core::Status st;
  if (isS3Url(operands[0])) {
    auto where = parseS3Url(operands[0]);
    if (!where) {
      err << "vy-release-sign: " << where.error().text() << '\n' << kHelp;
      return 2;
    }
    auto config = s3ConfigFromEnvironment(endpoint);
    if (!config) {
      err << "vy-release-sign: " << config.error().text() << '\n';
      return 1;
    }
    const S3Client client(*config, where->bucket);
    // Thousands of deletions take a while: the operator sees them go.
    ProgressReporter progress(err, &err == &std::cerr ? STDERR_FILENO : -1, "prune");
    // A dry run writes nothing, not even a lock.
    core::Result<std::unique_ptr<TargetLock>> lock;
    if (!dryRun) lock = TargetLock::ofBucket(client, where->prefix, "prune");
    st = lock ? pruneBucket(client, where->prefix, keep, report, dryRun) : core::Status(fail(lock.error()));
  } else {
    core::Result<std::unique_ptr<TargetLock>> lock;
    if (!dryRun && fs::is_directory(operands[0])) lock = TargetLock::ofFolder(operands[0], "prune");
    st = lock ? pruneTree(operands[0], keep, report, dryRun) : core::Status(fail(lock.error()));
  }
  const std::string removed = dryRun ? "would remove " : "removed ";
  for (const std::string& r : report.removedHistory) out << removed << r << '\n';
  for (const std::string& r : report.removedObjects) out << removed << r << '\n';
  for (const std::string& r : report.removedIndexes) out << removed << r << '\n';
  for (const std::string& r : report.leftAlone) out << "left alone " << r << '\n';
  if (!st && core::is(st.error(), ErrInterrupted)) {
    // History went first, so what is left is what the next prune removes.
    err << fmt::format(
        "vy-release-sign: prune interrupted: {} {} history entries, {} objects, {} indexes and {} pieces; every "
        "kept release still has what it needs, and the next prune removes the rest\n",
        dryRun ? "would have removed" : "removed", report.removedHistory.size(), report.removedObjects.size(),
        report.removedIndexes.size(), report.removedPieces);
    return kInterruptedStatus;
  }
  if (!st) {
    err << "vy-release-sign: " << st.error().text() << '\n';
    return 1;
  }
  const std::size_t objects = report.removedObjects.size(), entries = report.removedHistory.size();
  out << removed << objects << (objects == 1 ? " object (" : " objects (") << report.removedBytes << " bytes) and "
      << entries << (entries == 1 ? " history entry" : " history entries") << "; kept " << report.keptObjects
      << (report.keptObjects == 1 ? " object\n" : " objects\n");
  if (report.pieces) {
    if (!report.keptEveryPiece.empty()) out << "kept every piece: " << report.keptEveryPiece << '\n';
    const std::size_t pieces = report.removedPieces, indexes = report.removedIndexes.size();
    out << removed << pieces << (pieces == 1 ? " piece and " : " pieces and ") << indexes
        << (indexes == 1 ? " index (" : " indexes (") << report.removedPieceBytes << " bytes); kept "
        << report.keptPieces << (report.keptPieces == 1 ? " piece and " : " pieces and ") << report.keptIndexes
        << (report.keptIndexes == 1 ? " index\n" : " indexes\n");
  }
  if (report.removedEntries > 0) {
    out << removed << report.removedEntries << " files/ entries of paths no kept release lists ("
        << report.removedEntryBytes << " bytes)\n";
  }
  if (report.temporaries.count > 0) {
    out << removed << report.temporaries.count << " temporaries of killed publishes (" << report.temporaries.bytes
        << " bytes)\n";
  }
  if (report.uploads.count > 0) {
    out << (dryRun ? "would abort " : "aborted ") << report.uploads.count
        << " incomplete multipart uploads of killed publishes\n";
  }
  if (dryRun) out << "dry run: nothing was removed\n";
  return 0;
}

}  // namespace vy::sign
