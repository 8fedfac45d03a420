/*
 * Runs Quarantine on real files in a temporary game folder and checks what moved, what stayed and
 * how the error reads. The fixture marks the folder as an install and fixes the clock, so the name
 * of the quarantine folder is known beforehand. Some tests take their list from FindForeign, as a
 * check that the two fit together; the others write the list by hand to place a bad path, a
 * missing file or a link at a chosen position. Error texts are often compared whole, so a change
 * of wording shows up here.
 */
#include "launcher/core/safety/quarantine.h"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/safety/foreign_files.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/fake_environment.h"
#include "tests/support/release_fixture.h"

namespace vy::core {
namespace {

using test::kChannel;
using test::kProduct;
namespace fs = std::filesystem;

// A marked game folder with a fixed time. The folder is "game" inside dir_, which leaves room
// beside it for files that lie outside the root, such as the target of a "../" path.
class QuarantineTest : public ::testing::Test {
 protected:
  // Without the marker requireInstall would refuse each call. An ASSERT that fails in SetUp also
  // keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(MarkInstall(root(), kProduct, kChannel)); }
  std::string root() const { return dir_ / "game"; }
  // rel must be relative: joining an absolute path with "/" would replace the root.
  fs::path at(std::string_view rel) const { return fs::path(root()) / rel; }
  void put(std::string_view rel, std::string_view content = "x") const { test::writeFile(at(rel), content); }

  test::TempDir dir_;
  // The quarantine folder is named after this time.
  std::chrono::system_clock::time_point now_ =
      std::chrono::sys_days{std::chrono::year{2026} / 12 / 21} + std::chrono::hours{13} + std::chrono::seconds{7};
  // Declared after now_, because members are initialised in order of declaration and this one is
  // built from that value.
  test::FakeEnvironment env_{now_};
};

TEST(QuarantineStamp, IsUtcWithOneHyphen) {
  using namespace std::chrono;
  // The 999 milliseconds check that a fraction is cut off and not rounded up to second 10.
  const auto t = sys_days{year{2024} / March / 5} + hours{7} + minutes{8} + seconds{9} + milliseconds{999};
  EXPECT_EQ(quarantineStamp(t), "20240305-070809");
  // The last second of a year, where a slip in the month offset or the time zone would change
  // several fields at once.
  EXPECT_EQ(quarantineStamp(sys_days{year{2023} / December / 31} + hours{23} + minutes{59} + seconds{59}),
            "20231231-235959");
}

TEST_F(QuarantineTest, MovesEachFileToItsRelativePathInATimeStampedFolder) {
  put("Mods/Hack.DLL", "hack");
  put("x.asi", "asi");
  put("Mods/keep.txt");
  // Two files are expected: the upper-case ".DLL" counts, while "Mods/keep.txt" does not and must
  // stay behind in the same folder.
  const auto found = FindForeign(root(), kProduct, kChannel, test::releaseOf({test::fileOf("game.exe", "g")}), env_);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);

  const QuarantineResult q = Quarantine(root(), kProduct, kChannel, *found, env_);
  ASSERT_FALSE(q.Err) << q.Err->text();
  // now_ is 13 hours and 7 seconds into 21 December 2026, hence "130007" with zero minutes.
  EXPECT_EQ(q.Folder, root() + "/.vylauncher/quarantine/20261221-130007");
  EXPECT_EQ(test::readFile(q.Folder + "/Mods/Hack.DLL"), "hack");
  EXPECT_EQ(test::readFile(q.Folder + "/x.asi"), "asi");
  EXPECT_FALSE(fs::exists(at("Mods/Hack.DLL")));
  EXPECT_FALSE(fs::exists(at("x.asi")));
  EXPECT_TRUE(fs::exists(at("Mods/keep.txt")));
  EXPECT_EQ(test::fileMode(q.Folder + "/Mods"), 0755u);
  // Quarantined files are never found again.
  EXPECT_TRUE(FindForeign(root(), kProduct, kChannel, test::releaseOf({test::fileOf("game.exe", "g")}), env_)->empty());
}

TEST_F(QuarantineTest, MoreThanTwentyMovesNothing) {
  for (int i = 0; i < 25; ++i) put(fmt::format("m/{:02}.dll", i));
  auto found = FindForeign(root(), kProduct, kChannel, test::releaseOf({test::fileOf("game.exe", "g")}), env_);
  // 25 files exist but 21 are expected in the list, one above the limit. That is why the message
  // below speaks of 21 executables.
  ASSERT_EQ(found->size(), 21u);
  const QuarantineResult q = Quarantine(root(), kProduct, kChannel, *found, env_);
  ASSERT_TRUE(q.Err);
  EXPECT_TRUE(is(*q.Err, ErrTooManyForeign));
  EXPECT_EQ(q.Err->text(),
            "too many files that are not part of the game in its folder to move or delete them automatically: "
            "21 executables (at most 20 are moved)");
  EXPECT_TRUE(q.Folder.empty());
  // The count is checked before any folder is created, so even the quarantine folder must be
  // absent.
  EXPECT_FALSE(fs::exists(at(".vylauncher/quarantine")));
  EXPECT_TRUE(fs::exists(at("m/00.dll")));

  found->pop_back();  // exactly 20 are moved
  const QuarantineResult q20 = Quarantine(root(), kProduct, kChannel, *found, env_);
  EXPECT_FALSE(q20.Err);
  EXPECT_TRUE(fs::exists(q20.Folder + "/m/19.dll"));
}

TEST_F(QuarantineTest, StopsAtAnUnsafePathKeepingWhatWasMoved) {
  put("a.dll");
  put("b.dll");
  test::writeFile(dir_.path() / "outside.dll", "x");
  // The bad path stands between two good ones: "a.dll" is moved before it, and "b.dll" is not
  // tried after it.
  const QuarantineResult q = Quarantine(root(), kProduct, kChannel, {"a.dll", "../outside.dll", "b.dll"}, env_);
  ASSERT_TRUE(q.Err);
  EXPECT_EQ(q.Err->text(), "refusing to move \"../outside.dll\"");
  EXPECT_EQ(q.Folder, root() + "/.vylauncher/quarantine/" + quarantineStamp(now_));
  EXPECT_TRUE(fs::exists(q.Folder + "/a.dll"));
  EXPECT_TRUE(fs::exists(at("b.dll")));
  EXPECT_TRUE(fs::exists(dir_.path() / "outside.dll"));
}

TEST_F(QuarantineTest, AFailedMoveNamesThePath) {
  // "gone.dll" was not created. Its folder, the root, opens normally, so the failure comes from
  // the rename, after the target folder was made; hence Folder is set.
  const QuarantineResult q = Quarantine(root(), kProduct, kChannel, {"gone.dll"}, env_);
  ASSERT_TRUE(q.Err);
  EXPECT_TRUE(q.Err->text().starts_with("move gone.dll aside: rename ")) << q.Err->text();
  EXPECT_TRUE(isNotExist(*q.Err));
  EXPECT_FALSE(q.Folder.empty());
}

TEST_F(QuarantineTest, AFailedFolderCreationIsReturnedUnchanged) {
  put("Mods/a.dll");
  // A file where the quarantine folder's "Mods" would go.
  put(".vylauncher/quarantine/" + quarantineStamp(now_) + "/Mods");
  // The source folder "Mods" opens, so the error arises on the target side, where the path runs
  // through a plain file.
  const QuarantineResult q = Quarantine(root(), kProduct, kChannel, {"Mods/a.dll"}, env_);
  ASSERT_TRUE(q.Err);
  EXPECT_EQ(q.Err->sysErrno(), ENOTDIR);
  EXPECT_TRUE(fs::exists(at("Mods/a.dll")));
}

// A listed file behind a symbolic link below the root is not the game's: it stays where the
// link points, the others are moved, and the error names the link.
TEST_F(QuarantineTest, SkipsAPathThroughALinkAndMovesTheRest) {
  test::TempDir outside;
  test::writeFile(outside / "hack.dll", "outside");
  fs::create_directory_symlink(outside.path(), at("Mods"));
  put("a.dll");
  put("b/c.dll");
  // The linked path is in the middle, so "b/c.dll" shows that the run goes on after a skip.
  const QuarantineResult q = Quarantine(root(), kProduct, kChannel, {"a.dll", "Mods/hack.dll", "b/c.dll"}, env_);
  ASSERT_TRUE(q.Err);
  EXPECT_EQ(q.Err->text(), "move Mods/hack.dll aside: " + at("Mods").string() + " is a symbolic link");
  // A single error is handed back as it is, so its errno survives.
  EXPECT_EQ(q.Err->sysErrno(), ELOOP);
  EXPECT_EQ(test::readFile(outside / "hack.dll"), "outside");
  // The link is detected before the target folder is made, so no "Mods" may appear in the
  // quarantine.
  EXPECT_FALSE(fs::exists(q.Folder + "/Mods"));
  EXPECT_TRUE(fs::exists(q.Folder + "/a.dll"));
  EXPECT_TRUE(fs::exists(q.Folder + "/b/c.dll"));
  EXPECT_FALSE(fs::exists(at("b/c.dll")));
}

// Two skipped paths are joined, line by line, with the failure that ended the move.
TEST_F(QuarantineTest, SkipsAreJoinedWithTheFailureThatStopped) {
  test::TempDir outside;
  test::writeFile(outside / "x.dll", "outside");
  fs::create_directory_symlink(outside.path(), at("l1"));
  fs::create_directory_symlink(outside.path(), at("l2"));
  // The two links are skipped and collected, then the unclean path stops the run; its error is
  // therefore the last line of the text.
  const QuarantineResult q = Quarantine(root(), kProduct, kChannel, {"l1/x.dll", "l2/x.dll", "../y.dll"}, env_);
  ASSERT_TRUE(q.Err);
  EXPECT_EQ(q.Err->text(), "move l1/x.dll aside: " + at("l1").string() + " is a symbolic link\n" +
                               "move l2/x.dll aside: " + at("l2").string() + " is a symbolic link\n" +
                               "refusing to move \"../y.dll\"");
  EXPECT_EQ(test::readFile(outside / "x.dll"), "outside");
}

// A quarantine folder that is a symbolic link would carry the files out of the game folder.
TEST_F(QuarantineTest, MovesNothingIntoALinkedQuarantineFolder) {
  test::TempDir outside;
  // Relies on SetUp having created ".vylauncher" along with the marker, as a link cannot be made
  // in a missing folder.
  fs::create_directory_symlink(outside.path(), at(".vylauncher/quarantine"));
  put("a.dll");
  const QuarantineResult q = Quarantine(root(), kProduct, kChannel, {"a.dll"}, env_);
  ASSERT_TRUE(q.Err);
  // Errors about the target folder carry no "move ... aside" prefix, unlike those about a source.
  EXPECT_EQ(q.Err->text(), at(".vylauncher/quarantine").string() + " is a symbolic link");
  EXPECT_TRUE(fs::exists(at("a.dll")));
  EXPECT_TRUE(fs::is_empty(outside.path()));
}

TEST_F(QuarantineTest, RefusesAFolderWithoutMarker) {
  // A second folder is used because SetUp has already marked the usual one.
  test::TempDir other;
  test::writeFile(other / "a.dll", "x");
  const QuarantineResult q = Quarantine(other.str(), kProduct, kChannel, {"a.dll"}, env_);
  ASSERT_TRUE(q.Err);
  EXPECT_TRUE(is(*q.Err, ErrNotInstall));
  // Unlike a failure in the middle of a run, a refusal at the start names no folder.
  EXPECT_TRUE(q.Folder.empty());
  EXPECT_TRUE(fs::exists(other / "a.dll"));
}

}  // namespace
}  // namespace vy::core
