#include "launcher/core/platform/file_copy.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/platform/file_io.h"
#include "launcher/core/platform/retry_eintr.h"

namespace vy::core {
namespace {

#if defined(__linux__) && !defined(VY_PORTABLE_POSIX)
ssize_t linuxCopy(int in, std::int64_t* from, int out, std::int64_t* to, std::size_t n) {
  loff_t src = *from, dst = *to;
  const ssize_t c = ::copy_file_range(in, &src, out, &dst, n, 0);
  if (c > 0) {
    *from = src;
    *to = dst;
  }
  return c;
}
#endif

// Failures that say the kernel cannot copy between these two files, not that the files are bad.
bool kernelCannotCopy(int err) { return err == EXDEV || err == ENOSYS || err == EOPNOTSUPP || err == EINVAL; }

// Bounded, so that a large range never costs its size in memory.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;

Status bufferedCopy(int in, std::int64_t from, int out, std::int64_t to, std::size_t n, const std::string& path) {
  std::vector<std::uint8_t> buf(std::min(n, kBufferSize));
  while (n > 0) {
    const std::span<std::uint8_t> want(buf.data(), std::min(n, buf.size()));
    Result<std::size_t> got = readFullAt(in, want, from, path);
    if (!got) return fail(got.error());
    if (Status s = writeAllAt(out, want.first(*got), to, path); !s) return s;
    if (*got < want.size()) return fail(errorf("{}: the source ended early", path));
    from += static_cast<std::int64_t>(*got);
    to += static_cast<std::int64_t>(*got);
    n -= *got;
  }
  return {};
}

}  // namespace

KernelCopy systemKernelCopy() {
#if defined(__linux__) && !defined(VY_PORTABLE_POSIX)
  return &linuxCopy;
#else
  return nullptr;
#endif
}

Status copyRange(int in, std::int64_t from, int out, std::int64_t to, std::size_t n, const std::string& path,
                 KernelCopy kernel) {
  while (kernel != nullptr && n > 0) {
    const ssize_t c = retryOnEintr([&] { return kernel(in, &from, out, &to, n); });
    if (c == 0) return fail(errorf("{}: the source ended early", path));
    if (c < 0) {
      if (kernelCannotCopy(errno)) break;
      return fail(lastSysError("copy", path));
    }
    n -= std::min(n, static_cast<std::size_t>(c));
  }
  return bufferedCopy(in, from, out, to, n, path);
}

}  // namespace vy::core
