#include "launcher/core/store/atomic_write.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using test::fileMode;
using test::readFile;
using test::TempDir;
using test::writeFile;

TEST(WriteAtomic, ReplacesWholeFileWithExactPermissionAndNoLeftover) {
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
    fs::permissions(path + ".tmp", fs::perms(0666));
    ASSERT_TRUE(writeAtomic(path, "first", c.perm));
    ASSERT_TRUE(writeAtomic(path, "second", c.perm));
    EXPECT_EQ(readFile(path), "second");
    EXPECT_EQ(fileMode(path), c.perm);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
  }
  ::umask(old);
}

TEST(WriteAtomic, FailedRenameLeavesTheOldEntryAndNoTemporary) {
  TempDir dir;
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
  EXPECT_EQ(s.error().text(), "mkdir " + (dir / "plain") + ": Not a directory");
}

}  // namespace
}  // namespace vy::core
