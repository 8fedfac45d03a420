#include "launcher/core/safety/root_policy.h"

#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

TEST(SamePath, CleansAndFoldsCase) {
  struct Case {
    std::string a, b;
    bool want;
  } cases[] = {
      {"/home/u/Downloads", "/home/u/downloads/", true},
      {"/home/u/./Downloads", "/home/u/x/../Downloads", true},
      {"/HOME//U", "/home/u", true},
      {"/home/ü", "/home/Ü", true},
      {"/home/u/Downloads", "/home/u/Downloads/game", false},
      {"/home/u", "home/u", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(samePath(c.a, c.b), c.want);
  }
}

TEST(RootPolicy, ProtectsTheListedFoldersThemselvesAndTheRoot) {
  const RootPolicy policy{"BrimwalVy", {"/home/u/Downloads", "", "/tmp"}, {}};
  struct Case {
    std::string folder;
    bool want;
  } cases[] = {
      {"/", true},
      {"//", true},
      {"/home/u/downloads", true},
      {"/home/u/Downloads/", true},
      {"/tmp", true},
      {"/home/u/Downloads/game", false},  // inside a protected folder is fine
      {"/home/u", false},
      {"/srv/games", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(policy.isProtected(c.folder), c.want);
  }
}

// On macOS /tmp and $TMPDIR are links into /private, and the launcher's own folder arrives
// resolved: a protected folder stays protected whichever side of a link names it.
TEST(RootPolicy, ProtectsAFolderReachedThroughALink) {
  test::TempDir dir;
  std::filesystem::create_directories(dir.path() / "private/tmp");
  std::filesystem::create_directory_symlink(dir.path() / "private/tmp", dir.path() / "tmp");
  std::filesystem::create_directory_symlink(dir.path() / "tmp", dir.path() / "tmp2");
  const std::string real = dir / "private/tmp", link = dir / "tmp", chain = dir / "tmp2";
  struct Case {
    const char* name;
    std::string listed, folder;
    bool want;
  };
  const Case cases[] = {
      {"the resolved folder of a listed link", link, real, true},
      {"a link to a listed folder", real, link, true},
      {"through two links", link, chain, true},
      {"a link to the root", "/nowhere", dir / "root-link", true},
      {"a folder inside the resolved one", link, real + "/game", false},
      {"a listed link that leads nowhere", dir / "dangling", real, false},
  };
  std::filesystem::create_directory_symlink("/", dir.path() / "root-link");
  std::filesystem::create_directories(real + "/game");
  std::filesystem::create_directory_symlink(dir.path() / "missing", dir.path() / "dangling");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RootPolicy policy{"BrimwalVy", {c.listed}, {}};
    EXPECT_EQ(policy.isProtected(c.folder), c.want);
  }
}

TEST(RootPolicy, PicksTheCandidateOrItsSubfolder) {
  struct Case {
    std::string name;
    std::string candidate;
    std::map<std::string, FolderVerdict> verdicts;  // missing: FolderOccupied
    std::string want;                               // empty: ErrNoSafeRoot
  } cases[] = {
      {"empty candidate", "/srv/g/", {{"/srv/g", FolderEmpty}}, "/srv/g"},
      {"game candidate", "/srv/g", {{"/srv/g", FolderGame}}, "/srv/g"},
      {"absent candidate: its subfolder",
       "/srv/g",
       {{"/srv/g", FolderAbsent}, {"/srv/g/BrimwalVy", FolderAbsent}},
       "/srv/g/BrimwalVy"},
      {"occupied candidate, empty subfolder", "/srv/g", {{"/srv/g/BrimwalVy", FolderEmpty}}, "/srv/g/BrimwalVy"},
      {"occupied candidate, game subfolder", "/srv/g", {{"/srv/g/BrimwalVy", FolderGame}}, "/srv/g/BrimwalVy"},
      {"protected candidate is never used, even when empty",
       "/home/u/Downloads",
       {{"/home/u/Downloads", FolderEmpty}, {"/home/u/Downloads/BrimwalVy", FolderAbsent}},
       "/home/u/Downloads/BrimwalVy"},
      {"the file-system root is never used itself",
       "/",
       {{"/", FolderEmpty}, {"/BrimwalVy", FolderAbsent}},
       "/BrimwalVy"},
      {"both occupied", "/srv/g", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> inspected;
    const RootPolicy policy{"BrimwalVy", {"/home/u/Downloads"}, [&](const std::string& folder) {
                              inspected.push_back(folder);
                              const auto it = c.verdicts.find(folder);
                              return it == c.verdicts.end() ? FolderOccupied : it->second;
                            }};
    const auto got = policy.Pick(c.candidate);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(is(got.error(), ErrNoSafeRoot));
    } else {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    }
    if (policy.isProtected(c.candidate)) {
      for (const std::string& f : inspected) EXPECT_NE(f, c.candidate) << "a protected candidate was inspected";
    }
  }
}

TEST(RootPolicy, NoSafeRootNamesBothFolders) {
  const RootPolicy policy{"BrimwalVy", {}, [](const std::string&) { return FolderOccupied; }};
  const auto got = policy.Pick("/srv/./g");
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrNoSafeRoot));
  EXPECT_EQ(got.error().text(),
            "no safe folder to install the game in: /srv/g holds other files and so does /srv/g/BrimwalVy; put the "
            "launcher in an empty folder of its own");
}

}  // namespace
}  // namespace vy::core
