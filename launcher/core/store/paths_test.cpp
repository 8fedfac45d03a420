#include "launcher/core/store/paths.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(JoinInstall, NormalisesSeparatorsAndCleans) {
  struct Case {
    std::string root, rel, want;
  } cases[] = {
      {"/games/realm", "Data\\Maps\\a.map", "/games/realm/Data/Maps/a.map"},
      {"/games/realm", "a/./b//c.txt", "/games/realm/a/b/c.txt"},
      {"/games/realm/", ".vylauncher/state.json", "/games/realm/.vylauncher/state.json"},
      {"/games/realm", "a/../b", "/games/realm/b"},
      // Not confined: callers refuse such paths with isCleanRel first.
      {"/games/realm", "../x", "/games/x"},
      {"/", "x", "/x"},
      {"", "a\\b", "a/b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root + " + " + c.rel);
    EXPECT_EQ(joinInstall(c.root, c.rel), c.want);
  }
}

TEST(FilePath, OnlyTheTopLevelConfigIniGoesToTheDefaultsFolder) {
  struct Case {
    std::string rel, want;
    bool defaults;
  } cases[] = {
      {"config.ini", "/g/.vylauncher/defaults/config.ini", true},
      {"Config.INI", "/g/.vylauncher/defaults/config.ini", true},
      {"./config.ini", "/g/.vylauncher/defaults/config.ini", true},
      {"data/../config.ini", "/g/.vylauncher/defaults/config.ini", true},
      {"data/config.ini", "/g/data/config.ini", false},
      {"data\\config.ini", "/g/data/config.ini", false},
      {"config.ini.bak", "/g/config.ini.bak", false},
      {"bin/Game.exe", "/g/bin/Game.exe", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(isSettingsDefaults(c.rel), c.defaults);
    EXPECT_EQ(filePath("/g", c.rel), c.want);
  }
}

}  // namespace
}  // namespace vy::core
