// The one owner of an operating-system descriptor: closed exactly once, when the owner goes or
// is reset, unless it was handed over with release(). Move-only; one thread at a time.
#pragma once

#include <string_view>
#include <utility>

#include "launcher/core/errors/error.h"

namespace vy::core {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const noexcept { return fd_; }
  [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
  // Hands the descriptor to the caller, who closes it; this owner is left empty.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes fd.
  void reset(int fd = -1) noexcept;
  // Closes now and reports what close said: for a written file, close may be where a deferred
  // write error shows. Empty either way afterwards; an empty owner closes nothing and succeeds.
  [[nodiscard]] Status close(std::string_view path);

 private:
  int fd_ = -1;
};

}  // namespace vy::core
