/*
 * Checks ozdTwin as a pure function and RemoveSuperseded on a real game folder. The fixture marks
 * that folder as an install first, since nothing is deleted without the marker. The tests then
 * plant files, describe the new and sometimes the previous release, and compare the reported paths
 * with what is left on disk. They cover which files qualify, the limit on unshipped files, odd
 * names, failed deletions and symbolic links.
 */
#include "launcher/core/safety/superseded_files.h"

#include <filesystem>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/release_fixture.h"
#include "tests/support/unprivileged.h"

namespace vy::core {
namespace {

using test::kChannel;
using test::kProduct;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;
namespace fs = std::filesystem;

// The extension starts at the last dot, provided that dot comes after the last slash:
// "dir.ozj/file" has none, while ".ozj" is all extension and becomes ".jpg.ozd".
TEST(OzdTwin, ReplacesTheTextureExtension) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"Textures/A.OZJ", "textures/a.jpg.ozd"},
      {"textures/a.ozt", "textures/a.tga.ozd"},
      {"a.ozj", "a.jpg.ozd"},
      {".ozj", ".jpg.ozd"},
      {"textures/a.ozd", ""},
      {"textures/a.jpg", ""},
      {"dir.ozj/file", ""},
      {"noext", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(ozdTwin(c.path), c.want);
  }
}

class RemoveSupersededTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(MarkInstall(root(), kProduct, kChannel)); }
  // The game folder lies one level below the temporary one, which leaves room beside it for files
  // that must survive.
  std::string root() const { return dir_ / "game"; }
  fs::path at(std::string_view rel) const { return fs::path(root()) / rel; }
  void put(std::string_view rel, std::string_view content = "x") const { test::writeFile(at(rel), content); }
  // Puts the file on disk and returns a matching release entry, so the sizes agree. test::fileOf
  // alone gives an entry whose file is not on disk.
  File installed(std::string rel, std::string_view content) const {
    put(rel, content);
    return test::fileOf(std::move(rel), content);
  }
  // Without a previous release, each candidate counts toward the limit.
  Removal remove(const Release& next, const std::optional<Release>& previous = std::nullopt) const {
    return RemoveSuperseded(root(), kProduct, kChannel, next, previous);
  }

  test::TempDir dir_;
};

TEST_F(RemoveSupersededTest, DeletesReplacedAndStrayTexturesInReleaseFolders) {
  const Release next = test::releaseOf({installed("game.exe", "g"), installed("textures/a.jpg.ozd", "new image")});
  put("textures/a.ozj");      // replaced, and the replacement is in place
  put("textures/a.ozt");      // the release ships no a.tga.ozd
  put("textures/b.ozd");      // an .ozd the release does not list
  put("textures/c.jpg");      // not a texture format of the game
  put("textures/sub/d.ozd");  // subfolders are not searched
  put("stray.ozd");           // top of the root: no release folder
  put("misc/e.ozd");          // a folder without release files
  put(".vylauncher/f.ozd");
  const Removal r = remove(next);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(r.Removed, ElementsAre("textures/a.ozj", "textures/b.ozd"));
  EXPECT_FALSE(fs::exists(at("textures/a.ozj")));
  EXPECT_FALSE(fs::exists(at("textures/b.ozd")));
  for (const char* kept : {"textures/a.jpg.ozd", "textures/a.ozt", "textures/c.jpg", "textures/sub/d.ozd", "stray.ozd",
                           "misc/e.ozd", ".vylauncher/f.ozd"}) {
    EXPECT_TRUE(fs::exists(at(kept))) << kept;
  }
}

TEST_F(RemoveSupersededTest, TheReplacementMustBeInPlaceAtItsSize) {
  const File twin = test::fileOf("textures/a.jpg.ozd", "new image");
  const Release next = test::releaseOf({installed("game.exe", "g"), twin});
  put("textures/a.ozj");
  // Nothing on disk can stand in for a.ozj yet, so it has to stay.
  EXPECT_THAT(remove(next).Removed, IsEmpty());  // missing
  // 4 bytes where the release lists 9, as a half-written replacement would have.
  put("textures/a.jpg.ozd", "half");
  EXPECT_THAT(remove(next).Removed, IsEmpty());  // other size
  put("textures/a.jpg.ozd", "new IMAGE");        // same size: the content is not hashed
  EXPECT_THAT(remove(next).Removed, ElementsAre("textures/a.ozj"));
}

TEST_F(RemoveSupersededTest, MatchingIgnoresCaseAndReportsTheNameOnDisk) {
  const Release next = test::releaseOf({installed("game.exe", "g"), installed("textures/a.jpg.ozd", "img")});
  put("textures/A.OZJ");
  put("textures/B.OZD");
  // Lookups use lower-cased paths, but the reported path keeps the name from the folder listing.
  const Removal r = remove(next);
  EXPECT_THAT(r.Removed, ElementsAre("textures/A.OZJ", "textures/B.OZD"));
}

TEST_F(RemoveSupersededTest, TheFolderIsWrittenAsTheLastReleaseEntryNamesIt) {
  fs::create_directories(at("Tex"));
  // Both entries share the folder key "tex", and the later one overwrites the earlier, so "Tex" is
  // searched. On a case-sensitive file system "TEX" would not be found.
  const Release next =
      test::releaseOf({installed("game.exe", "g"), test::fileOf("TEX\\x.bmd", "x"), installed("Tex/./y.bmd", "y")});
  put("Tex/old.ozd");
  EXPECT_THAT(remove(next).Removed, ElementsAre("Tex/old.ozd"));
}

TEST_F(RemoveSupersededTest, AtMostTwentyNotShippedBefore) {
  const File game = installed("game.exe", "g");
  const File keep = installed("textures/keep.bmd", "k");
  const Release next = test::releaseOf({game, keep});
  std::vector<File> before{game, keep};
  // new00 to new20 are 21 files, one more than the limit.
  for (int i = 0; i < 21; ++i) put(fmt::format("textures/new{:02}.ozd", i));
  // These five are absent from next, which makes them candidates, but the previous release lists
  // them, so they do not count toward the limit.
  for (int i = 0; i < 5; ++i) before.push_back(installed(fmt::format("textures/old{}.ozd", i), "o"));

  // 21 candidates the previous release did not ship: nothing is deleted.
  const Removal refused = remove(next, test::releaseOf(before));
  ASSERT_TRUE(refused.Err);
  EXPECT_TRUE(is(*refused.Err, ErrTooManyForeign));
  EXPECT_EQ(refused.Err->text(),
            "too many files that are not part of the game in its folder to move or delete them automatically: 21 "
            "replaced texture files the last release did not ship (at most 20 are deleted)");
  EXPECT_THAT(refused.Removed, IsEmpty());
  EXPECT_TRUE(fs::exists(at("textures/new00.ozd")));
  // The limit is checked before the first deletion, so even files that the previous release
  // shipped stay.
  EXPECT_TRUE(fs::exists(at("textures/old0.ozd")));

  // 20 of them plus any number that it did ship: all go.
  fs::remove(at("textures/new20.ozd"));
  const Removal done = remove(next, test::releaseOf(before));
  EXPECT_FALSE(done.Err);
  // The 20 remaining new files are exactly at the limit and still allowed; the 5 old ones come on
  // top.
  EXPECT_EQ(done.Removed.size(), 25u);
  EXPECT_FALSE(fs::exists(at("textures/old4.ozd")));
  EXPECT_TRUE(fs::exists(at("textures/keep.bmd")));
}

TEST_F(RemoveSupersededTest, WithoutPreviousReleaseEveryCandidateCounts) {
  const File game = installed("game.exe", "g");
  const File keep = installed("textures/keep.bmd", "k");
  for (int i = 0; i < 21; ++i) put(fmt::format("textures/{:02}.ozd", i));
  // With no previous release the set of shipped paths is empty, so all 21 candidates count and
  // exceed 20.
  const Removal r = remove(test::releaseOf({game, keep}));
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(is(*r.Err, ErrTooManyForeign));
  EXPECT_TRUE(fs::exists(at("textures/00.ozd")));
}

TEST_F(RemoveSupersededTest, DeletesOnlyTheListedEntryWhateverItsName) {
  // Names that read as paths once backslashes become slashes: only these entries go.
  const Release next = test::releaseOf(
      {installed("game.exe", "g"), installed("textures/keep.bmd", "k"), installed("textures/a/b.ozd", "shipped")});
  // A backslash is an ordinary character in a POSIX file name, so this is one entry directly
  // inside textures, not b.ozd in the folder a.
  put("textures/a\\b.ozd");
  // Read as a path, this name would climb out of textures and out of the game folder, and reach
  // the victim.ozd planted beside it.
  put("textures/..\\..\\victim.ozd");
  test::writeFile(dir_ / "victim.ozd", "beside the game");
  const Removal r = remove(next);
  EXPECT_FALSE(r.Err);
  EXPECT_THAT(r.Removed, UnorderedElementsAreArray({"textures/a\\b.ozd", "textures/..\\..\\victim.ozd"}));
  EXPECT_TRUE(fs::exists(at("textures/a/b.ozd")));
  EXPECT_TRUE(fs::exists(dir_ / "victim.ozd"));
  EXPECT_FALSE(fs::exists(at("textures/a\\b.ozd")));
}

TEST_F(RemoveSupersededTest, FailedDeletionsAreJoined) {
  const Release next = test::releaseOf({installed("game.exe", "g"), installed("textures/keep.bmd", "k")});
  put("textures/a.ozd");
  put("textures/b.ozd");
  // Opens the parent folder so that the unprivileged user can reach the game folder inside it.
  fs::permissions(dir_.path(), fs::perms::all);
  // Deleting an entry takes write permission on its folder. Others keep read and search
  // permission, so both files are still found as candidates and only their removal fails.
  fs::permissions(at("textures"), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  const std::string got = test::asUnprivileged([&] {
    const Removal r = remove(next);
    return fmt::format("{}|{}", r.Removed.size(), r.Err ? r.Err->text() : "no error");
  });
  // Both paths appear, one per line, which shows that the first failure does not stop the second
  // attempt.
  EXPECT_EQ(got, "0|remove " + at("textures/a.ozd").string() + ": Permission denied\nremove " +
                     at("textures/b.ozd").string() + ": Permission denied");
}

// A release folder reached through a symbolic link below the root is not searched: its
// files outside the game stay and count toward nothing, the other folders are still
// cleaned, and the warning names the link.
TEST_F(RemoveSupersededTest, NeverLooksThroughALinkBelowTheRoot) {
  struct Case {
    const char* name;
    const char* link;    // below the root
    const char* target;  // below the outside folder
    const char* folder;  // the release folder behind the link
  };
  const Case cases[] = {
      {"the release folder itself", "textures", "few", "textures"},
      {"a folder in the middle", "data", "", "data/few"},
      {"more stray files behind it than the limit", "textures", "many", "textures"},
  };
  test::TempDir outside;
  // What each folder would find: a replaced .ozj beside its twin and a stray .ozd, or more
  // stray .ozd files than the limit allows.
  test::writeFile(outside / "few/a.jpg.ozd", "img");
  // Together with a.jpg.ozd above, this would qualify for deletion if the folder were searched.
  test::writeFile(outside / "few/a.ozj", "old");
  test::writeFile(outside / "few/stray.ozd", "x");
  for (int i = 0; i < 21; ++i) test::writeFile(outside / fmt::format("many/s{:02}.ozd", i), "x");
  const auto before = test::treeOf(outside.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty target in the second case makes "data" point at the outside folder itself, so
    // "data/few" crosses the link on its way to few.
    fs::create_directory_symlink(outside.path() / c.target, at(c.link));
    // Planted again in each round, because the round before deleted it.
    put("maps/stray.ozd");
    const Release next =
        test::releaseOf({installed("game.exe", "g"), test::fileOf(std::string(c.folder) + "/a.jpg.ozd", "img"),
                         installed("maps/m.bmd", "m")});
    const Removal r = remove(next);
    // In the third case the 21 files behind the link would exceed the limit and block this
    // deletion too, so its success shows they were not counted.
    EXPECT_THAT(r.Removed, ElementsAre("maps/stray.ozd"));
    ASSERT_TRUE(r.Err);
    EXPECT_EQ(r.Err->text(), "list " + at(c.folder).string() + ": " + at(c.link).string() + " is a symbolic link");
    // Compares the whole outside tree, so the loss of any file behind the link would show.
    EXPECT_EQ(test::treeOf(outside.path()), before);
    fs::remove(at(c.link));
  }
}

TEST_F(RemoveSupersededTest, NothingWithoutTheMarker) {
  const Release next = test::releaseOf({installed("game.exe", "g"), installed("textures/keep.bmd", "k")});
  put("textures/a.ozd");
  // Takes away the marker that SetUp wrote. The install check comes before any folder is searched,
  // so a.ozd, otherwise a candidate, stays.
  fs::remove(at(".vylauncher/install.json"));
  const Removal r = remove(next);
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(is(*r.Err, ErrNotInstall));
  EXPECT_TRUE(fs::exists(at("textures/a.ozd")));
}

}  // namespace
}  // namespace vy::core
