/*
 * Checks the installer's temporary-file naming, then runs the sweep over a real folder tree that
 * mixes leftovers with near misses. The sweep test plants files to be removed and files to be
 * kept, snapshots the tree, sweeps once and expects the snapshot minus the removed paths. A second
 * temporary folder, reached through a link, shows whether the sweep ever leaves the root.
 */
#include "launcher/core/store/install_leftovers.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/core/store/install.h"
#include "tests/support/file_record.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

using test::TempDir;
using test::treeOf;
using test::writeFile;

TEST(InstallTempName, OnlyTheInstallersExactNaming) {
  struct Case {
    const char* name;
    bool temp;
  };
  // The rejected names each break one rule. "vydl-abcdefg" has the full 12 characters but no
  // leading dot, and the é case has six bytes after the prefix in UTF-8, so a length check alone
  // would accept both.
  const Case cases[] = {
      {".vydl-Ab12Cz", true},
      {".vydl-000000", true},
      {".vydl-abcde", false},
      {".vydl-abcdefg", false},
      {".vydl-ab_cde", false},
      {".vydl-abc.de", false},
      {".VYDL-abcdef", false},
      {"x.vydl-abcdef", false},
      {"vydl-abcdefg", false},
      {".vydl-abcdé", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isInstallTempName(c.name), c.temp);
  }
}

// Leftovers go only where the installer puts its temporaries for these files, only as regular
// files of its naming, and never through a link.
TEST(InstallLeftovers, RemovesOnlyTheInstallersRegularFilesInTheFoldersOfTheFiles) {
  TempDir root, outside;
  writeFile(outside / "target", "outside file");
  writeFile(outside / ".vydl-aaaaaa", "outside temporary");
  const std::vector<std::string> removed = {root / ".vydl-Top123", root / "data/.vydl-Ab12Cd",
                                            root / "data/.vydl-zzzzzz", root / ".vylauncher/defaults/.vydl-cfg000"};
  for (const std::string& path : removed) writeFile(path, "partial download");
  const std::map<std::string, std::string> kept = {
      {"data/.vydl-abc", "too short"},
      {"data/.vydl-abcdefg", "too long"},
      {"data/.vydl-ab_cde", "not of the alphabet"},
      {"data/keep.vydl-abcdef", "not the prefix"},
      {"data/sub/.vydl-aaaaaa", "a folder no file installs into"},
      {"other/.vydl-aaaaaa", "a folder no file installs into"},
      {"data/a.bin", "a game file"},
  };
  for (const auto& [rel, bytes] : kept) writeFile(root / rel, bytes);
  // "Folder" and "Linked" are six letters long, so both names pass the naming test and only the
  // file type keeps them.
  std::filesystem::create_directories(root / "data/.vydl-Folder");
  std::filesystem::create_symlink(outside / "target", root / "data/.vydl-Linked");
  std::filesystem::create_symlink(outside.path(), root / "maps");

  // "maps/a.map" leads the sweep to the link, and "missing/x" to a folder that was never made;
  // both must be skipped without an error.
  const std::vector<File> files = {test::fileRecord("data/a.bin", "a"),
                                   test::fileRecord("Data\\b.bin", "b"),
                                   test::fileRecord("top.bin", "t"),
                                   test::fileRecord("maps/a.map", "m"),
                                   test::fileRecord("Config.INI", "[video]\n"),
                                   test::fileRecord("missing/x", "x")};
  const auto before = treeOf(root.path());
  LeftoverSweep sweep = removeInstallLeftovers(root.str(), files);
  EXPECT_FALSE(sweep.Err) << sweep.Err->text();

  std::vector<std::string> got = sweep.Removed;
  // The sweep lists each folder in the order it is read, which is not fixed, so both lists are
  // sorted first.
  std::sort(got.begin(), got.end());
  std::vector<std::string> want = removed;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
  auto expected = before;
  for (const std::string& path : removed) {
    expected.erase(std::filesystem::relative(path, root.path()).string());
  }
  EXPECT_EQ(treeOf(root.path()), expected);
  EXPECT_EQ(test::readFile(outside / ".vydl-aaaaaa"), "outside temporary");
  EXPECT_EQ(test::readFile(outside / "target"), "outside file");
}

}  // namespace
}  // namespace vy::core
