// The game program opened for its last check before a launch: the handle that is measured and
// held until the game has been started. No shared state; a heldFile belongs to one thread.
#pragma once

#include <string>
#include <utility>

#include "launcher/core/errors/error.h"

namespace vy::core {

// An open descriptor, closed when the value goes. Move-only.
class heldFile {
 public:
  explicit heldFile(int fd) : fd_(fd) {}
  heldFile(heldFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  heldFile& operator=(heldFile&& other) noexcept;
  heldFile(const heldFile&) = delete;
  heldFile& operator=(const heldFile&) = delete;
  ~heldFile();

  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Opens path read-only and close-on-exec, so the game never inherits it. A FIFO or device is
// not waited on, and the type is checked on the handle itself: a folder fails with EISDIR, a
// FIFO, device or socket with EINVAL ("open <path>: not a regular file"). Links are followed,
// as starting the program follows them.
[[nodiscard]] Result<heldFile> openForLaunch(const std::string& path);

}  // namespace vy::core
