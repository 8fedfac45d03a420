/*
 * Checks the folder verdicts against real folders under a temporary directory. InspectTest
 * supplies the parts: put and installWithoutMarker fill the folder, inspector builds the object
 * under test, and Inspect's answer is compared with the expected verdict. Several tests inspect
 * one folder repeatedly while adding to it, so the order of their statements matters. The tests of
 * saved releases start from a good install without a marker and then change the stored copy,
 * because a marker would decide the verdict before the release mattered.
 */
#include "launcher/core/safety/inspector.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "launcher/core/release/json_bounded.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/json_shapes.h"
#include "tests/support/release_fixture.h"
#include "tests/support/unprivileged.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using test::kChannel;
using test::kProduct;

TEST(IsLeftover, KnowsTheLauncherAndTheSystemsClutter) {
  // Mixed case here and in the table shows that both sides are folded: BrimwalLauncher in this
  // list has to match brimwallauncher on disk.
  const std::vector<std::string> launcher{"vylauncher", "BrimwalLauncher", ""};
  // The near misses pin down how names are compared: zone.identifie is one letter short and
  // vylauncher.old one suffix too long, while setup.exe:Zone.Identifier counts through its ending.
  struct Case {
    std::string name;
    bool want;
  } cases[] = {
      {"vylauncher", true},
      {"VYLAUNCHER", true},
      {"brimwallauncher", true},
      {".DS_Store", true},
      {"Thumbs.db", true},
      {".VYLAUNCHER", true},
      {"Desktop.ini", true},
      {"Zone.Identifier", true},
      {"setup.exe:Zone.Identifier", true},
      {"zone.identifie", false},
      {"vylauncher.old", false},
      {"notes.txt", false},
      {"", false},  // the empty launcher name matches nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(isLeftover(c.name, launcher), c.want);
  }
}

class InspectTest : public ::testing::Test {
 public:
  // Nothing creates this folder in advance, so a test that has written nothing yet sees it as
  // absent.
  std::string folder() const { return dir_ / "game"; }
  void put(std::string_view rel, std::string_view content = "x") const {
    test::writeFile(std::filesystem::path(folder()) / rel, content);
  }
  // The braces fill Inspector by position, so they must follow the order of its fields. A null
  // trust switches off the saved-release route and leaves the marker and the leftovers.
  Inspector inspector(const Trust* trust) const {
    return {{std::string(kProduct), std::string(kChannel)}, trust, {"vylauncher", "BrimwalLauncher"}, gameMadeNames()};
  }
  // Game files and a verified saved release of them, but no marker.
  void installWithoutMarker(std::string channel = std::string(kChannel)) const {
    // The names on disk differ from the release below in case, and in the direction of the slash:
    // Data/Maps/a.map has to be explained by data\maps\a.map.
    put("Game.bin", "game");
    put("Data/Maps/a.map", "map");
    test::saveRelease(folder(), key_,
                      test::releaseOf({test::fileOf("game.bin", "game"), test::fileOf("data\\maps\\a.map", "map")},
                                      std::move(channel)));
  }

  test::TempDir dir_;
  // Must stay declared before trust_, which is built from it; members are initialised in
  // declaration order.
  sign::KeyPair key_ = test::newKey();
  Trust trust_ = test::trustWith({key_});
};

TEST_F(InspectTest, AbsentEmptyAndOccupied) {
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderAbsent);
  std::filesystem::create_directories(folder());
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderEmpty);
  put("vylauncher");
  put(".DS_Store");
  put("Zone.Identifier");
  // A file inside the launcher's folder does not count against the game folder, because the
  // top-level entry .vylauncher is itself a leftover.
  put(".vylauncher/hashes.json");
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderEmpty);
  EXPECT_EQ(inspector(nullptr).Inspect(folder()), FolderEmpty);
  // A leading dot is not enough to be a leftover; the name has to be a known one.
  put(".hidden");
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderOccupied);
}

TEST_F(InspectTest, AFileIsOccupiedNotAbsent) {
  // The path exists but has no entries to list, so neither absent nor empty would be true.
  test::writeFile(folder(), "not a folder");
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderOccupied);
}

TEST_F(InspectTest, TheMarkerMakesAnyFolderTheGames) {
  put("letter.docx");
  ASSERT_TRUE(MarkInstall(folder(), kProduct, kChannel));
  // No trust is passed, so the marker alone outweighs letter.docx.
  EXPECT_EQ(inspector(nullptr).Inspect(folder()), FolderGame);
}

TEST_F(InspectTest, AVerifiedSavedReleaseExplainsTheFolderWithoutMarker) {
  installWithoutMarker();
  // The release lists neither of the next two files; the game-made patterns have to cover them,
  // and vylauncher passes as a leftover.
  put("Screenshots/shot1.png");
  put("error.log");
  put("vylauncher");
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderGame);

  put("letter.docx");  // neither the release's, nor game-made, nor a leftover
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderOccupied);
}

TEST_F(InspectTest, WithoutTrustNoSavedReleaseCounts) {
  installWithoutMarker();
  EXPECT_EQ(inspector(nullptr).Inspect(folder()), FolderOccupied);
  // Game-made names alone do not make a folder acceptable either.
  test::TempDir other;
  test::writeFile(other / "error.log", "x");
  EXPECT_EQ(inspector(nullptr).Inspect(other.str()), FolderOccupied);
  // Trust changes nothing here, since this folder has no saved release to verify.
  EXPECT_EQ(inspector(&trust_).Inspect(other.str()), FolderOccupied);
}

TEST_F(InspectTest, AnUnverifiableSavedReleaseIsIgnored) {
  struct Case {
    std::string name;
    std::function<void(InspectTest&)> spoil;
  } cases[] = {
      {"other channel", [](InspectTest& t) { t.installWithoutMarker("macos-arm64"); }},
      {"untrusted key",
       [](InspectTest& t) {
         t.installWithoutMarker();
         // Overwrites the good copy with one signed by a fresh key that trust_ does not hold.
         test::saveRelease(t.folder(), test::newKey(), test::releaseOf({test::fileOf("game.bin", "game")}));
       }},
      {"tampered",
       [](InspectTest& t) {
         t.installWithoutMarker();
         const std::string path = t.folder() + "/.vylauncher/release.json";
         std::string env = test::readFile(path);
         // The searched text is 11 characters long, so adding 12 reaches the second character of
         // the value. Flipping its lowest bit alters the content but keeps the length.
         env[env.find("\"release\":\"") + 12] ^= 1;
         test::writeFile(path, env);
       }},
      {"not an envelope",
       [](InspectTest& t) {
         t.installWithoutMarker();
         t.put(".vylauncher/release.json", "{");
       }},
      {"FIFO",
       [](InspectTest& t) {
         t.installWithoutMarker();
         const std::string path = t.folder() + "/.vylauncher/release.json";
         // mkfifo fails on an existing path, so the regular file has to go first.
         std::filesystem::remove(path);
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
       }},
      {"link to a good copy",
       [](InspectTest& t) {
         t.installWithoutMarker();
         const std::string path = t.folder() + "/.vylauncher/release.json";
         // The copy moves outside the game folder, so it adds no entry there and the link still
         // leads to valid content; the link itself is the reason for refusal.
         std::filesystem::rename(path, t.dir_ / "copy.json");
         std::filesystem::create_symlink(t.dir_ / "copy.json", path);
       }},
      {"good copy past the limit of 64 MiB",
       [](InspectTest& t) {
         t.installWithoutMarker();
         const std::string path = t.folder() + "/.vylauncher/release.json";
         // Trailing spaces leave the JSON valid, so the size is what spoils it: 67108864 spaces
         // plus the original text.
         test::writeFile(path, test::readFile(path) + std::string(64 << 20, ' '));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from nothing, so a FIFO or link from the previous one cannot get in the
    // way.
    std::filesystem::remove_all(folder());
    c.spoil(*this);
    // Opening a FIFO that has no writer can block for good, hence the time limit around the call.
    EXPECT_EQ(test::returnsWithin(c.name, [&] { return inspector(&trust_).Inspect(folder()); }), FolderOccupied);
  }
}

// The saved copy is read as a fetched envelope is: unknown members are skipped, but nesting
// beyond the readers' bound makes it unreadable.
TEST_F(InspectTest, ASavedReleaseNestedBeyondTheBoundIsIgnored) {
  const std::string path = folder() + "/.vylauncher/release.json";
  auto padSavedRelease = [&](std::size_t depth) {
    installWithoutMarker();
    const std::string env = test::readFile(path);
    // Dropping the envelope's opening brace lets the pad member go in front of the others. The
    // enclosing object adds one level, so kMaxJsonDepth - 1 arrays just reach the bound and
    // kMaxJsonDepth arrays pass it. Each call saves a fresh envelope first, so the padding does
    // not add up.
    test::writeFile(path, R"({"pad":)" + test::nestedArrays(depth) + "," + env.substr(1));
  };
  padSavedRelease(jsonf::kMaxJsonDepth - 1);
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderGame);
  padSavedRelease(jsonf::kMaxJsonDepth);
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderOccupied);
}

TEST_F(InspectTest, AChannelInOtherCaseStillVerifies) {
  installWithoutMarker("LINUX-X86_64");
  EXPECT_EQ(inspector(&trust_).Inspect(folder()), FolderGame);
}

TEST_F(InspectTest, AnUnlistableFolderIsOccupied) {
  namespace fs = std::filesystem;
  std::filesystem::create_directories(folder());
  // Mode 0701: another user may pass through to the game folder but not list this one.
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec);
  fs::permissions(folder(), fs::perms::owner_all | fs::perms::others_exec);  // others may enter, not list
  const std::string verdict =
      test::asUnprivileged([this] { return std::to_string(inspector(&trust_).Inspect(folder())); });
  EXPECT_EQ(verdict, std::to_string(FolderOccupied));
  // Behind a folder that cannot even be entered, the folder is not known to be absent.
  fs::permissions(dir_.path(), fs::perms::owner_all);
  // Looking up the folder now fails for lack of permission, which is a different answer from not
  // found.
  const std::string hidden =
      test::asUnprivileged([this] { return std::to_string(inspector(&trust_).Inspect(folder())); });
  EXPECT_EQ(hidden, std::to_string(FolderOccupied));
}

}  // namespace
}  // namespace vy::core
