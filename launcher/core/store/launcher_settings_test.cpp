// The launcher's own settings file and the rates a player writes.
#include "launcher/core/store/launcher_settings.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;

TEST(LauncherSettings, RatesAsPlayersWriteThem) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> rate;
  };
  const Case cases[] = {
      {"2000000", 2000000},
      {"500K", 500 * 1024},
      {"2M", 2 << 20},
      {"2mb/s", 2 << 20},
      {"1G", 1LL << 30},
      {"8MB", 8 << 20},
      {"0", 0},
      {"off", 0},
      {"none", 0},
      {"", std::nullopt},
      {"M", std::nullopt},
      {"-5", std::nullopt},
      {"2.5M", std::nullopt},
      {"12 M", std::nullopt},
      {"9999999999999999G", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parseRate(c.text), c.rate);
  }
}

TEST(LauncherSettings, SavedLimitsReadBackAndOtherKeysStay) {
  const test::TempDir root;
  EXPECT_EQ(loadLauncherSettings(root.str()).downloadLimit, 0);
  test::writeFile(root / ".vylauncher/settings.json", R"({"theme":"dark","download_limit":5})");
  EXPECT_EQ(loadLauncherSettings(root.str()).downloadLimit, 5);
  ASSERT_TRUE(saveLauncherSettings(root.str(), {.downloadLimit = 8 << 20}));
  EXPECT_EQ(test::readFile(root / ".vylauncher/settings.json"), R"({"download_limit":8388608,"theme":"dark"})");
  EXPECT_EQ(loadLauncherSettings(root.str()).downloadLimit, 8 << 20);
  ASSERT_TRUE(saveLauncherSettings(root.str(), {}));
  EXPECT_EQ(test::readFile(root / ".vylauncher/settings.json"), R"({"theme":"dark"})");
  EXPECT_EQ(test::fileMode(root / ".vylauncher/settings.json"), 0644u);
}

TEST(LauncherSettings, AnythingButAPlainObjectWithAPositiveLimitIsNoLimit) {
  const test::TempDir root;
  const char* bodies[] = {"not json", "[1]", R"({"download_limit":-3})", R"({"download_limit":"2M"})",
                          R"({"download_limit":1.5})"};
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    test::writeFile(root / ".vylauncher/settings.json", body);
    EXPECT_EQ(loadLauncherSettings(root.str()).downloadLimit, 0);
  }
  // A link is not followed: the limit elsewhere is not ours.
  test::writeFile(root / "elsewhere.json", R"({"download_limit":7})");
  fs::remove(root / ".vylauncher/settings.json");
  fs::create_symlink(root / "elsewhere.json", root / ".vylauncher/settings.json");
  EXPECT_EQ(loadLauncherSettings(root.str()).downloadLimit, 0);
}

}  // namespace
}  // namespace vy::core
