// The game program opened for its last check before a launch: the handle that is measured and
// held until the game has been started. No shared state; a heldFile belongs to one thread.
#pragma once

#include <string>
#include <utility>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/unique_fd.h"

namespace vy::core {

// An open descriptor, closed when the value goes. Move-only.
class heldFile {
 public:
  explicit heldFile(UniqueFd fd) : fd_(std::move(fd)) {}

  [[nodiscard]] int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
};

// Opens path read-only and close-on-exec, so the game never inherits it. A FIFO or device is
// not waited on, and the type is checked on the handle itself: a folder fails with EISDIR, a
// FIFO, device or socket with EINVAL ("open <path>: not a regular file"). Links are followed,
// as starting the program follows them.
[[nodiscard]] Result<heldFile> openForLaunch(const std::string& path);

}  // namespace vy::core
