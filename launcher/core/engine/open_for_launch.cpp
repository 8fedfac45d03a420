#include "launcher/core/engine/open_for_launch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "launcher/core/platform/atomic_file.h"

namespace vy::core {

heldFile& heldFile::operator=(heldFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

heldFile::~heldFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<heldFile> openForLaunch(const std::string& path) {
  Result<OpenedFile> opened = openRegularFile(path, FollowLinks::Yes);
  if (!opened) return fail(opened.error());
  if (!opened->regular()) {
    if (S_ISDIR(opened->info.st_mode)) return fail(sysError(EISDIR, "open", path));
    return fail(sysError(EINVAL, "open " + path + ": not a regular file"));
  }
  return heldFile(opened->fd);
}

}  // namespace vy::core
