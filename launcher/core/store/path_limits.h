// Whether the files of a release can live in a game folder on this system: the launcher, the
// game and the player's tools reach them by name, and the system refuses a path or a name
// longer than its limits. Pure; thread-safe.
#pragma once

#include <climits>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"

namespace vy::core {

// The longest local path the system takes by name (its PATH_MAX counts the closing NUL:
// 4095 bytes on Linux, 1023 on macOS) and the longest name of one folder or file.
inline constexpr std::size_t kMaxLocalPath = PATH_MAX - 1;
inline constexpr std::size_t kMaxNameBytes = NAME_MAX;

// Checks every file's place (filePath under root) against both limits, in release order; the
// first file that does not fit fails with its release path (quoteShort: the first 60 bytes
// of a longer one, then "…"):
//   release file %q does not fit in the game folder: its path there would exceed the %d bytes this system allows
//   release file %q does not fit in the game folder: the name %q exceeds the %d bytes this system allows
[[nodiscard]] Status checkPathLimits(std::string_view root, const Release& release);

// Why one file does not fit, as the texts above give it after "release file %q " ("does not
// fit in the game folder: ..."); none when it fits.
[[nodiscard]] std::optional<std::string> pathLimitProblem(std::string_view root, const File& file);

}  // namespace vy::core
