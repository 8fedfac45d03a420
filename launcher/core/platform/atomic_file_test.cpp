#include "launcher/core/platform/atomic_file.h"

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

class UmaskGuard {
 public:
  explicit UmaskGuard(mode_t m) : old_(::umask(m)) {}
  ~UmaskGuard() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(ReplaceFile, CreatesFoldersAndLeavesExactlyOneFile) {
  UmaskGuard umask(0);  // shows the mode asked for
  TempDir dir;
  const std::string path = dir / "a/b/c/state.json";
  ASSERT_TRUE(replaceFile(path, "one", 0600));
  ASSERT_TRUE(replaceFile(path, "two", 0600));
  EXPECT_EQ(readFile(path), "two");
  EXPECT_EQ(fileMode(dir / "a"), 0755u);
  EXPECT_EQ(fileMode(dir / "a/b/c"), 0755u);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b/c"), fs::directory_iterator()), 1);
}

TEST(ReplaceFile, PermissionIsExactWhateverUmaskOrLeftoverSays) {
  UmaskGuard umask(077);
  TempDir dir;
  const std::string path = dir / "f";
  // A world-readable leftover must not make a private file readable by others.
  writeFile(path + ".tmp", "stale");
  fs::permissions(path + ".tmp", fs::perms(0666));
  ASSERT_TRUE(replaceFile(path, "token", 0600));
  EXPECT_EQ(fileMode(path), 0600u);
  // And the umask must not trim a public one.
  ASSERT_TRUE(replaceFile(dir / "g", "x", 0644));
  EXPECT_EQ(fileMode(dir / "g"), 0644u);
}

TEST(ReplaceFile, FailedRenameKeepsTheOldFileAndRemovesTheTemporary) {
  TempDir dir;
  const std::string path = dir / "target";
  fs::create_directory(path);  // a non-empty folder cannot be renamed over
  writeFile(dir / "target/inside", "x");
  auto r = replaceFile(path, "new", 0644);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, ReplaceStep::Rename);
  EXPECT_NE(r.error().error.sysErrno(), 0);
  EXPECT_TRUE(fs::is_directory(path));
  EXPECT_FALSE(fs::exists(path + ".tmp"));
}

TEST(ReadSmallFile, ReadsWholeFilesAndRefusesFolders) {
  TempDir dir;
  std::string big(300 * 1024, 'x');
  big[12345] = 'y';
  writeFile(dir / "f", big);
  auto r = readSmallFile(dir / "f");
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, big);
  EXPECT_TRUE(isNotExist(readSmallFile(dir / "missing").error()));
  EXPECT_EQ(readSmallFile(dir.str()).error().sysErrno(), EISDIR);
}

TEST(ReplaceFile, ReportsTheStepThatFailed) {
  TempDir dir;
  writeFile(dir / "file", "x");
  auto r = replaceFile(dir / "file/sub/name", "x", 0644);  // a file where a folder must be
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().step, ReplaceStep::CreateFolder);

  fs::create_directory(dir / "ro");
  fs::permissions(dir / "ro", fs::perms(0555));
  if (::geteuid() != 0) {  // root writes anywhere
    r = replaceFile(dir / "ro/name", "x", 0644);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().step, ReplaceStep::Write);
  }
}

TEST(ReplaceFile, ATemporaryNameThatIsALinkIsNotFollowed) {
  TempDir dir;
  writeFile(dir / "victim", "keep");
  fs::create_symlink(dir / "victim", dir / "f.tmp");
  auto r = replaceFile(dir / "f", "x", 0644);
  EXPECT_FALSE(r);
  EXPECT_EQ(readFile(dir / "victim"), "keep");
}

}  // namespace
}  // namespace vy::core
