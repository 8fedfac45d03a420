/*
 * Keeps one shared descriptor per install folder in a map keyed by relative path, with the device
 * and inode first seen there. open answers from the map unless the entry was closed or forget
 * marked it stale; then it walks from the root again and compares identities. stillAt later holds
 * a freshly walked folder against that first identity. One mutex guards the map and the open
 * count.
 */
#include "launcher/core/store/install_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "launcher/core/store/paths.h"

namespace vy::core {

Result<sharedFolder> installFolders::open(const std::string& rel) {
  std::lock_guard lock(mu_);
  const auto it = made_.find(rel);
  if (it != made_.end() && it->second.fd && !it->second.stale) return it->second.fd;
  // A folder made before is entered again; only a missing one (removed meanwhile) is made
  // anew.
  Result<FolderFd> dir = it != made_.end() ? openBeneath(root_, rel) : makeBeneath(root_, rel, 0755);
  if (!dir && it != made_.end() && dir.error().sysErrno() == ENOENT) dir = makeBeneath(root_, rel, 0755);
  if (!dir) return fail(dir.error());
  struct stat st {};
  if (::fstat(dir->get(), &st) != 0) return fail(lastSysError("stat", joinInstall(root_, rel)));
  const identity found{st.st_dev, st.st_ino};
  auto shared = std::make_shared<const FolderFd>(std::move(*dir));
  // A use count of 1 means the map alone holds the descriptor, so closing it takes nothing from a
  // staged file.
  if (open_ >= kMostOpen) {
    for (auto& [name, f] : made_) {
      if (f.fd && f.fd.use_count() == 1 && !f.stale) {
        f.fd.reset();
        --open_;
      }
    }
  }
  folder& f = it != made_.end() ? it->second : made_.try_emplace(rel, folder{nullptr, found}).first->second;
  // Never cleared: stillAt keeps failing for rel even if the first folder comes back.
  if (found != f.first) f.replaced = true;
  if (!f.fd) ++open_;
  f.fd = shared;
  f.stale = false;
  return shared;
}

void installFolders::forget(const std::string& rel) {
  std::lock_guard lock(mu_);
  if (const auto it = made_.find(rel); it != made_.end()) it->second.stale = true;
}

Status installFolders::stillAt(const std::string& rel, const FolderFd& walked) {
  std::lock_guard lock(mu_);
  const auto it = made_.find(rel);
  if (it == made_.end()) return {};
  struct stat st {};
  if (::fstat(walked.get(), &st) != 0) return fail(lastSysError("stat", joinInstall(root_, rel)));
  if (!it->second.replaced && identity{st.st_dev, st.st_ino} == it->second.first) return {};
  return fail(errorf("{}: moved or replaced while files were installed into it", joinInstall(root_, rel)));
}

}  // namespace vy::core
