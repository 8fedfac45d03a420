#include "launcher/core/platform/write_all.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/core/platform/unique_fd.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

TEST(WriteAll, EveryByteArrivesInOrderThroughAPipeThatTakesLessAtATime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  std::string sent(4 << 20, '\0');
  for (std::size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 7 + i / 251);
  std::string got;
  std::jthread reader([&] {
    char buf[8192];
    for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  ASSERT_TRUE(writeAll(out.get(), sent, "pipe"));
  out.reset();
  reader.join();
  EXPECT_EQ(got, sent);
}

TEST(WriteAll, AFailedWriteNamesThePathAndKeepsItsErrno) {
  test::TempDir dir;
  const std::string path = dir / "read-only";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(fd.valid());
  const Status s = writeAll(fd.get(), std::string_view("x"), path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EBADF);
  EXPECT_EQ(s.error().text(), "write " + path + ": " + std::strerror(EBADF));
  EXPECT_TRUE(writeAll(fd.get(), std::string_view(), path)) << "nothing to write is no write";
}

}  // namespace
}  // namespace vy::core
