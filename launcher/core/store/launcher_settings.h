// The launcher's own settings, never the game's: the player's bandwidth limit, kept in
// ".vylauncher/settings.json" of the game folder as {"download_limit": <bytes a second>} (0 or
// missing: none). A file that is missing, unreadable or not of this form reads as no setting.
// No shared state; callable from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"

namespace vy::core {

inline constexpr std::string_view kLauncherSettingsName = ".vylauncher/settings.json";

struct launcherSettings {
  std::int64_t downloadLimit = 0;  // bytes a second; 0: none
};

[[nodiscard]] launcherSettings loadLauncherSettings(std::string_view root);
// Replaces the file whole (0644); keys of a newer launcher that this one does not know stay.
[[nodiscard]] Status saveLauncherSettings(std::string_view root, const launcherSettings& settings);

// A rate as a player writes it: a whole number of bytes a second, optionally followed by K, M
// or G (1024, 1024², 1024³; any case, "B" or "B/s" may follow); "0", "off" and "none" are no
// limit (0). Nothing for anything else.
[[nodiscard]] std::optional<std::int64_t> parseRate(std::string_view text);

}  // namespace vy::core
