#include "launcher/core/platform/file_lock.h"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

extern char** environ;

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

TEST(FileLock, OneHolderAtATimeAndTheFileStays) {
  TempDir dir;
  const std::string path = dir / "lock";
  auto first = tryLockFile(path);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE(*first);
  EXPECT_TRUE((*first)->held());
  EXPECT_EQ(test::fileMode(path), 0600u);
  // A second description of the same file, in the same process, is a second holder.
  auto second = tryLockFile(path);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  first->reset();
  EXPECT_TRUE(fs::is_regular_file(path));
  auto third = tryLockFile(path);
  ASSERT_TRUE(third) << third.error().text();
  EXPECT_TRUE(*third);
  // Moving the holder moves the lock; the moved-from one releases nothing.
  heldLock moved = std::move(**third);
  EXPECT_FALSE((*third)->held());
  third->reset();
  auto fourth = tryLockFile(path);
  ASSERT_TRUE(fourth);
  EXPECT_FALSE(*fourth);
}

TEST(FileLock, LockFileWaitsForTheHolder) {
  TempDir dir;
  const std::string path = dir / "lock";
  auto held = tryLockFile(path);
  ASSERT_TRUE(held && *held);
  std::atomic<bool> released = false;
  std::jthread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    held->reset();
  });
  auto waited = test::returnsWithin("lockFile", [&] { return lockFile(path); });
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_TRUE(released);
  EXPECT_TRUE(waited->held());
}

TEST(FileLock, WhatIsNotARegularFileAtTheNameFails) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&, const std::string&)> plant;
    int wantErrno;
    const char* wantSuffix;  // after "lock <path>"; empty: the text is not compared
  } cases[] = {
      {"link to a file", [](const TempDir& d, const std::string& p) { fs::create_symlink(d / "victim", p); }, ELOOP,
       ""},
      {"dangling link", [](const TempDir& d, const std::string& p) { fs::create_symlink(d / "nowhere", p); }, ELOOP,
       ""},
      {"FIFO", [](const TempDir&, const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, EINVAL,
       ": not a regular file"},
      {"folder", [](const TempDir&, const std::string& p) { fs::create_directory(p); }, EISDIR, ""},
      {"missing folder", [](const TempDir&, const std::string&) {}, ENOENT, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::writeFile(dir / "victim", "keep");
    const std::string path = c.wantErrno == ENOENT ? dir / "absent/lock" : dir / "lock";
    c.plant(dir, path);
    auto got = test::returnsWithin(c.name, [&] { return tryLockFile(path); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().sysErrno(), c.wantErrno) << got.error().text();
    if (*c.wantSuffix != '\0') {
      EXPECT_EQ(got.error().text(), "lock " + path + c.wantSuffix);
    }
    EXPECT_EQ(test::readFile(dir / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

// The lock on a file that is there already, such as the running executable, which cannot be
// opened for writing while it runs: it is taken read-only, its holders exclude each other, and
// nothing is created or followed.
TEST(FileLock, LockExistingFileTakesARunningProgramAsItIsAndCreatesNothing) {
  TempDir dir;
  const std::string exe = dir / "launcher";
  fs::copy_file("/bin/sleep", exe);
  fs::permissions(exe, fs::perms(0555));
  std::string arg0 = exe;
  char arg1[] = "30";
  char* argv[] = {arg0.data(), arg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, environ), 0);
  const auto reap = [pid] {
    ::kill(pid, SIGKILL);
    int ws = 0;
    while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
    }
  };

  auto writable = tryLockFile(exe);
  ASSERT_FALSE(writable);
  EXPECT_EQ(writable.error().sysErrno(), ETXTBSY) << writable.error().text();
  auto first = lockExistingFile(exe);
  ASSERT_TRUE(first) << first.error().text();
  std::atomic<bool> released = false;
  std::jthread holder([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    released = true;
    *first = heldLock();
  });
  auto waited = test::returnsWithin("lockExistingFile", [&] { return lockExistingFile(exe); });
  reap();
  ASSERT_TRUE(waited) << waited.error().text();
  EXPECT_TRUE(released);
  EXPECT_EQ(test::fileMode(exe), 0555u);

  auto missing = lockExistingFile(dir / "absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().sysErrno(), ENOENT);
  EXPECT_FALSE(fs::exists(dir / "absent"));
  fs::create_symlink(exe, dir / "link");
  auto link = lockExistingFile(dir / "link");
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().sysErrno(), ELOOP);
}

// A program started while the lock is held must not keep it: the launcher starts the game and
// restarts itself, and either would otherwise block every later update for as long as it runs.
TEST(FileLock, AStartedProgramDoesNotInheritTheLock) {
  TempDir dir;
  const std::string path = dir / "lock";
  auto held = tryLockFile(path);
  ASSERT_TRUE(held && *held);
  // A plain spawn that closes nothing itself: only close-on-exec keeps the descriptor out.
  char sleepArg0[] = "/bin/sleep";
  char sleepArg1[] = "30";
  char* argv[] = {sleepArg0, sleepArg1, nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ), 0);
  held->reset();
  auto again = tryLockFile(path);
  ::kill(pid, SIGKILL);
  int ws = 0;
  while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace vy::core
