#include "launcher/core/engine/open_for_launch.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include "launcher/core/platform/atomic_file.h"

namespace vy::core {

Result<heldFile> openForLaunch(const std::string& path) {
  Result<OpenedFile> opened = openRegularFile(path, FollowLinks::Yes);
  if (!opened) return fail(opened.error());
  UniqueFd fd(opened->fd);
  if (!opened->regular()) {
    if (S_ISDIR(opened->info.st_mode)) return fail(sysError(EISDIR, "open", path));
    return fail(sysError(EINVAL, "open " + path + ": not a regular file"));
  }
  return heldFile(std::move(fd));
}

}  // namespace vy::core
