#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "tests/support/engine_realm.h"
#include "tests/support/file_record.h"

namespace vy::core {
namespace {

using enginetest::Realm;
using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

// Repair needs no install marker and leaves the hash cache alone.
class RepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::pair<const char*, const char*> files[] = {
        {"game.exe", "game"}, {"Data/Maps/World.map", "world"}, {"Config.INI", "[video]\nwidth=1\n"}};
    for (const auto& [path, bytes] : files) {
      release.Files.push_back(test::fileRecord(path, bytes));
      realm.serveFile(path, test::ok(bytes));
    }
  }

  Release release;
  Realm realm;
};

TEST_F(RepairTest, FindsTheFileInAnyLetterCaseOrSlashDirection) {
  struct Case {
    const char* asked;
    const char* local;  // where the repaired file is stored
    std::string bytes;
  };
  const Case cases[] = {
      {"Data/Maps/World.map", "Data/Maps/World.map", "world"},
      {"data/maps/world.MAP", "Data/Maps/World.map", "world"},
      {"Data\\Maps\\World.map", "Data/Maps/World.map", "world"},
      // The settings defaults are stored in the launcher's folder and measured there; the
      // player's own file stays as it is.
      {"config.ini", ".vylauncher/defaults/config.ini", "[video]\nwidth=1\n"},
  };
  writeFile(realm.root / "config.ini", "[video]\nwidth=1920\n");
  auto engine = realm.engine();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked);
    writeFile(realm.root / c.local, "damaged");
    Status s = engine->Repair(release, c.asked);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(readFile(realm.root / c.local), c.bytes);
  }
  EXPECT_EQ(readFile(realm.root / "config.ini"), "[video]\nwidth=1920\n");
  EXPECT_FALSE(fs::exists(realm.root / ".vylauncher/hashes.json"));
}

TEST_F(RepairTest, APathOutsideTheReleaseIsNamedAsGiven) {
  auto engine = realm.engine();
  Status s = engine->Repair(release, "Data/Maps/Other.map");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "Data/Maps/Other.map is not in the release");
  EXPECT_TRUE(realm.server.requests().empty());
}

TEST_F(RepairTest, AFailedInstallIsReturned) {
  realm.serveFile("game.exe", test::status(404));
  auto engine = realm.engine();
  writeFile(realm.root / "game.exe", "damaged");
  Status s = engine->Repair(release, "GAME.EXE");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "download game.exe: HTTP 404");
  EXPECT_EQ(readFile(realm.root / "game.exe"), "damaged");
}

}  // namespace
}  // namespace vy::core
