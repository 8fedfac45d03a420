// Test helper: counts the times a file is opened (inotify), to show that a measurement
// decided without reading it. Linux only; available() is false elsewhere. One thread.
#pragma once

#include <string>

#ifdef __linux__
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace vy::test {

class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) {
#ifdef __linux__
    fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ >= 0 && ::inotify_add_watch(fd_, path.c_str(), IN_OPEN) < 0) {
      ::close(fd_);
      fd_ = -1;
    }
#else
    (void)path;
#endif
  }
  ~OpenWatch() {
#ifdef __linux__
    if (fd_ >= 0) ::close(fd_);
#endif
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  [[nodiscard]] bool available() const { return fd_ >= 0; }

  // Opens seen since the last call (events are queued when open(2) returns).
  int opens() {
    int count = 0;
#ifdef __linux__
    alignas(inotify_event) char buf[4096];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        if ((ev->mask & IN_OPEN) != 0) ++count;
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
      }
    }
#endif
    return count;
  }

 private:
  int fd_ = -1;
};

}  // namespace vy::test
