#include "launcher/core/platform/file_io.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/core/platform/unique_fd.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

using namespace std::chrono_literals;

std::span<std::uint8_t> spanOf(std::string& s) { return {reinterpret_cast<std::uint8_t*>(s.data()), s.size()}; }
std::span<const std::uint8_t> bytesOf(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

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

TEST(WriteAll, TheFullDeviceFailsWithItsErrnoInsteadOfSpinning) {
  const UniqueFd fd(::open("/dev/full", O_WRONLY | O_CLOEXEC));
  if (!fd.valid()) GTEST_SKIP() << "no /dev/full here";
  const Status s = writeAll(fd.get(), std::string_view("some bytes"), "/dev/full");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), ENOSPC);
  EXPECT_EQ(s.error().text(), std::string("write /dev/full: ") + std::strerror(ENOSPC));
}

// A peer that hands over bytes a few at a time, pausing in between, so that every read of the
// other end returns less than it asked for.
void trickle(int fd, std::string_view bytes, std::size_t step) {
  for (std::size_t at = 0; at < bytes.size(); at += step) {
    const std::size_t n = std::min(step, bytes.size() - at);
    ASSERT_EQ(::write(fd, bytes.data() + at, n), static_cast<ssize_t>(n));
    std::this_thread::sleep_for(1ms);
  }
}

TEST(ReadFull, ShortReadsAreJoinedAndTheEndIsToldApart) {
  const std::string sent = "0123456789abcdefghijklmnopqrstuvwxyz";
  struct Case {
    const char* name;
    bool socket;
    std::size_t want;
  };
  for (const Case& c :
       {Case{"pipe, all of it", false, 36}, Case{"pipe, past the end", false, 50}, Case{"socket, all of it", true, 36},
        Case{"socket, past the end", true, 50}, Case{"socket, less than sent", true, 20}}) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(c.socket ? ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) : ::pipe(fds), 0);
    UniqueFd in(fds[0]), out(fds[1]);
    std::jthread peer([&] {
      trickle(out.get(), sent, 5);
      out.reset();
    });
    std::string got(c.want, '\0');
    Result<std::size_t> n = readFull(in.get(), spanOf(got), "peer");
    ASSERT_TRUE(n) << n.error().text();
    const std::size_t expected = std::min(c.want, sent.size());
    EXPECT_EQ(*n, expected);
    EXPECT_EQ(got.substr(0, *n), sent.substr(0, expected));
  }
}

TEST(ReadExactly, AnEndInTheMiddleFailsWithItsKindAndKeepsWhatArrived) {
  test::TempDir dir;
  const std::string path = dir / "ten";
  test::writeFile(path, "0123456789");
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  std::string six(6, '\0');
  ASSERT_TRUE(readExactly(fd.get(), spanOf(six), path));
  EXPECT_EQ(six, "012345");
  std::string rest(6, '\0');
  const Status s = readExactly(fd.get(), spanOf(rest), path);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), endedEarly()));
  EXPECT_EQ(s.error().text(), path + ": the file ended early");
  EXPECT_EQ(rest.substr(0, 4), "6789");

  std::string none(1, '\0');
  EXPECT_FALSE(readExactly(fd.get(), spanOf(none), path)) << "at the end already";
  std::string empty;
  EXPECT_TRUE(readExactly(fd.get(), spanOf(empty), path)) << "nothing asked for is always there";
}

TEST(ReadAt, ReadsAtTheOffsetWithoutMovingTheDescriptor) {
  test::TempDir dir;
  const std::string path = dir / "ten";
  test::writeFile(path, "0123456789");
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  struct Case {
    std::int64_t offset;
    std::size_t want;
    std::string got;
  };
  for (const Case& c : {Case{0, 4, "0123"}, Case{7, 3, "789"}, Case{7, 8, "789"}, Case{10, 2, ""}, Case{50, 2, ""}}) {
    SCOPED_TRACE(c.offset);
    std::string buf(c.want, '\0');
    Result<std::size_t> n = readFullAt(fd.get(), spanOf(buf), c.offset, path);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(buf.substr(0, *n), c.got);
    EXPECT_EQ(readExactlyAt(fd.get(), spanOf(buf), c.offset, path).has_value(), c.got.size() == c.want);
  }
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);

  std::string buf(2, '\0');
  const Status s = readExactlyAt(fd.get(), spanOf(buf), -1, path);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), EINVAL);
  EXPECT_EQ(s.error().text(), "read " + path + ": " + std::strerror(EINVAL));
}

TEST(WriteAt, WritesAtTheOffsetAndFailsOnWhatCannotSeek) {
  test::TempDir dir;
  const std::string path = dir / "file";
  test::writeFile(path, "0123456789");
  const UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_TRUE(writeAllAt(fd.get(), bytesOf("ab"), 3, path));
  ASSERT_TRUE(writeAllAt(fd.get(), bytesOf("XY"), 12, path));
  EXPECT_EQ(::lseek(fd.get(), 0, SEEK_CUR), 0);
  EXPECT_EQ(test::readFile(path), std::string("012ab56789\0\0XY", 14));

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const UniqueFd in(fds[0]), out(fds[1]);
  const Status s = writeAllAt(out.get(), bytesOf("x"), 0, "pipe");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), ESPIPE);
}

std::atomic<int> signalled{0};

TEST(ReadExactly, SignalsWhileItWaitsDoNotEndIt) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  UniqueFd in(fds[0]), out(fds[1]);
  // Without SA_RESTART every signal makes the blocked read itself fail with EINTR.
  struct sigaction handler {
  }, old{};
  handler.sa_handler = [](int) { ++signalled; };
  ASSERT_EQ(::sigaction(SIGUSR2, &handler, &old), 0);
  std::promise<pthread_t> who;
  std::string got(4, '\0');
  std::future<Status> result = std::async(std::launch::async, [&] {
    who.set_value(::pthread_self());
    return readExactly(in.get(), spanOf(got), "pipe");
  });
  const pthread_t reader = who.get_future().get();
  for (const char byte : std::string("wxyz")) {
    // Several signals land on the waiting reader between bytes.
    const int before = signalled.load();
    EXPECT_TRUE(test::eventually([&] {
      ::pthread_kill(reader, SIGUSR2);
      std::this_thread::sleep_for(2ms);
      return signalled.load() - before >= 3 || result.wait_for(0s) == std::future_status::ready;
    }));
    EXPECT_EQ(result.wait_for(0s), std::future_status::timeout) << "ended before all bytes came";
    ASSERT_EQ(::write(out.get(), &byte, 1), 1);
  }
  const Status s = result.get();
  ::sigaction(SIGUSR2, &old, nullptr);
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(got, "wxyz");
}

// A folder holding one of each thing a name can be.
class NamesInAFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    test::writeFile(dir_ / "file", "content");
    test::writeFile(dir_ / "sub/inner", "x");
    ASSERT_EQ(::symlink("file", (dir_ / "link").c_str()), 0);
    ASSERT_EQ(::symlink("sub", (dir_ / "folder-link").c_str()), 0);
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir_ / "empty").c_str(), 0700), 0);
    folder_.reset(::open(dir_.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.valid());
  }
  test::TempDir dir_;
  UniqueFd folder_;
};

TEST_F(NamesInAFolder, OnlyARegularFileOpensAsOneAndNothingIsWaitedOn) {
  struct Case {
    const char* name;
    int err;  // 0: opens
    const char* reason;
  };
  for (const Case& c :
       {Case{"file", 0, nullptr}, Case{"link", ELOOP, nullptr}, Case{"fifo", EINVAL, "not a regular file"},
        Case{"sub", EISDIR, nullptr}, Case{"missing", ENOENT, nullptr}}) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / c.name;
    Result<FileAt> opened = openRegularAt(folder_.get(), c.name, O_RDONLY, path);
    if (c.err == 0) {
      ASSERT_TRUE(opened) << opened.error().text();
      EXPECT_TRUE(opened->regular());
      EXPECT_EQ(opened->info.st_size, 7);
      EXPECT_EQ(::fcntl(opened->fd.get(), F_GETFL) & O_NONBLOCK, 0) << "reads block as usual";
      EXPECT_NE(::fcntl(opened->fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      continue;
    }
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().sysErrno(), c.err);
    EXPECT_EQ(opened.error().text(), "open " + path + ": " + (c.reason ? c.reason : std::strerror(c.err)));
  }
}

TEST_F(NamesInAFolder, OpenAtCreatesWithThePermissionAndRefusesALink) {
  const ::mode_t mask = ::umask(0);
  ::umask(mask);
  Result<FileAt> made = openAt(folder_.get(), "new", O_WRONLY | O_CREAT | O_EXCL, dir_ / "new", 0640);
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ(made->info.st_mode & 0777, 0640 & ~mask);
  ASSERT_TRUE(writeAll(made->fd.get(), std::string_view("hello"), dir_ / "new"));
  EXPECT_EQ(test::readFile(dir_ / "new"), "hello");

  Result<FileAt> again = openAt(folder_.get(), "new", O_WRONLY | O_CREAT | O_EXCL, dir_ / "new");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().sysErrno(), EEXIST);
  Result<FileAt> throughLink = openAt(folder_.get(), "link", O_WRONLY | O_TRUNC, dir_ / "link");
  ASSERT_FALSE(throughLink);
  EXPECT_EQ(throughLink.error().sysErrno(), ELOOP);
  EXPECT_EQ(test::readFile(dir_ / "file"), "content");
  Result<FileAt> fifo = openAt(folder_.get(), "fifo", O_RDONLY | O_NONBLOCK, dir_ / "fifo");
  ASSERT_TRUE(fifo) << fifo.error().text();
  EXPECT_FALSE(fifo->regular());
}

TEST_F(NamesInAFolder, OpenFolderAtTakesOnlyARealFolder) {
  Result<UniqueFd> sub = openFolderAt(folder_.get(), "sub", dir_ / "sub");
  ASSERT_TRUE(sub) << sub.error().text();
  EXPECT_TRUE(openRegularAt(sub->get(), "inner", O_RDONLY, dir_ / "sub/inner"));
  for (const char* name : {"folder-link", "file", "missing"}) {
    SCOPED_TRACE(name);
    Result<UniqueFd> refused = openFolderAt(folder_.get(), name, dir_ / name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "open " + (dir_ / name) + ": " + std::strerror(refused.error().sysErrno()));
  }
}

TEST_F(NamesInAFolder, RemovingANameLeavesWhatALinkLeadsTo) {
  ASSERT_TRUE(removeAt(folder_.get(), "link", dir_ / "link"));
  ASSERT_TRUE(removeAt(folder_.get(), "folder-link", dir_ / "folder-link"));
  ASSERT_TRUE(removeAt(folder_.get(), "fifo", dir_ / "fifo"));
  EXPECT_EQ(test::readFile(dir_ / "file"), "content");
  EXPECT_EQ(test::readFile(dir_ / "sub/inner"), "x");

  EXPECT_FALSE(removeAt(folder_.get(), "empty", dir_ / "empty")) << "a folder is not a file";
  ASSERT_TRUE(removeFolderAt(folder_.get(), "empty", dir_ / "empty"));
  const Status full = removeFolderAt(folder_.get(), "sub", dir_ / "sub");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().sysErrno(), ENOTEMPTY);
  const Status gone = removeAt(folder_.get(), "missing", dir_ / "missing");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(isNotExist(gone.error()));
  EXPECT_EQ(gone.error().text(), "remove " + (dir_ / "missing") + ": " + std::strerror(ENOENT));
  EXPECT_EQ(test::treeOf(dir_.path()),
            (std::map<std::string, std::string>{{"file", "content"}, {"sub", "folder"}, {"sub/inner", "x"}}));
}

}  // namespace
}  // namespace vy::core
