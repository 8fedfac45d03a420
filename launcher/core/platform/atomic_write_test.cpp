/*
 * Checks writeAtomic from its caller's side: the final content and mode, the error reported, and
 * that no temporary file remains. Each test prepares the target's folder with a leftover or an
 * obstacle, makes the write, and then inspects both the target and its surroundings.
 */
#include "launcher/core/platform/atomic_file.h"

#include <sys/stat.h>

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

TEST(WriteAtomic, ReplacesWholeFileWithExactPermissionAndNoLeftover) {
  // Under 027 a plain create with 0644 would yield 0640, so the "hashes.json" case fails if the
  // mask is allowed to trim the mode. 0600 loses nothing to this mask.
  const mode_t old = ::umask(027);
  TempDir dir;
  struct Case {
    const char* name;
    mode_t perm;
  } cases[] = {{"launch-token", 0600}, {"hashes.json", 0644}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / (std::string("new/folder/") + c.name);
    // A leftover temporary file with another mode, as an interrupted run leaves it.
    writeFile(path + ".tmp", "partial from an earlier run, longer than the new content");
    // Wider than either mode asked for, so a write that reused this file without resetting its
    // mode would be caught by the fileMode check.
    fs::permissions(path + ".tmp", fs::perms(0666));
    ASSERT_TRUE(writeAtomic(path, "first", c.perm));
    ASSERT_TRUE(writeAtomic(path, "second", c.perm));
    EXPECT_EQ(readFile(path), "second");
    EXPECT_EQ(fileMode(path), c.perm);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  ::umask(old);
}

TEST(WriteAtomic, ATemporaryNameTakenByALinkFifoOrFolderDoesNotStopTheWrite) {
  struct Case {
    const char* name;
    void (*plant)(const TempDir& dir, const std::string& tmp);
  } cases[] = {
      {"link to a file", [](const TempDir& d, const std::string& tmp) { fs::create_symlink(d / "victim", tmp); }},
      {"dangling link", [](const TempDir& d, const std::string& tmp) { fs::create_symlink(d / "nowhere", tmp); }},
      {"FIFO", [](const TempDir&, const std::string& tmp) { ASSERT_EQ(::mkfifo(tmp.c_str(), 0600), 0); }},
      {"empty folder", [](const TempDir&, const std::string& tmp) { fs::create_directory(tmp); }},
  };
  // The planted entry must be gone afterwards and the target must be a regular result with its own
  // mode, not the 0600 of the FIFO or anything reached through a link.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    writeFile(dir / "victim", "keep");
    const std::string path = dir / ".vylauncher/hashes.json";
    fs::create_directories(dir / ".vylauncher");
    c.plant(dir, path + ".tmp");
    auto s = test::returnsWithin(c.name, [&] { return writeAtomic(path, "{}", 0644); });
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(readFile(path), "{}");
    EXPECT_EQ(fileMode(path), 0644u);
    // Checked without following links, so a dangling link still in place counts as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(path + ".tmp")));
    EXPECT_EQ(readFile(dir / "victim"), "keep");
    EXPECT_FALSE(fs::exists(dir / "nowhere"));
  }
}

TEST(WriteAtomic, AFolderWithContentAtTheTemporaryNameFailsClearly) {
  TempDir dir;
  const std::string path = dir / "config.ini";
  writeFile(path + ".tmp/keep.txt", "x");
  auto s = writeAtomic(path, "[a]\n", 0644);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), ENOTEMPTY);
  EXPECT_EQ(s.error().text(), "remove " + path + ".tmp: Directory not empty");
  // No target existed before, and the failed write must not leave one, not even an empty file.
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(readFile(path + ".tmp/keep.txt"), "x");
}

TEST(WriteAtomic, FailedRenameLeavesTheOldEntryAndNoTemporary) {
  TempDir dir;
  // The child makes "busy" a folder with content, which a file cannot be renamed over. The
  // temporary file has been written by then, so this also covers its removal after a late failure.
  fs::create_directories(dir / "busy/child");
  auto s = writeAtomic(dir / "busy", "x", 0644);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().sysErrno(), 0);
  EXPECT_TRUE(fs::is_directory(dir / "busy/child"));
  EXPECT_FALSE(fs::exists(dir / "busy.tmp"));
}

TEST(WriteAtomic, ReportsTheFileSystemsOwnError) {
  TempDir dir;
  writeFile(dir / "plain", "x");
  auto s = writeAtomic(dir / "plain/sub/file", "x", 0644);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().sysErrno(), ENOTDIR);
  // The message names "plain", the element that is not a folder, rather than the full path that
  // was asked for.
  EXPECT_EQ(s.error().text(), "mkdir " + (dir / "plain") + ": Not a directory");
}

}  // namespace
}  // namespace vy::core
