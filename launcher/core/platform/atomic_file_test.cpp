/*
 * Drives writeAtomic, readSmallFile and openRegularFile against real files in a temporary folder,
 * then checks contents, modes, error numbers and what is left at the ".tmp" name. The write tests
 * plant an obstacle first, at the target, among its parents or at the temporary name, and then
 * look at both the result and the things that had to stay untouched. Calls that could block on a
 * FIFO run under the watchdog, so a hang shows up as a failure. Several tests set the process-wide
 * umask, because the modes they expect must not depend on it.
 */
#include "launcher/core/platform/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::readFile;
using test::TempDir;
using test::writeFile;

// Swaps the umask for one scope. umask(2) returns the previous mask, which the destructor puts
// back even when a failed ASSERT leaves the test early, so later tests in the process do not
// inherit it.
class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(WriteAtomicSteps, CreatesFoldersAndLeavesExactlyOneFile) {
  UmaskGuard umask(0);  // shows the mode asked for
  TempDir dir;
  const std::string path = dir / "a/b/c/state.json";
  ASSERT_TRUE(writeAtomic(path, "one", 0600));
  // The second write meets folders and a target that already exist, so it covers replacing as well
  // as creating.
  ASSERT_TRUE(writeAtomic(path, "two", 0600));
  EXPECT_EQ(readFile(path), "two");
  EXPECT_EQ(fileMode(dir / "a"), 0755u);
  EXPECT_EQ(fileMode(dir / "a/b/c"), 0755u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  // Counting the entries also catches a leftover under some name other than ".tmp".
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b/c"), fs::directory_iterator()), 1);
}

TEST(WriteAtomicSteps, PermissionIsExactWhateverUmaskOrLeftoverSays) {
  // A mask of 077 would turn a requested 0644 into 0600 if the mode were left to open alone, which
  // the second half of this test would notice.
  UmaskGuard umask(077);
  TempDir dir;
  const std::string path = dir / "f";
  // A world-readable leftover must not make a private file readable by others.
  writeFile(path + ".tmp", "stale");
  // Set explicitly, since chmod ignores the umask while a file created under it could not get
  // group or other bits.
  fs::permissions(path + ".tmp", fs::perms(0666));
  ASSERT_TRUE(writeAtomic(path, "token", 0600));
  EXPECT_EQ(fileMode(path), 0600u);
  // And the umask must not trim a public one.
  ASSERT_TRUE(writeAtomic(dir / "g", "x", 0644));
  EXPECT_EQ(fileMode(dir / "g"), 0644u);
}

TEST(WriteAtomicSteps, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  const std::string path = dir / "target";
  fs::create_directory(path);  // a non-empty folder cannot be renamed over
  writeFile(dir / "target/inside", "x");
  // Value-initialised to CreateFolder, so the Rename expected below can only come from the call.
  ReplaceStep step{};
  auto r = writeAtomic(path, "new", 0644, &step);
  ASSERT_FALSE(r);
  EXPECT_EQ(step, ReplaceStep::Rename);
  EXPECT_NE(r.error().sysErrno(), 0);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(ReadSmallFile, ReadsWholeFilesAndRefusesFolders) {
  TempDir dir;
  // 307200 bytes, well under the limit of 1048576. The single 'y' makes content that is shifted or
  // repeated compare unequal, which a uniform string of the right length would not.
  std::string big(300 * 1024, 'x');
  big[12345] = 'y';
  writeFile(dir / "f", big);
  auto r = readSmallFile(dir / "f", 1 << 20);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big);
  EXPECT_TRUE(isNotExist(readSmallFile(dir / "missing", 1 << 20).error()));
  EXPECT_EQ(readSmallFile(dir.str(), 1 << 20).error().sysErrno(), EISDIR);
}

TEST(ReadSmallFile, SpecialFilesLinksAndOversizeFailAtOnce) {
  TempDir dir;
  // Exactly the limit passed below: 1000 bytes must be read whole, and the 1001 of "over-limit"
  // must fail with EFBIG.
  const std::string limited(1000, 'x');
  writeFile(dir / "at-limit", limited);
  writeFile(dir / "over-limit", limited + "x");
  writeFile(dir / "regular", "{}");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "regular", dir / "link-to-regular");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");
  fs::create_symlink("/dev/zero", dir / "link-to-zero");
  struct Case {
    std::string path;
    int wantErrno;  // 0: read whole
    std::string wantText;
  } cases[] = {
      {dir / "at-limit", 0, ""},
      {dir / "over-limit", EFBIG, "read " + (dir / "over-limit") + ": larger than 1000 bytes"},
      {dir / "fifo", EINVAL, "read " + (dir / "fifo") + ": not a regular file"},
      {"/dev/zero", EINVAL, "read /dev/zero: not a regular file"},
      // The last element is never followed, whatever the link leads to.
      {dir / "link-to-regular", ELOOP, "open " + (dir / "link-to-regular") + ": Too many levels of symbolic links"},
      {dir / "link-to-fifo", ELOOP, "open " + (dir / "link-to-fifo") + ": Too many levels of symbolic links"},
      {dir / "link-to-zero", ELOOP, "open " + (dir / "link-to-zero") + ": Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Opening a FIFO for reading normally blocks until a writer appears, and /dev/zero never
    // reaches an end, so a wrong implementation would hang here rather than return an error.
    auto r = test::returnsWithin("readSmallFile " + c.path, [&] { return readSmallFile(c.path, 1000); });
    if (c.wantErrno == 0) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, limited);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().sysErrno(), c.wantErrno);
    EXPECT_EQ(r.error().text(), c.wantText);
  }
}

TEST(OpenRegularFile, ChecksTheTypeOnTheHandleAndReturnsABlockingDescriptor) {
  TempDir dir;
  writeFile(dir / "regular", "data");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir / "regular", dir / "link");
  fs::create_symlink(dir / "fifo", dir / "link-to-fifo");

  for (const char* name : {"regular", "link"}) {
    SCOPED_TRACE(name);
    auto opened = openRegularFile(dir / name, FollowLinks::Yes);
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE(opened->regular());
    // The non-blocking flag must be off again on the returned descriptor, or later reads by the
    // caller could behave differently from those on an ordinary open.
    EXPECT_EQ(::fcntl(opened->fd, F_GETFL) & O_NONBLOCK, 0);
    EXPECT_EQ(opened->info.st_size, 4);
    ::close(opened->fd);
  }
  // With links followed, a FIFO is not an error: the call succeeds with fd -1 and still fills
  // info, so the caller can tell what it found. Nothing needs closing in this branch.
  for (const char* name : {"fifo", "link-to-fifo"}) {
    SCOPED_TRACE(name);
    auto opened = test::returnsWithin(name, [&] { return openRegularFile(dir / name, FollowLinks::Yes); });
    ASSERT_TRUE(opened) << opened.error().text();
    EXPECT_FALSE(opened->regular());
    EXPECT_TRUE(S_ISFIFO(opened->info.st_mode));
  }
  auto refused = openRegularFile(dir / "link", FollowLinks::No);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().sysErrno(), ELOOP);
}

TEST(WriteAtomicSteps, ReportsTheStepThatFailed) {
  TempDir dir;
  writeFile(dir / "file", "x");
  ReplaceStep step{};
  auto r = writeAtomic(dir / "file/sub/name", "x", 0644, &step);  // a file where a folder must be
  ASSERT_FALSE(r);
  EXPECT_EQ(step, ReplaceStep::CreateFolder);

  fs::create_directory(dir / "ro");
  // The folder already exists, so making it succeeds and the failure moves on to creating the
  // ".tmp" file inside it, which 0555 forbids.
  fs::permissions(dir / "ro", fs::perms(0555));
  if (::geteuid() != 0) {  // root writes anywhere
    r = writeAtomic(dir / "ro/name", "x", 0644, &step);
    ASSERT_FALSE(r);
    EXPECT_EQ(step, ReplaceStep::Write);
  }
}

// Each case puts a different kind of entry at the ".tmp" name. The write must succeed with the new
// content and mode, and whatever a link points to must be left as it was.
TEST(WriteAtomicSteps, WhateverStandsAtTheTemporaryNameIsReplacedNotFollowed) {
  struct Case {
    const char* name;
    void (*plant)(const TempDir& dir, const std::string& tmp);
  } cases[] = {
      {"link to a file", [](const TempDir& d, const std::string& tmp) { fs::create_symlink(d / "victim", tmp); }},
      {"dangling link", [](const TempDir& d, const std::string& tmp) { fs::create_symlink(d / "nowhere", tmp); }},
      {"link to a folder", [](const TempDir& d, const std::string& tmp) { fs::create_symlink(d / "folder", tmp); }},
      {"FIFO", [](const TempDir&, const std::string& tmp) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0666), 0); }},
      {"empty folder", [](const TempDir&, const std::string& tmp) { fs::create_directory(tmp); }},
      {"leftover file", [](const TempDir&, const std::string& tmp) { writeFile(tmp, "a longer stale leftover"); }},
  };
  UmaskGuard umask(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each case, so that every plant finds the ".tmp" name free and no earlier
    // result can satisfy the checks.
    TempDir dir;
    writeFile(dir / "victim", "keep");
    fs::create_directory(dir / "folder");
    const std::string path = dir / "f";
    writeFile(path, "old");
    c.plant(dir, path + ".tmp");
    auto r = test::returnsWithin(c.name, [&] { return writeAtomic(path, "new", 0640); });
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(readFile(path), "new");
    EXPECT_EQ(fileMode(path), 0640u);
    // symlink_status looks at the name itself. Plain fs::exists follows links and would report a
    // dangling one left behind as absent.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    EXPECT_EQ(readFile(dir / "victim"), "keep");
    EXPECT_TRUE(fs::is_empty(dir / "folder"));
    // Opening the dangling link with O_CREAT would have created its target, so this name appearing
    // would show that the link was followed.
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

// The one obstacle that is not cleared away: removing a folder with content would destroy data
// that the write does not own. The old target has to survive along with it.
TEST(WriteAtomicSteps, AFullFolderAtTheTemporaryNameFailsAndStays) {
  TempDir dir;
  const std::string path = dir / "f";
  writeFile(path, "old");
  writeFile(path + ".tmp/someone's", "data");
  ReplaceStep step{};
  auto r = writeAtomic(path, "new", 0644, &step);
  ASSERT_FALSE(r);
  EXPECT_EQ(step, ReplaceStep::Write);
  // The message names the ".tmp" path and not the target, as that is the entry standing in the
  // way.
  EXPECT_EQ(r.error().text(), "remove " + path + ".tmp: Directory not empty");
  EXPECT_EQ(readFile(path), "old");
  EXPECT_EQ(readFile(path + ".tmp/someone's"), "data");
}

}  // namespace
}  // namespace vy::core
