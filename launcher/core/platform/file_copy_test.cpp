#include "launcher/core/platform/file_copy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "launcher/core/platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

// Kernels that stand in for copy_file_range: failing at once, after a first stretch, or copying
// what they are asked. Each counts its calls so a test sees whether the kernel was used at all.
int calls = 0;
int failWith = 0;
std::size_t firstStretch = 0;

ssize_t failing(int, std::int64_t*, int, std::int64_t*, std::size_t) {
  ++calls;
  errno = failWith;
  return -1;
}

// Copies firstStretch bytes through pread/pwrite, then fails with failWith.
ssize_t partThenFailing(int in, std::int64_t* from, int out, std::int64_t* to, std::size_t n) {
  if (calls++ > 0 || firstStretch == 0) {
    errno = failWith;
    return -1;
  }
  std::string buf(std::min(n, firstStretch), '\0');
  const ssize_t r = ::pread(in, buf.data(), buf.size(), *from);
  if (r <= 0) return r;
  if (::pwrite(out, buf.data(), static_cast<std::size_t>(r), *to) != r) return -1;
  *from += r;
  *to += r;
  return r;
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

TEST(CopyRange, CopiesTheRangeWhicheverWayTheKernelAnswers) {
  struct Case {
    const char* name;
    KernelCopy kernel;
    int err;
    std::size_t stretch;
    bool wantKernelCalled;
  };
  const Case cases[] = {
      {"no kernel copy (macOS, portable build)", nullptr, 0, 0, false},
      {"the system's own", systemKernelCopy(), 0, 0, false},
      {"across file systems (EXDEV)", &failing, EXDEV, 0, true},
      {"an old kernel (ENOSYS)", &failing, ENOSYS, 0, true},
      {"a file system without it (EOPNOTSUPP)", &failing, EOPNOTSUPP, 0, true},
      {"a part, then EXDEV", &partThenFailing, EXDEV, 1000, true},
      {"a part, then EINVAL", &partThenFailing, EINVAL, 4096, true},
  };
  // Larger than the buffer, at offsets that are not multiples of it, into a file that already
  // holds bytes before and after the range.
  const std::string source = pattern((std::size_t{1} << 20) * 2 + 777);
  const std::int64_t from = 123, to = 45;
  const std::size_t n = source.size() - 500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    test::writeFile(dir / "in", source);
    test::writeFile(dir / "out", std::string(n + 100, '#'));
    UniqueFd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
    UniqueFd out(::open((dir / "out").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(in.valid() && out.valid());
    calls = 0;
    failWith = c.err;
    firstStretch = c.stretch;
    Status s = copyRange(in.get(), from, out.get(), to, n, "out", c.kernel);
    ASSERT_TRUE(s) << s.error().text();
    if (c.wantKernelCalled) {
      EXPECT_GT(calls, 0);
    }
    const std::string got = test::readFile(dir / "out");
    ASSERT_EQ(got.size(), n + 100);
    EXPECT_EQ(got.substr(0, to), std::string(to, '#'));
    EXPECT_TRUE(got.substr(to, n) == source.substr(from, n));
    EXPECT_EQ(got.substr(to + n), std::string(100 - to, '#'));
  }
}

TEST(CopyRange, ReportsAShortSourceAndFailuresTheFallbackCannotMend) {
  test::TempDir dir;
  test::writeFile(dir / "in", "0123456789");
  test::writeFile(dir / "out", "");
  UniqueFd in(::open((dir / "in").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(::open((dir / "out").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(in.valid() && out.valid());
  for (KernelCopy kernel : {KernelCopy{nullptr}, systemKernelCopy()}) {
    Status s = copyRange(in.get(), 4, out.get(), 0, 10, "out", kernel);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), "out: the source ended early");
  }
  // A real I/O failure is no reason to try again through a buffer.
  calls = 0;
  failWith = EIO;
  Status s = copyRange(in.get(), 0, out.get(), 0, 4, "out", &failing);
  ASSERT_FALSE(s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.error().sysErrno(), EIO) << s.error().text();
  // A descriptor that cannot be read fails the buffered copy with the system's error.
  UniqueFd writeOnly(::open((dir / "in").c_str(), O_WRONLY | O_CLOEXEC));
  s = copyRange(writeOnly.get(), 0, out.get(), 0, 4, "out", nullptr);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EBADF) << s.error().text();
}

}  // namespace
}  // namespace vy::core
