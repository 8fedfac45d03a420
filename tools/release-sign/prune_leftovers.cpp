#include "tools/release-sign/prune_leftovers.h"

#include <sys/stat.h>

#include <cerrno>
#include <string_view>

#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/list_folder.h"
#include "launcher/core/platform/open_beneath.h"

namespace vy::sign {
namespace {

using core::fail;

// The published folders; anything else below out is not ours.
constexpr std::string_view kFolders[] = {"objects", "chunks", "indexes", "files", "history", "v1"};
// Folders nested deeper than this are not walked: files/ mirrors game paths, which are shallow.
constexpr int kMaxDepth = 64;

core::Status sweep(int folder, const std::string& shown, std::chrono::system_clock::time_point before, bool dryRun,
                   int depth, Leftovers& report) {
  auto entries = core::listFolder(folder, shown, core::EntryDetail::Stat);
  if (!entries) return fail(entries.error());
  for (const core::FolderEntry& e : *entries) {
    const std::string path = shown + "/" + e.name;
    if (S_ISDIR(e.info.st_mode)) {
      if (depth >= kMaxDepth) continue;
      auto sub = core::openFolderAt(folder, e.name, path);
      if (!sub) {
        if (sub.error().sysErrno() == ENOENT) continue;
        return fail(sub.error());
      }
      if (auto st = sweep(sub->get(), path, before, dryRun, depth + 1, report); !st) return st;
      continue;
    }
    if (!S_ISREG(e.info.st_mode) || !isTemporaryName(e.name)) continue;
    const auto modified = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(e.info.st_mtim.tv_sec)));
    if (modified >= before) continue;
    if (!dryRun) {
      if (auto st = core::removeAt(folder, e.name, path); !st) {
        if (st.error().sysErrno() == ENOENT) continue;
        return st;
      }
    }
    ++report.count;
    report.bytes += e.info.st_size;
  }
  return {};
}

}  // namespace

bool isTemporaryName(std::string_view name) {
  return name.find(".vypub-") != std::string_view::npos || name.ends_with(".tmp");
}

core::Status removeStaleTemporaries(const std::string& out, std::chrono::system_clock::time_point now, bool dryRun,
                                    Leftovers& report) {
  for (const std::string_view name : kFolders) {
    auto fd = core::openBeneath(out, name);
    if (!fd) {
      if (fd.error().sysErrno() == ENOENT) continue;
      return fail(fd.error());
    }
    if (auto st = sweep(fd->get(), out + "/" + std::string(name), now - kStaleAfter, dryRun, 0, report); !st) return st;
  }
  return {};
}

core::Status abortStaleUploads(const S3Client& client, const std::string& prefix,
                               std::chrono::system_clock::time_point now, bool dryRun, Leftovers& report) {
  auto uploads = client.listUploads(prefix);
  if (!uploads) return fail(uploads.error());
  for (const S3Upload& u : *uploads) {
    if (u.initiated >= now - kStaleAfter) continue;
    if (!dryRun) {
      if (auto st = client.abortMultipart(u.key, u.uploadId); !st) return st;
    }
    ++report.count;
  }
  return {};
}

}  // namespace vy::sign
