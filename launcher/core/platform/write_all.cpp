#include "launcher/core/platform/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "launcher/core/platform/retry_eintr.h"

namespace vy::core {

Status writeAll(int fd, std::span<const std::uint8_t> bytes, const std::string& path) {
  std::size_t off = 0;
  while (off < bytes.size()) {
    const ssize_t n = retryOnEintr([&] { return ::write(fd, bytes.data() + off, bytes.size() - off); });
    if (n < 0) return fail(lastSysError("write", path));
    if (n == 0) return fail(sysError(EIO, "write", path));
    off += static_cast<std::size_t>(n);
  }
  return {};
}

Status writeAll(int fd, std::string_view bytes, const std::string& path) {
  return writeAll(fd, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), path);
}

}  // namespace vy::core
