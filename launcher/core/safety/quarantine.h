// Moving foreign executables out of the game into a time-stamped folder under
// .vylauncher/quarantine. No shared state; callable from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"

namespace vy::core {

// The most files moved automatically.
inline constexpr std::size_t kMaxQuarantined = 20;

// The quarantine folder, set whenever the move was started, and the error, if any. Files
// moved before a failure stay in the folder; the rest stay where they were.
struct QuarantineResult {
  std::string Folder;
  std::optional<Error> Err;
};

// The folder name for a time: UTC as YYYYMMDD-HHMMSS.
[[nodiscard]] std::string quarantineStamp(std::chrono::system_clock::time_point when);

// Moves each listed path (relative to root) to the same relative path below a new folder
// named by the environment's current time. Nothing happens without the install marker
// (ErrNotInstall) or with more than kMaxQuarantined paths (ErrTooManyForeign). A path whose
// folders run through a symbolic link is skipped ("move <path> aside: <link> is a symbolic
// link") and the rest are moved; the skips and a failure that stopped the move come as one
// joined error.
[[nodiscard]] QuarantineResult Quarantine(const std::string& root, std::string_view product, std::string_view channel,
                                          const std::vector<std::string>& paths, Environment& env);

}  // namespace vy::core
