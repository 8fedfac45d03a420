#include "launcher/core/safety/foreign_files.h"

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/fake_environment.h"
#include "tests/support/release_fixture.h"
#include "tests/support/unprivileged.h"
#include "launcher/core/store/running_executable.h"

namespace vy::core {
namespace {

using test::kChannel;
using test::kProduct;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

class FindForeignTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MarkInstall(root(), kProduct, kChannel)); }
  std::string root() const { return dir_.str(); }
  void put(std::string_view rel) const { test::writeFile(dir_.path() / rel, "x"); }
  Result<std::vector<std::string>> find(const Release& r) { return FindForeign(root(), kProduct, kChannel, r, env_); }

  test::TempDir dir_;
  test::FakeEnvironment env_;
  Release release_ = test::releaseOf({test::fileOf("Game.exe", "x"), test::fileOf("Bin\\Mods\\Helper.DLL", "x")});
};

TEST_F(FindForeignTest, ReportsExecutablesTheReleaseDoesNotList) {
  put("game.EXE");             // the release's, other case
  put("bin/mods/helper.dll");  // listed with backslashes and other case
  put("Mods/Hack.DLL");
  put("Mods/readme.txt");
  put("Screenshots/shot.png");
  put("config.ini");
  put("x.asi");
  put("noext");
  put("dll");
  put("archive.dll.bak");
  const auto found = find(release_);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_THAT(*found, ElementsAre("Mods/Hack.DLL", "x.asi"));
}

TEST_F(FindForeignTest, EveryExecutableTypeCounts) {
  std::vector<std::string> want;
  for (const std::string& ext : executableExts) {
    put("t/a" + ext);
    want.push_back("t/a" + ext);
  }
  std::sort(want.begin(), want.end());
  EXPECT_EQ(executableExts.size(), 9u);
  EXPECT_EQ(find(release_).value(), want);
}

TEST_F(FindForeignTest, SkipsEveryLauncherFolderAndDoesNotFollowLinks) {
  put(".vylauncher/quarantine/20240101-000000/Mods/Hack.dll");
  put("Mods/.VyLauncher/b.dll");
  put("outside/c.dll");
  std::filesystem::create_directories(dir_.path() / "Mods");
  std::filesystem::create_directory_symlink(dir_.path() / "outside", dir_.path() / "Mods/linked");
  std::filesystem::create_symlink(dir_.path() / "outside/c.dll", dir_.path() / "Mods/link.dll");
  // The link itself is a foreign executable; the folder it leads to is walked only once.
  EXPECT_THAT(find(release_).value(), ElementsAre("Mods/link.dll", "outside/c.dll"));
}

TEST_F(FindForeignTest, WalksDepthFirstInNameOrderAndStopsAfter21) {
  for (int i = 0; i < 25; ++i) put(fmt::format("m/{:02}.dll", i));
  put("a/first.dll");
  put("B.dll");
  const auto found = find(release_).value();
  ASSERT_EQ(found.size(), 21u);
  EXPECT_EQ(found[0], "B.dll");  // "B" sorts before "a" and "m"
  EXPECT_EQ(found[1], "a/first.dll");
  EXPECT_EQ(found[2], "m/00.dll");
  EXPECT_EQ(found[20], "m/18.dll");
}

TEST_F(FindForeignTest, TheRunningExecutableIsNeverForeign) {
  put("tools/VyLauncher.exe");
  put("tools/other.exe");
  const std::string running = root() + "/tools/vylauncher.EXE";  // as a case-insensitive disk would name it
  env_.setExecutable(foldCase(running));
  EXPECT_THAT(find(release_).value(), ElementsAre("tools/other.exe"));
}

TEST_F(FindForeignTest, NothingFoundIsAnEmptyList) { EXPECT_THAT(find(release_).value(), IsEmpty()); }

TEST_F(FindForeignTest, RefusesAFolderWithoutMarker) {
  test::TempDir other;
  test::writeFile(other / "a.dll", "x");
  const auto found = FindForeign(other.str(), kProduct, kChannel, release_, env_);
  ASSERT_FALSE(found);
  EXPECT_TRUE(is(found.error(), ErrNotInstall));
  // Another product's marker is not this install.
  EXPECT_TRUE(is(FindForeign(root(), "Other", kChannel, release_, env_).error(), ErrNotInstall));
}

TEST_F(FindForeignTest, UnreadableSubfoldersAreSkippedAnUnreadableRootFails) {
  namespace fs = std::filesystem;
  put("locked/a.dll");
  put("open/b.dll");
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(dir_.path() / "locked", fs::perms::owner_all);
  const auto listed = [this] {
    const auto found = find(release_);
    if (!found) return "error: " + found.error().text();
    std::string out;
    for (const std::string& p : *found) out += p + "|";
    return out;
  };
  EXPECT_EQ(test::asUnprivileged(listed), "open/b.dll|");

  // The marker can still be read through the root, but the root cannot be listed.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  EXPECT_EQ(test::asUnprivileged(listed), "error: open " + root() + ": Permission denied");
}

}  // namespace
}  // namespace vy::core
