#include "launcher/core/platform/unique_fd.h"

#include <unistd.h>

namespace vy::core {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

// close is never retried, not even after EINTR: the descriptor is gone either way on Linux,
// and its number may already belong to another thread's new file.
void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) (void)::close(fd_);
  fd_ = fd;
}

Status UniqueFd::close(std::string_view path) {
  if (fd_ < 0) return {};
  if (::close(release()) != 0) return fail(lastSysError("close", path));
  return {};
}

}  // namespace vy::core
