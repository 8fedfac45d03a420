/*
 * Finds the stored defaults through the release's file list, reads both files under one size limit
 * and lets MergeIni pick what to add. The player's file is replaced in one atomic write at the
 * end, so a failed read returns before anything on disk has changed.
 */
#include "launcher/core/safety/settings_defaults.h"

#include "launcher/core/platform/atomic_file.h"
#include "launcher/core/safety/ini.h"
#include "launcher/core/store/paths.h"

namespace vy::core {
namespace {

// A settings file is a few kilobytes; one this large is not the game's and is left alone.
constexpr std::int64_t kSettingsFileLimit = std::int64_t{8} << 20;

std::optional<Error> errorOf(const Status& s) {
  if (s) return std::nullopt;
  return s.error();
}

}  // namespace

SettingsMerge ApplySettingsDefaults(const std::string& root, const Release& release) {
  std::string defaultsPath;
  for (const File& f : release.Files) {
    if (isSettingsDefaults(f.Path)) defaultsPath = filePath(root, f.Path);
  }
  if (defaultsPath.empty()) return {};

  const auto defaults = readSmallFile(defaultsPath, kSettingsFileLimit);
  if (!defaults) return {{}, defaults.error()};

  const std::string playerPath = joinInstall(root, "config.ini");
  const auto player = readSmallFile(playerPath, kSettingsFileLimit);
  if (!player) {
    // Only a missing file allows the whole copy. An unreadable or oversize one may still hold the
    // player's settings, so its error is returned.
    if (!isNotExist(player.error())) return {{}, player.error()};
    return {{"(all)"}, errorOf(writeAtomic(playerPath, *defaults, 0644))};
  }

  IniMerge merged = MergeIni(*player, *defaults);
  if (merged.Labels.empty()) return {};
  return {std::move(merged.Labels), errorOf(writeAtomic(playerPath, merged.Bytes, 0644))};
}

}  // namespace vy::core
