/*
 * Runs the whole folder choice on small trees in a temporary directory. launcherAt writes an
 * executable and returns the setup of a launcher running it; the tests add neighbouring files,
 * call planInstall and check the chosen folder, the hand-off and the marker. Since planInstall
 * marks what it picks, a second call in the same test sees the first one's result, and several
 * tests depend on that.
 */
#include "launcher/core/safety/install_plan.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/release_fixture.h"

namespace vy::core {
namespace {

using test::kChannel;
using test::kProduct;
namespace fs = std::filesystem;

TEST(InstallRootForExecutable, BundleRuleOnlyOnMacOS) {
  // The bundle rule needs darwin, a path through .app/Contents/MacOS/ in any case, and a home;
  // when one is missing, the executable's parent is wanted. In the last row the dot and the double
  // slash are cleaned away first, so /games/./brimwal//vylauncher gives /games/brimwal.
  struct Case {
    std::string exe, os, channel, home, want;
  } cases[] = {
      {"/Applications/Brimwal.app/Contents/MacOS/vylauncher", "darwin", "macos-arm64", "/Users/u",
       "/Users/u/Library/Application Support/BrimwalVy Apple Silicon"},
      {"/Applications/Brimwal.APP/contents/MacOS/vylauncher", "darwin", "macos-x86_64", "/Users/u",
       "/Users/u/Library/Application Support/BrimwalVy"},
      {"/Applications/Brimwal.app/Contents/MacOS/vylauncher", "darwin", "MACOS-ARM64", "/Users/u",
       "/Users/u/Library/Application Support/BrimwalVy"},  // the channel is compared byte for byte
      {"/Applications/Brimwal.app/Contents/MacOS/vylauncher", "darwin", "macos-arm64", "",
       "/Applications/Brimwal.app/Contents/MacOS"},
      {"/Applications/Brimwal.app/Contents/MacOS/vylauncher", "linux", "macos-arm64", "/Users/u",
       "/Applications/Brimwal.app/Contents/MacOS"},
      {"/games/./brimwal//vylauncher", "darwin", "macos-arm64", "/Users/u", "/games/brimwal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.exe + " " + c.os + " " + c.channel);
    EXPECT_EQ(installRootForExecutable(c.exe, c.os, c.channel, c.home), c.want);
  }
}

class PlanInstallTest : public ::testing::Test {
 protected:
  std::string at(std::string_view rel) const { return dir_ / rel; }
  // A launcher executable at rel, and the setup of a launcher running it.
  InstallSetup launcherAt(std::string_view rel, const Trust* trust = nullptr) const {
    // The file has to exist, because planInstall resolves the path and inspects the folder around
    // it.
    test::writeFile(at(rel), "launcher");
    InstallSetup s;
    s.ID = {std::string(kProduct), std::string(kChannel)};
    s.Executable = at(rel);
    // Set explicitly, so that the expectations are the same on whichever system the tests are
    // built.
    s.OS = "linux";
    // The protected folders are computed from these paths, so the choice depends on the test's
    // tree and not on the real user's home.
    s.Env = {home(), at("tmp"), ""};
    s.Trust = trust;
    return s;
  }
  std::string home() const { return dir_ / "home"; }

  test::TempDir dir_;
};

TEST_F(PlanInstallTest, FromDownloadsTheSubfolderIsMarkedAndHandedOver) {
  // Downloads holds just the launcher, whose name is a leftover, so by its contents it would count
  // as empty. The subfolder is chosen because of where the folder is.
  const auto plan = planInstall(launcherAt("home/Downloads/BrimwalLauncher-setup"));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->GameFolder, home() + "/Downloads/BrimwalVy");
  EXPECT_EQ(plan->HandOff, home() + "/Downloads/BrimwalVy/BrimwalLauncher");
  EXPECT_TRUE(IsInstall(plan->GameFolder, kProduct, kChannel));
  EXPECT_FALSE(IsInstall(home() + "/Downloads", kProduct, kChannel));
  // Only the marker: the copy is start-up's business.
  EXPECT_FALSE(fs::exists(plan->HandOff));
}

TEST_F(PlanInstallTest, ANewFolderWithOnlyLeftoversIsChosenItself) {
  test::writeFile(at("games/Brimwal/.DS_Store"), "x");
  test::writeFile(at("games/Brimwal/Zone.Identifier"), "x");
  // The running executable is vylauncher, yet a file with the name of the launcher copy must not
  // make the folder occupied either.
  test::writeFile(at("games/Brimwal/BrimwalLauncher"), "copy");
  const auto plan = planInstall(launcherAt("games/Brimwal/vylauncher"));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->GameFolder, at("games/Brimwal"));
  EXPECT_EQ(plan->HandOff, "");
  EXPECT_TRUE(IsInstall(at("games/Brimwal"), kProduct, kChannel));
  EXPECT_FALSE(fs::exists(at("games/Brimwal/BrimwalVy")));
}

TEST_F(PlanInstallTest, TheLaunchersOwnNameInOtherCaseIsALeftover) {
  test::writeFile(at("g/VYLAUNCHER.OLD"), "x");  // not the launcher's name: occupied
  test::writeFile(at("h/VyLauncher"), "x");
  const auto occupied = planInstall(launcherAt("g/vylauncher"));
  ASSERT_TRUE(occupied);
  // The occupied folder is passed over for its subfolder, which does not exist yet and is
  // therefore free to use.
  EXPECT_EQ(occupied->GameFolder, at("g/BrimwalVy"));
  const auto own = planInstall(launcherAt("h/vylauncher"));  // same name, other case: still empty
  ASSERT_TRUE(own);
  EXPECT_EQ(own->GameFolder, at("h"));
}

TEST_F(PlanInstallTest, AFolderWithOtherFilesAndAnOccupiedSubfolderIsRefused) {
  test::writeFile(at("stuff/letter.docx"), "x");
  // The fallback is occupied too, so the policy has nothing left to offer.
  test::writeFile(at("stuff/BrimwalVy/notes.md"), "x");
  const auto plan = planInstall(launcherAt("stuff/vylauncher"));
  ASSERT_FALSE(plan);
  EXPECT_TRUE(is(plan.error(), ErrNoSafeRoot));
  EXPECT_EQ(plan.error().text(), "no safe folder to install the game in: " + at("stuff") +
                                     " holds other files and so does " + at("stuff/BrimwalVy") +
                                     "; put the launcher in an empty folder of its own");
  // The refusal comes before any marking, so neither folder may have gained a launcher folder.
  EXPECT_FALSE(fs::exists(at("stuff/.vylauncher")));
  EXPECT_FALSE(fs::exists(at("stuff/BrimwalVy/.vylauncher")));
}

TEST_F(PlanInstallTest, TheHandedOverCopyFindsItselfInTheGameFolder) {
  const auto first = planInstall(launcherAt("stuff/vylauncher"));  // "stuff" holds only the launcher
  ASSERT_TRUE(first);
  // Added only after the first plan has marked the folder; without that marker this file would
  // send the second plan to stuff/BrimwalVy.
  test::writeFile(at("stuff/letter.docx"), "x");
  const auto second = planInstall(launcherAt("stuff/vylauncher"));
  ASSERT_TRUE(second);  // the marker keeps the folder the game's
  EXPECT_EQ(second->GameFolder, at("stuff"));
  EXPECT_EQ(second->HandOff, "");

  test::TempDir other;
  test::writeFile(other / "doc.txt", "x");
  // Used for its identity and environment; the executable is replaced on the next line by one in a
  // separate directory that also holds doc.txt.
  InstallSetup outer = launcherAt("x/vylauncher");
  outer.Executable = other / "vylauncher";
  test::writeFile(outer.Executable, "launcher");
  const auto handOver = planInstall(outer);
  ASSERT_TRUE(handOver);
  ASSERT_EQ(handOver->HandOff, other / "BrimwalVy/BrimwalLauncher");
  InstallSetup copy = outer;
  // Plays the part of the started copy. Its candidate is now the subfolder that the previous plan
  // marked, so the game folder and its own folder agree and HandOff stays empty; otherwise each
  // copy would start another.
  copy.Executable = handOver->HandOff;
  test::writeFile(copy.Executable, "launcher");
  const auto again = planInstall(copy);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->GameFolder, other / "BrimwalVy");
  EXPECT_EQ(again->HandOff, "");
}

TEST_F(PlanInstallTest, AMarkerlessGameFolderWithAVerifiedReleaseIsMarkedAgain) {
  const auto key = test::newKey();
  const Trust trust = test::trustWith({key});
  test::writeFile(at("g/Game.bin"), "game");
  // The release below lists just game.bin; this file and error.log have to be accepted as made by
  // the game.
  test::writeFile(at("g/Screenshots/1.png"), "x");
  test::writeFile(at("g/error.log"), "x");
  test::saveRelease(at("g"), key, test::releaseOf({test::fileOf("game.bin", "game")}));

  const auto untrusted = planInstall(launcherAt("g/vylauncher"));
  ASSERT_TRUE(untrusted);
  EXPECT_EQ(untrusted->GameFolder, at("g/BrimwalVy"));  // without trust the folder is occupied
  // The plan without trust created and marked this subfolder. Left in place, it would be an entry
  // of g that the saved release does not list.
  fs::remove_all(at("g/BrimwalVy"));

  const auto plan = planInstall(launcherAt("g/vylauncher", &trust));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->GameFolder, at("g"));
  EXPECT_EQ(plan->HandOff, "");
  // The verdict came from the saved release, and planInstall then wrote the missing marker, so
  // later starts can recognise the folder without it.
  EXPECT_TRUE(IsInstall(at("g"), kProduct, kChannel));
}

TEST_F(PlanInstallTest, FromAnApplicationBundleThePerUserFolderIsUsed) {
  // The bundle is laid out inside the test's directory; setting OS to darwin is enough to exercise
  // the macOS rule on another system.
  InstallSetup s = launcherAt("Applications/Brimwal.app/Contents/MacOS/vylauncher");
  s.OS = "darwin";
  s.ID.Channel = "macos-arm64";
  const std::string perUser = home() + "/Library/Application Support/BrimwalVy Apple Silicon";
  const auto first = planInstall(s);
  ASSERT_TRUE(first) << first.error().text();
  // The per-user folder does not exist at first, so its subfolder is chosen.
  EXPECT_EQ(first->GameFolder, perUser + "/BrimwalVy");
  // The game folder differs from the executable's, but the candidate did too, so the launcher goes
  // on from inside its bundle.
  EXPECT_EQ(first->HandOff, "");
  // By now perUser exists with BrimwalVy inside it. The choice must stay on that subfolder and not
  // move up to its parent.
  const auto later = planInstall(s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->GameFolder, perUser + "/BrimwalVy");
  EXPECT_EQ(later->HandOff, "");
}

TEST_F(PlanInstallTest, TheExecutableIsResolvedThroughLinks) {
  InstallSetup s = launcherAt("real/vylauncher");
  fs::create_directories(at("links"));
  fs::create_symlink(at("real/vylauncher"), at("links/vylauncher"));
  // Makes the link's folder occupied: if the link were not followed, the plan would be
  // links/BrimwalVy with a hand-off, instead of the folder real.
  test::writeFile(at("links/other.txt"), "x");
  s.Executable = at("links/vylauncher");
  const auto plan = planInstall(s);
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->GameFolder, at("real"));
  EXPECT_EQ(plan->HandOff, "");
}

TEST_F(PlanInstallTest, Failures) {
  InstallSetup none = launcherAt("a/vylauncher");
  // An empty path is refused before the disk is touched.
  none.Executable.clear();
  const auto noExe = planInstall(none);
  ASSERT_FALSE(noExe);
  EXPECT_EQ(noExe.error().text(), "cannot find executable path");

  // A file where the launcher's folder must go.
  test::writeFile(at("b/.vylauncher"), "x");
  // The name .vylauncher is a leftover even as a file, so b still counts as empty and is picked;
  // the failure comes later, when the marker is written beneath it. The message gains the folder's
  // name while the system error code is kept.
  const auto unmarkable = planInstall(launcherAt("b/vylauncher"));
  ASSERT_FALSE(unmarkable);
  EXPECT_EQ(unmarkable.error().sysErrno(), ENOTDIR);
  EXPECT_TRUE(unmarkable.error().text().starts_with("could not prepare the game folder " + at("b") + ": "))
      << unmarkable.error().text();
}

}  // namespace
}  // namespace vy::core
