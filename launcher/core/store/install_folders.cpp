#include "launcher/core/store/install_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "launcher/core/store/paths.h"

namespace vy::core {

Result<sharedFolder> installFolders::open(const std::string& rel) {
  std::lock_guard lock(mu_);
  if (auto it = open_.find(rel); it != open_.end()) return it->second;
  // A folder made before and closed since is entered again; only a missing one (removed
  // meanwhile) is made anew.
  const bool made = made_.contains(rel);
  Result<FolderFd> dir = made ? openBeneath(root_, rel) : makeBeneath(root_, rel, 0755);
  if (!dir && made && dir.error().sysErrno() == ENOENT) dir = makeBeneath(root_, rel, 0755);
  if (!dir) return fail(dir.error());
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return fail(lastSysError("stat", joinInstall(root_, rel)));
  // The first folder given for rel is the one to find there at the end: files went into it.
  made_.try_emplace(rel, identity{st.st_dev, st.st_ino});
  auto shared = std::make_shared<const FolderFd>(std::move(*dir));
  if (open_.size() >= kMostOpen) std::erase_if(open_, [](const auto& kv) { return kv.second.use_count() == 1; });
  if (open_.size() < kMostOpen) open_.emplace(rel, shared);
  return shared;
}

void installFolders::forget(const std::string& rel) {
  std::lock_guard lock(mu_);
  open_.erase(rel);
}

Status installFolders::stillAt(const std::string& rel, const FolderFd& walked) {
  std::lock_guard lock(mu_);
  const auto it = made_.find(rel);
  if (it == made_.end()) return {};
  struct stat st {};
  if (::fstat(walked.get(), &st) != 0) return fail(lastSysError("stat", joinInstall(root_, rel)));
  if (identity{st.st_dev, st.st_ino} == it->second) return {};
  return fail(errorf("{}: moved or replaced while files were installed into it", joinInstall(root_, rel)));
}

}  // namespace vy::core
