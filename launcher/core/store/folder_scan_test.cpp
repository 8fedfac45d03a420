#include "launcher/core/store/folder_scan.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/paths.h"
#include "launcher/core/store/plan.h"
#include "tests/support/file_record.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using vy::test::TempDir;
using vy::test::writeFile;

std::vector<std::string> namesOf(const std::vector<ScanEntry>* entries) {
  std::vector<std::string> out;
  if (entries != nullptr) {
    for (const ScanEntry& e : *entries) out.push_back(e.Name);
  }
  return out;
}

// A folder of every kind of entry: files, folders, links to both, a FIFO and the launcher folder.
class FolderScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "b.bin", "abc");
    writeFile(dir_ / "a.dll", "x");
    writeFile(dir_ / ".vylauncher/hashes.json", "{}");
    writeFile(dir_ / "Data/x.bin", "xx");
    writeFile(dir_ / "Data/sub/y.bin", "yyyy");
    fs::create_symlink(dir_ / "Data", dir_ / "link-dir");
    fs::create_symlink(dir_ / "b.bin", dir_ / "link-file");
    ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  }
  TempDir dir_;
};

TEST_F(FolderScanTest, ListsEveryRealFolderInNameOrderWithoutFollowingLinks) {
  const folderScan scan = folderScan::walk(dir_.str());
  ASSERT_FALSE(scan.rootError());
  EXPECT_EQ(scan.launcherDir(), ".vylauncher");
  EXPECT_EQ(namesOf(scan.folder("")),
            (std::vector<std::string>{".vylauncher", "Data", "a.dll", "b.bin", "fifo", "link-dir", "link-file"}));
  EXPECT_EQ(namesOf(scan.folder("Data")), (std::vector<std::string>{"sub", "x.bin"}));
  EXPECT_EQ(namesOf(scan.folder("Data/sub")), std::vector<std::string>{"y.bin"});
  EXPECT_EQ(scan.folder(".vylauncher"), nullptr);
  EXPECT_EQ(scan.folder("link-dir"), nullptr);
  EXPECT_EQ(scan.folder("b.bin"), nullptr);
  EXPECT_EQ(scan.folder("data"), nullptr);

  // A regular file's information is what stat says; anything else the walk does not vouch for.
  const auto info = scan.regularFile("Data/sub/y.bin");
  ASSERT_TRUE(info);
  const auto stated = statFile(dir_ / "Data/sub/y.bin");
  ASSERT_TRUE(stated);
  EXPECT_EQ(info->Size, 4);
  EXPECT_EQ(info->MTime, stated->MTime);
  EXPECT_FALSE(info->IsDir || info->IsSpecial);
  for (const char* rel : {"link-file", "fifo", "Data", "missing", "link-dir/x.bin", ".vylauncher/hashes.json", ".",
                          "Data/..", "../b.bin"}) {
    EXPECT_FALSE(scan.regularFile(rel)) << rel;
  }

  // A link is seen where the walk listed the folder; below a link it cannot tell.
  struct Row {
    const char* rel;
    bool noLink;
  } rows[] = {{"b.bin", true},          {"missing", true},   {"Data/sub", true},        {"fifo", true},
              {"link-file", false},     {"link-dir", false}, {"link-dir/x.bin", false}, {"Data/missing/x", false},
              {".vylauncher/x", false}, {"", false}};
  for (const Row& r : rows) EXPECT_EQ(scan.noLinkAt(r.rel), r.noLink) << r.rel;
}

TEST_F(FolderScanTest, TypesAloneStateNoFile) {
  const folderScan scan = folderScan::walk(dir_.str(), folderScan::Detail::Types);
  EXPECT_EQ(namesOf(scan.folder("Data/sub")), std::vector<std::string>{"y.bin"});
  EXPECT_FALSE(scan.regularFile("b.bin"));
  EXPECT_TRUE(scan.noLinkAt("b.bin"));
  EXPECT_FALSE(scan.noLinkAt("link-file"));
}

TEST(FolderScan, TheLauncherFolderIsItsExactNameElseTheFirstCaseVariant) {
  struct Case {
    std::vector<std::string> folders;
    std::string skipped;
  } cases[] = {
      {{".vylauncher", ".VyLauncher"}, ".vylauncher"},
      {{".VyLauncher", ".VYLAUNCHER"}, ".VYLAUNCHER"},
      {{"data"}, ""},
  };
  for (const Case& c : cases) {
    TempDir dir;
    for (const std::string& f : c.folders) writeFile(dir / (f + "/x"), "x");
    const folderScan scan = folderScan::walk(dir.str());
    EXPECT_EQ(scan.launcherDir(), c.skipped);
    for (const std::string& f : c.folders) EXPECT_EQ(scan.folder(f) == nullptr, f == c.skipped) << f;
  }
}

TEST(FolderScan, ARootThatCannotBeListedIsTheError) {
  TempDir dir;
  const folderScan scan = folderScan::walk(dir / "missing");
  ASSERT_TRUE(scan.rootError());
  EXPECT_TRUE(isNotExist(*scan.rootError()));
  EXPECT_EQ(scan.folder(""), nullptr);
}

// The plan reads the walk where it stood for a stat: every kind of entry at a release path
// gives the plan that stating each file gives.
TEST(FolderScan, APlanFromTheWalkIsThePlanFromStatingEachFile) {
  TempDir dir;
  writeFile(dir / "intact.bin", "intact");
  writeFile(dir / "changed.bin", "changed!");
  writeFile(dir / "target.bin", "linked");
  fs::create_symlink(dir / "target.bin", dir / "linked.bin");
  writeFile(dir / "real/inner.bin", "inner");
  fs::create_symlink(dir / "real", dir / "through");
  fs::create_directories(dir / "folder.bin");
  ASSERT_EQ(::mkfifo((dir / "fifo.bin").c_str(), 0600), 0);
  writeFile(joinInstall(dir.str(), kSettingsDefaultsName), "[a]\n");
  Release r;
  r.Files = {test::fileRecord("intact.bin", "intact"),   test::fileRecord("changed.bin", "changed?"),
             test::fileRecord("linked.bin", "linked"),   test::fileRecord("through/inner.bin", "inner"),
             test::fileRecord("folder.bin", "x"),        test::fileRecord("fifo.bin", "fifo"),
             test::fileRecord("missing.bin", "missing"), test::fileRecord("Config.ini", "[a]\n"),
             test::fileRecord("intact.bin", "other!")};
  auto summary = [](const Plan& p) {
    std::string out = std::to_string(p.OK) + " ok;";
    for (const File& f : p.Download) out += " " + f.Path;
    for (const PlanError& e : p.Errors) out += "; " + e.Path + ": " + e.Err;
    return out;
  };
  const std::string stated = summary(BuildPlan(dir.str(), r));  // fills the cache as well
  EXPECT_EQ(stated,
            "4 ok; changed.bin missing.bin intact.bin fifo.bin folder.bin; folder.bin: expected a file, found a "
            "directory: " +
                dir / "folder.bin");
  for (const auto detail : {folderScan::Detail::Files, folderScan::Detail::Types}) {
    const folderScan scan = folderScan::walk(dir.str(), detail);
    EXPECT_EQ(summary(BuildPlan(dir.str(), r, nullptr, CacheUse::Trust, &scan)), stated);
    EXPECT_EQ(summary(BuildPlan(dir.str(), r, nullptr, CacheUse::Remeasure, &scan)), stated);
  }
}

}  // namespace
}  // namespace vy::core
