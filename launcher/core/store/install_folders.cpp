#include "launcher/core/store/install_folders.h"

#include <cerrno>
#include <utility>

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
  made_.insert(rel);
  auto shared = std::make_shared<const FolderFd>(std::move(*dir));
  if (open_.size() >= kMostOpen) std::erase_if(open_, [](const auto& kv) { return kv.second.use_count() == 1; });
  if (open_.size() < kMostOpen) open_.emplace(rel, shared);
  return shared;
}

}  // namespace vy::core
