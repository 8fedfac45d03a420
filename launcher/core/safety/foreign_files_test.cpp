#include "launcher/core/safety/foreign_files.h"

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/store/running_executable.h"
#include "tests/support/fake_environment.h"
#include "tests/support/release_fixture.h"
#include "tests/support/unprivileged.h"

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

TEST_F(FindForeignTest, SkipsTheRootsLauncherFolderAndDoesNotFollowLinks) {
  put(".vylauncher/quarantine/20240101-000000/Mods/Hack.dll");
  put("Mods/.VyLauncher/b.dll");  // only the root's own launcher folder is skipped
  put("outside/c.dll");
  std::filesystem::create_directories(dir_.path() / "Mods");
  std::filesystem::create_directory_symlink(dir_.path() / "outside", dir_.path() / "Mods/linked");
  std::filesystem::create_symlink(dir_.path() / "outside/c.dll", dir_.path() / "Mods/link.dll");
  // The link itself is a foreign executable; the folder it leads to is walked only once.
  EXPECT_THAT(find(release_).value(), ElementsAre("Mods/.VyLauncher/b.dll", "Mods/link.dll", "outside/c.dll"));
}

// Entries that differ only in letter case are separate files on a folder like this one; on a
// case-insensitive folder they cannot coexist.
bool caseSensitive(const std::filesystem::path& dir) {
  test::writeFile(dir / "case-probe", "x");
  const bool sensitive = !std::filesystem::exists(dir / "CASE-PROBE");
  std::filesystem::remove(dir / "case-probe");
  return sensitive;
}

TEST(FindForeignCase, AListedPathAccountsForOneEntry) {
  struct Case {
    std::string name;
    std::vector<std::string> listed;
    std::vector<std::string> files;  // a name ending in "/" is an empty folder
    std::vector<std::string> want;
  } cases[] = {
      // \u212A is the Kelvin sign, which lower-cases to "k".
      {"the exact name is accounted for, its case variants are foreign",
       {"plugins/key.asi"},
       {"plugins/key.asi", "plugins/KEY.ASI", "plugins/Key.asi", "plugins/\u212Aey.asi"},
       {"plugins/KEY.ASI", "plugins/Key.asi", "plugins/\u212Aey.asi"}},
      {"without the exact name, the first variant the walk meets",
       {"plugins/key.asi"},
       {"plugins/Key.asi", "plugins/KEY.ASI"},
       {"plugins/Key.asi"}},
      {"a lone variant stands in for the listed file", {"plugins/key.asi"}, {"plugins/\u212Aey.asi"}, {}},
      {"a lone variant folder", {"plugins/key.asi"}, {"Plugins/key.asi"}, {}},
      // macOS keeps a name in the form it was written (HFS+ decomposes it), and either form
      // opens the same file there.
      {"a decomposed name stands in for the composed release path",
       {"mods/caf\u00E9.dll"},
       {"mods/cafe\u0301.dll"},
       {}},
      {"beside the exact composed name, the decomposed one is foreign",
       {"mods/caf\u00E9.dll"},
       {"mods/caf\u00E9.dll", "mods/cafe\u0301.dll"},
       {"mods/cafe\u0301.dll"}},
      {"a decomposed folder", {"M\u00F6ds/x.dll"}, {"mo\u0308ds/X.DLL"}, {}},
      {"the exact folder wins over a variant folder",
       {"plugins/key.asi"},
       {"Plugins/key.asi", "plugins/key.asi"},
       {"Plugins/key.asi"}},
      {"a variant in the folder or in the file name is a variant of the path",
       {"plugins/key.asi"},
       {"plugins/KEY.asi", "Plugins/key.asi"},
       {"plugins/KEY.asi"}},
      {"without the exact path, the first variant path the walk meets",
       {"plugins/key.asi"},
       {"Plugins/key.asi", "PLUGINS/KEY.ASI"},
       {"Plugins/key.asi"}},
      {"an exact folder without the file leaves the variant accounted for",
       {"plugins/key.asi"},
       {"plugins/readme.txt", "Plugins/key.asi"},
       {}},
      {"the exact name held by a folder leaves no variant accounted for",
       {"plugins/key.asi"},
       {"plugins/key.asi/", "plugins/KEY.ASI"},
       {"plugins/KEY.ASI"}},
      {"two listed paths that fold alike account for two entries",
       {"a.dll", "A.dll"},
       {"A.DLL", "a.DLL", "a.Dll"},
       {"a.Dll"}},
      {"two listed paths with one exact entry", {"a.dll", "A.dll"}, {"a.dll", "a.DLL", "a.Dll"}, {"a.Dll"}},
      {"a backslash in a name is judged by its slashed form",
       {"plugins/key.asi"},
       {"plugins/key.asi", "plugins\\key.asi", "Plugins\\KEY.asi"},
       {}},
      {"a launcher folder below the root is walked, a variant beside the root's too",
       {},
       {".vylauncher/quarantine/20240101-000000/x.dll", ".VyLauncher/evil.dll", "plugins/.VyLauncher/evil.dll",
        "plugins/.vylauncher/b.dll"},
       {".VyLauncher/evil.dll", "plugins/.VyLauncher/evil.dll", "plugins/.vylauncher/b.dll"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    if (!caseSensitive(dir.path())) GTEST_SKIP() << "the temporary folder does not tell letter case apart";
    ASSERT_TRUE(MarkInstall(dir.str(), kProduct, kChannel));
    for (const std::string& f : c.files) {
      if (f.ends_with('/')) {
        std::filesystem::create_directories(dir.path() / f);
      } else {
        test::writeFile(dir.path() / f, "x");
      }
    }
    std::vector<File> files;
    for (const std::string& p : c.listed) files.push_back(test::fileOf(p, "x"));
    test::FakeEnvironment env;
    const auto found = FindForeign(dir.str(), kProduct, kChannel, test::releaseOf(files), env);
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, c.want);
  }
}

TEST(FindForeignCase, AVariantBesideAnExactNameBehindALinkIsForeign) {
  // The game opens the listed path through the link; the walk does not follow it.
  test::TempDir dir;
  if (!caseSensitive(dir.path())) GTEST_SKIP() << "the temporary folder does not tell letter case apart";
  ASSERT_TRUE(MarkInstall(dir.str(), kProduct, kChannel));
  test::writeFile(dir / "real/key.asi", "x");
  test::writeFile(dir / "Plugins/key.asi", "x");
  std::filesystem::create_directory_symlink(dir.path() / "real", dir.path() / "plugins");
  const Release release = test::releaseOf({test::fileOf("plugins/key.asi", "x"), test::fileOf("real/key.asi", "x")});
  test::FakeEnvironment env;
  EXPECT_THAT(FindForeign(dir.str(), kProduct, kChannel, release, env).value(), ElementsAre("Plugins/key.asi"));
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
