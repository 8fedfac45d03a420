// Bringing the release's default settings into the player's config.ini after an update.
// Runs on the updating thread with no other writer of the game folder.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"

namespace vy::core {

// The labels of the settings added (["(all)"] when the defaults were copied whole) and the
// error, if any. A failed write still reports the labels it tried to add.
struct SettingsMerge {
  std::vector<std::string> Labels;
  std::optional<Error> Err;
};

// Merges .vylauncher/defaults/config.ini into the player's config.ini when the release
// carries settings defaults; copies it there when the player has none. Writes only when a
// setting is added.
[[nodiscard]] SettingsMerge ApplySettingsDefaults(const std::string& root, const Release& release);

}  // namespace vy::core
