// The one-time launch token: a fresh secret for every launch, handed to the game in its
// environment and in a file of the game folder that only the user can read. Thread-safe when
// the environment is; two launches into one folder at the same time are not coordinated.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"

namespace vy::core {

// The variable that carries the token into the game's environment.
inline constexpr std::string_view kLaunchTokenVar = "VY_LAUNCH_TOKEN";

// 16 bytes from env's secure source as 32 lower-case hexadecimal digits, stored without a line
// feed in .vylauncher/launch-token (0600, replaced as a whole; the folder made 0755 when
// missing). The token, or the failing step's error unchanged.
[[nodiscard]] Result<std::string> writeLaunchToken(std::string_view root, Environment& env);

}  // namespace vy::core
