#include "launcher/core/safety/dropped_files.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/fake_environment.h"
#include "tests/support/release_fixture.h"
#include "tests/support/unprivileged.h"

namespace vy::core {
namespace {

using test::kChannel;
using test::kProduct;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

class RemoveDroppedTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MarkInstall(root(), kProduct, kChannel)); }
  std::string root() const { return dir_ / "game"; }
  fs::path at(std::string_view rel) const { return fs::path(root()) / rel; }
  // The file on disk and its entry.
  File installed(std::string rel, std::string_view content) const {
    test::writeFile(at(rel), content);
    return test::fileOf(std::move(rel), content);
  }
  Removal remove(const Release& previous, const Release& next) {
    return RemoveDropped(root(), kProduct, kChannel, previous, next, env_);
  }

  test::TempDir dir_;
  test::FakeEnvironment env_;
};

TEST_F(RemoveDroppedTest, DeletesUnchangedDroppedFilesAndTheirEmptyFolders) {
  const File game = installed("game.exe", "g");
  const Release previous = test::releaseOf(
      {game, installed("Data/Old/Deep/a.bmd", "a"), installed("Data/keep.bmd", "k"), installed("b.bmd", "b")});
  const Release next = test::releaseOf({game, test::fileOf("Data/keep.bmd", "k")});
  const Removal r = remove(previous, next);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(r.Removed, ElementsAre("Data/Old/Deep/a.bmd", "b.bmd"));
  EXPECT_FALSE(fs::exists(at("Data/Old")));
  EXPECT_TRUE(fs::exists(at("Data/keep.bmd")));
  EXPECT_TRUE(fs::exists(at("game.exe")));
  EXPECT_TRUE(fs::is_directory(root()));
}

TEST_F(RemoveDroppedTest, TheRootIsNeverRemoved) {
  fs::remove_all(at(".vylauncher"));
  ASSERT_TRUE(MarkInstall(root(), kProduct, kChannel));
  const Release previous = test::releaseOf({installed("only.bin", "o")});
  // A next release that drops everything; the marker keeps the root non-empty, so empty it
  // by hand after the check to see removeEmptyParents stop at the root anyway.
  const Removal r = remove(previous, test::releaseOf({test::fileOf("other.bin", "x")}));
  EXPECT_THAT(r.Removed, ElementsAre("only.bin"));
  fs::remove_all(at(".vylauncher"));
  removeEmptyParents(root(), root());
  EXPECT_TRUE(fs::is_directory(root()));
  fs::create_directories(at("x/y"));
  removeEmptyParents(root(), root() + "/x/y");
  EXPECT_FALSE(fs::exists(at("x")));
  EXPECT_TRUE(fs::is_directory(root()));
  // A folder outside the root is left alone.
  fs::create_directories(dir_ / "beside");
  removeEmptyParents(root(), dir_ / "beside");
  EXPECT_TRUE(fs::exists(dir_ / "beside"));
  // So is a sibling whose name merely begins with the root's.
  fs::create_directories(root() + "2/z");
  removeEmptyParents(root(), root() + "2/z");
  EXPECT_TRUE(fs::exists(root() + "2/z"));
}

TEST_F(RemoveDroppedTest, KeepsWhatIsNotExactlyAsShipped) {
  const File game = installed("game.exe", "g");
  const File edited = test::fileOf("maps/edited.map", "shipped");
  test::writeFile(at("maps/edited.map"), "player's own");  // other size and digest
  const File sameSize = test::fileOf("maps/same.map", "aaaa");
  test::writeFile(at("maps/same.map"), "bbbb");  // same size, other digest
  const File missing = test::fileOf("maps/missing.map", "m");
  fs::create_directories(at("maps/dir.map"));  // a folder where the file was
  const File dir = test::fileOf("maps/dir.map", "d");
  const Removal r = remove(test::releaseOf({game, edited, sameSize, missing, dir}), test::releaseOf({game}));
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(r.Removed, IsEmpty());
  EXPECT_EQ(test::readFile(at("maps/edited.map")), "player's own");
  EXPECT_TRUE(fs::exists(at("maps/same.map")));
  EXPECT_TRUE(fs::is_directory(at("maps/dir.map")));
}

// An update killed right after it deleted a dropped file, before it removed the folders that
// became empty: the next update finds the file gone and removes the empty folders then.
TEST_F(RemoveDroppedTest, FoldersLeftEmptyByAnInterruptedRemovalGoNext) {
  const File game = installed("game.exe", "g");
  fs::create_directories(at("Data/Old/Deep"));
  const File gone = test::fileOf("Data/Old/Deep/a.bmd", "a");
  const File shared = test::fileOf("maps/b.map", "b");  // its folder holds the player's file
  test::writeFile(at("maps/mine.map"), "player's own");
  const File never = test::fileOf("nowhere/c.bin", "c");  // neither file nor folder exists
  const Removal r = remove(test::releaseOf({game, gone, shared, never}), test::releaseOf({game}));
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(r.Removed, IsEmpty());
  EXPECT_FALSE(fs::exists(at("Data")));
  EXPECT_EQ(test::readFile(at("maps/mine.map")), "player's own");
  EXPECT_TRUE(fs::exists(at("game.exe")));
}

TEST_F(RemoveDroppedTest, APathStillListedInOtherCaseOrSlashesIsKept) {
  const File game = installed("game.exe", "g");
  const File old = installed("Data/A.BMD", "a");
  File asWritten = old;
  asWritten.Path = "Data\\A.BMD";
  const Removal r =
      remove(test::releaseOf({game, asWritten}), test::releaseOf({game, test::fileOf("data/a.bmd", "a")}));
  EXPECT_THAT(r.Removed, IsEmpty());
  EXPECT_TRUE(fs::exists(at("Data/A.BMD")));
}

// On macOS both normal forms of a name open one file: the previous release's decomposed path
// is the file the next release lists composed, and deleting it would delete that file.
TEST_F(RemoveDroppedTest, APathStillListedInAnotherNormalFormIsKept) {
  const File game = installed("game.exe", "g");
  const File old = installed("maps/cafe\u0301.map", "m");
  const Removal r =
      remove(test::releaseOf({game, old}), test::releaseOf({game, test::fileOf("Maps/Caf\u00E9.map", "m")}));
  EXPECT_THAT(r.Removed, IsEmpty());
  EXPECT_TRUE(fs::exists(at("maps/cafe\u0301.map")));
}

TEST_F(RemoveDroppedTest, ThePlayersConfigIniIsNeverDeleted) {
  const File game = installed("game.exe", "g");
  for (const std::string entry : {"config.ini", "Config.INI", "./config.ini"}) {
    SCOPED_TRACE(entry);
    File cfg = installed("config.ini", "[a]\n");  // the player's file, identical to the shipped one
    cfg.Path = entry;
    const Removal r = remove(test::releaseOf({game, cfg}), test::releaseOf({game}));
    EXPECT_THAT(r.Removed, IsEmpty());
    EXPECT_TRUE(fs::exists(at("config.ini")));
  }
}

// A release that drops the launcher's own file while that launcher runs: it stays, exactly as
// it was, and a note says why; the other dropped files still go. The same file is deleted
// when another program is the one running.
TEST_F(RemoveDroppedTest, TheRunningExecutableIsNeverDeleted) {
  struct Case {
    const char* name;
    std::string onDisk;   // the launcher's file below the root
    std::string written;  // as the previous release writes it
  };
  const Case cases[] = {
      {"the launcher copy's name", "BrimwalLauncher", "BrimwalLauncher"},
      {"in a subfolder, with a backslash", "bin/vylauncher", "bin\\vylauncher"},
  };
  const File game = installed("game.exe", "g");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    File launcher = installed(c.onDisk, "launcher bytes");
    fs::permissions(at(c.onDisk), fs::perms(0755));
    launcher.Path = c.written;
    const File old = installed("old.bin", "o");
    const Release previous = test::releaseOf({game, launcher, old});

    env_.setExecutable(fs::canonical(at(c.onDisk)));
    const Removal r = remove(previous, test::releaseOf({game}));
    EXPECT_FALSE(r.Err);
    EXPECT_THAT(r.Removed, ElementsAre("old.bin"));
    EXPECT_THAT(r.Notes, ElementsAre("kept " + cleanRel(c.written) +
                                     ": the release no longer lists it, but it is the launcher that is running"));
    EXPECT_EQ(test::readFile(at(c.onDisk)), "launcher bytes");
    EXPECT_EQ(fs::status(at(c.onDisk)).permissions(), fs::perms(0755));

    env_.setExecutable(fs::canonical(at("game.exe")));
    const Removal other = remove(previous, test::releaseOf({game}));
    EXPECT_THAT(other.Removed, ElementsAre(cleanRel(c.written)));
    EXPECT_THAT(other.Notes, IsEmpty());
    EXPECT_FALSE(fs::exists(at(c.onDisk)));
  }
}

TEST_F(RemoveDroppedTest, UnsafePathsOfThePreviousReleaseAreSkipped) {
  const File game = installed("game.exe", "g");
  test::writeFile(dir_ / "outside.bin", "o");
  File outside = test::fileOf("../outside.bin", "o");
  const Removal r = remove(test::releaseOf({game, outside}), test::releaseOf({game}));
  EXPECT_THAT(r.Removed, IsEmpty());
  EXPECT_TRUE(fs::exists(dir_ / "outside.bin"));
}

// A path with a NUL reaches the file system cut short at it: "game.exe\0.bak" would be
// measured and deleted as "game.exe", which the next release still lists.
TEST_F(RemoveDroppedTest, APathWithANulNeverReachesTheFileItsPrefixNames) {
  const File game = installed("game.exe", "g");
  const File cut = test::fileOf(std::string("game.exe\0.bak", 13), "g");
  const Removal r = remove(test::releaseOf({game, cut}), test::releaseOf({game}));
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(r.Removed, IsEmpty());
  EXPECT_EQ(test::readFile(at("game.exe")), "g");
}

TEST_F(RemoveDroppedTest, FailedDeletionsAreJoinedAndTheRestGoesOn) {
  const File game = installed("game.exe", "g");
  const File a = installed("a/locked.bin", "1");
  const File b = installed("b/locked.bin", "2");
  const File c = installed("c/free.bin", "3");
  // Folders "a" and "b" cannot be written, so their files cannot be deleted; "c" can.
  fs::permissions(dir_.path(), fs::perms::all);
  fs::permissions(at("a"),
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(at("b"),
                  fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  fs::permissions(at("c"), fs::perms::all);
  const std::string got = test::asUnprivileged([&] {
    const Removal r = remove(test::releaseOf({game, a, b, c}), test::releaseOf({game}));
    std::string out;
    for (const std::string& p : r.Removed) out += p + "|";
    out += "\n" + (r.Err ? r.Err->text() : std::string("no error"));
    return out;
  });
  EXPECT_EQ(got, "c/free.bin|\nremove " + at("a/locked.bin").string() + ": Permission denied\nremove " +
                     at("b/locked.bin").string() + ": Permission denied");
  EXPECT_TRUE(fs::exists(at("a/locked.bin")));
  EXPECT_TRUE(fs::exists(at("b/locked.bin")));
  EXPECT_FALSE(fs::exists(at("c/free.bin")));
}

// A dropped file reached through a symbolic link below the root lies outside the game: it
// stays, the other files still go, and the warning names the link.
TEST_F(RemoveDroppedTest, NeverDeletesThroughALinkBelowTheRoot) {
  struct Case {
    const char* name;
    const char* link;     // below the root, to the outside folder
    const char* dropped;  // the previous release's path, unchanged outside
  };
  const Case cases[] = {
      {"the file's own folder", "textures", "textures/old.ozd"},
      {"a folder in the middle", "data", "data/textures/old.ozd"},
  };
  test::TempDir outside;
  test::writeFile(outside / "old.ozd", "o");
  test::writeFile(outside / "textures/old.ozd", "o");
  const auto before = test::treeOf(outside.path());
  const File game = installed("game.exe", "g");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directory_symlink(outside.path(), at(c.link));
    const File other = installed("other/gone.bin", "x");
    const Release previous = test::releaseOf({game, test::fileOf(c.dropped, "o"), other});
    const Removal r = remove(previous, test::releaseOf({game}));
    EXPECT_THAT(r.Removed, ElementsAre("other/gone.bin"));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->text(), "remove " + at(c.dropped).string() + ": " + at(c.link).string() + " is a symbolic link");
    EXPECT_EQ(test::treeOf(outside.path()), before);
    EXPECT_TRUE(fs::is_symlink(at(c.link)));
    fs::remove(at(c.link));
  }
}

// The link itself is the dropped file: it is deleted, never what it points to.
TEST_F(RemoveDroppedTest, ALinkAsTheDroppedFileIsDeletedNotItsTarget) {
  test::TempDir outside;
  test::writeFile(outside / "a.map", "shipped");
  fs::create_directories(at("maps"));
  fs::create_symlink(outside / "a.map", at("maps/a.map"));
  const File game = installed("game.exe", "g");
  const Release previous = test::releaseOf({game, test::fileOf("maps/a.map", "shipped")});
  const Removal r = remove(previous, test::releaseOf({game}));
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(r.Removed, ElementsAre("maps/a.map"));
  EXPECT_FALSE(fs::exists(at("maps")));
  EXPECT_EQ(test::readFile(outside / "a.map"), "shipped");
}

TEST_F(RemoveDroppedTest, EmptyFoldersBehindALinkAreNotRemoved) {
  test::TempDir outside;
  fs::create_directories(outside / "empty/deeper");
  fs::create_directory_symlink(outside.path(), at("l"));
  removeEmptyParents(root(), root() + "/l/empty/deeper");
  EXPECT_TRUE(fs::is_directory(outside / "empty/deeper"));
  EXPECT_TRUE(fs::is_symlink(at("l")));
}

TEST_F(RemoveDroppedTest, NoPreviousReleaseOrNoMarkerDeletesNothing) {
  const File game = installed("game.exe", "g");
  const File old = installed("old.bin", "o");
  Removal r = RemoveDropped(root(), kProduct, kChannel, std::nullopt, test::releaseOf({game}), env_);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(r.Removed, IsEmpty());

  fs::remove(at(".vylauncher/install.json"));
  r = remove(test::releaseOf({game, old}), test::releaseOf({game}));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(is(*r.Err, ErrNotInstall));
  EXPECT_TRUE(fs::exists(at("old.bin")));
}

TEST_F(RemoveDroppedTest, PreviousReleaseComesFromTheVerifiedSavedCopy) {
  const auto key = test::newKey();
  const Trust trust = test::trustWith({key});
  const File game = installed("game.exe", "g");
  const File old = installed("old.bin", "o");
  EXPECT_FALSE(previousRelease(root(), &trust, kChannel));  // nothing saved yet

  test::saveRelease(root(), key, test::releaseOf({game, old}));
  EXPECT_FALSE(previousRelease(root(), nullptr, kChannel));
  EXPECT_FALSE(previousRelease(root(), &trust, "macos-arm64"));
  const auto previous = previousRelease(root(), &trust, kChannel);
  ASSERT_TRUE(previous);
  EXPECT_THAT(remove(*previous, test::releaseOf({game})).Removed, ElementsAre("old.bin"));

  // A saved copy signed by another key is no previous release: nothing is deleted.
  test::writeFile(at("old.bin"), "o");
  test::saveRelease(root(), test::newKey(), test::releaseOf({game, old}));
  const auto forged = previousRelease(root(), &trust, kChannel);
  EXPECT_FALSE(forged);
  EXPECT_THAT(RemoveDropped(root(), kProduct, kChannel, forged, test::releaseOf({game}), env_).Removed, IsEmpty());
  EXPECT_TRUE(fs::exists(at("old.bin")));
}

}  // namespace
}  // namespace vy::core
