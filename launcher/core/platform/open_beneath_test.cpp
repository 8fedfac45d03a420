#include "launcher/core/platform/open_beneath.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "launcher/core/platform/atomic_file.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::writeFile;

bool sameFolder(const FolderFd& fd, const fs::path& path) {
  struct stat a {};
  struct stat b {};
  return ::fstat(fd.get(), &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// root/a/b, root/a/f (a file), root/l -> outside, root/a/l2 -> outside, root/dang -> nowhere,
// and outside/b with a file in it, so that a followed link would succeed.
class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root() + "/a/b");
    writeFile(root() + "/a/f", "file");
    writeFile(outside() + "/b/keep.txt", "outside");
    fs::create_directory_symlink(outside(), root() + "/l");
    fs::create_directory_symlink(outside(), root() + "/a/l2");
    fs::create_directory_symlink(dir_ / "nowhere", root() + "/dang");
    fs::create_directory_symlink(root(), rootLink());
    outsideBefore_ = test::treeOf(outside());
  }
  void TearDown() override {
    EXPECT_EQ(test::treeOf(outside()), outsideBefore_) << "something changed outside the root";
    EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
  }
  std::string root() const { return dir_ / "game"; }
  std::string outside() const { return dir_ / "outside"; }
  std::string rootLink() const { return dir_ / "game-link"; }

  TempDir dir_;
  std::map<std::string, std::string> outsideBefore_;
};

struct Case {
  const char* name;
  const char* rel;
  bool create;
  int wantErrno;                // 0: success
  std::string wantText;         // with "@" for the root as passed
  const char* wantFolder = "";  // below the real root, on success
};

std::string fill(std::string text, const std::string& root) {
  if (const auto at = text.find('@'); at != std::string::npos) text.replace(at, 1, root);
  return text;
}

TEST_F(OpenBeneathTest, WalksWithoutFollowingLinks) {
  const Case cases[] = {
      {"plain path", "a/b", false, 0, "", "a/b"},
      {"the root itself", "", false, 0, "", ""},
      {"dot and doubled slashes", "./a//b/", false, 0, "", "a/b"},
      {"link in the middle", "l/b", false, ELOOP, "@/l is a symbolic link"},
      {"link at the end", "a/l2", false, ELOOP, "@/a/l2 is a symbolic link"},
      {"dangling link", "dang/x", false, ELOOP, "@/dang is a symbolic link"},
      {"missing element", "a/missing/c", false, ENOENT, "open @/a/missing: No such file or directory"},
      {"file where a folder is expected", "a/f/c", false, ENOTDIR, "open @/a/f: Not a directory"},
      {"climbing", "a/../l", false, EINVAL, "open @/a/..: Invalid argument"},
      {"creates what is missing", "a/new/deeper", true, 0, "", "a/new/deeper"},
      {"creates nothing through a link in the middle", "l/b/new", true, ELOOP, "@/l is a symbolic link"},
      {"creates nothing through a link at the end", "a/l2", true, ELOOP, "@/a/l2 is a symbolic link"},
      {"creates nothing at a dangling link", "dang", true, ELOOP, "@/dang is a symbolic link"},
      {"a file in the way", "a/f/x", true, ENOTDIR, "mkdir @/a/f: Not a directory"},
  };
  for (const std::string& top : {root(), rootLink()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " under " + top);
      const Result<FolderFd> fd = c.create ? makeBeneath(top, c.rel, 0755) : openBeneath(top, c.rel);
      if (c.wantErrno == 0) {
        ASSERT_TRUE(fd) << fd.error().text();
        EXPECT_TRUE(sameFolder(*fd, fs::path(root()) / c.wantFolder));
        continue;
      }
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().text(), fill(c.wantText, top));
      EXPECT_EQ(fd.error().sysErrno(), c.wantErrno);
      EXPECT_EQ(isLinkRefusal(fd.error()), c.wantErrno == ELOOP);
    }
  }
  EXPECT_FALSE(fs::exists(root() + "/a/f/x"));
}

TEST_F(OpenBeneathTest, MakeCreatesAMissingRootAndFoldersWithTheMaskApplied) {
  const mode_t old = ::umask(077);
  const std::string fresh = dir_ / "fresh/root";
  const Result<FolderFd> fd = makeBeneath(fresh, "x/y", 0755);
  ::umask(old);
  ASSERT_TRUE(fd) << fd.error().text();
  EXPECT_TRUE(sameFolder(*fd, fresh + "/x/y"));
  EXPECT_EQ(test::fileMode(fresh + "/x"), 0700u);
  EXPECT_EQ(test::fileMode(fresh + "/x/y"), 0700u);

  // Without creating, a missing root is an error naming it.
  const Result<FolderFd> missing = openBeneath(dir_ / "absent", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir_ / "absent") + ": No such file or directory");
  EXPECT_FALSE(isLinkRefusal(missing.error()));
}

// The writers of the launcher's own files: below the root no link is followed, whatever the
// path's spelling; a path elsewhere is written by name as before.
TEST_F(OpenBeneathTest, AtomicWritesBelowTheRootRefuseLinks) {
  using Write = std::function<Status(const std::string& top, ReplaceStep* step)>;
  const auto beneath = [](std::string rel) {
    return [rel](const std::string& top, ReplaceStep* step) { return writeAtomicBeneath(top, rel, "new", 0600, step); };
  };
  const auto within = [](std::string suffix, std::string rootSuffix = "") {
    return [suffix, rootSuffix](const std::string& top, ReplaceStep* step) {
      return writeAtomicWithin(top + rootSuffix, top + suffix, "new", 0600, step);
    };
  };
  struct Case {
    const char* name;
    Write write;
    std::string wantText;       // "@" for the root as passed; empty: written
    std::string wantFile = "";  // where it was written, "@" for the root as passed
  } cases[] = {
      {"beneath, a link in the middle", beneath("l/b/x.json"), "@/l is a symbolic link"},
      {"beneath, a link as the folder", beneath("a/l2/x.json"), "@/a/l2 is a symbolic link"},
      {"beneath, a dangling link", beneath("dang/x.json"), "@/dang is a symbolic link"},
      {"beneath, new folders", beneath("a/new/x.json"), "", "@/a/new/x.json"},
      {"within, a link", within("/l/b/x.json"), "@/l is a symbolic link"},
      {"within, spelt with dots and doubled slashes", within("/./l//b/x.json"), "@/l is a symbolic link"},
      {"within, a root with a trailing slash", within("/l/b/x.json", "/"), "@/l is a symbolic link"},
      {"within, back up and into a link", within("/a/../l/b/x.json"), "@/l is a symbolic link"},
      {"within, plain folders", within("/a/b/x.json"), "", "@/a/b/x.json"},
      {"within, climbing out: by name", within("/../by-name/x.json"), "", "@/../by-name/x.json"},
  };
  for (const std::string& top : {root(), rootLink()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " under " + top);
      ReplaceStep step = ReplaceStep::Write;
      const Status s = c.write(top, &step);
      if (c.wantText.empty()) {
        ASSERT_TRUE(s) << s.error().text();
        EXPECT_EQ(test::readFile(fill(c.wantFile, top)), "new");
        EXPECT_EQ(test::fileMode(fill(c.wantFile, top)), 0600u);
        EXPECT_FALSE(fs::exists(fill(c.wantFile, top) + ".tmp"));
        continue;
      }
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), fill(c.wantText, top));
      EXPECT_TRUE(isLinkRefusal(s.error()));
      EXPECT_EQ(step, ReplaceStep::CreateFolder);
    }
  }
}

}  // namespace
}  // namespace vy::core
