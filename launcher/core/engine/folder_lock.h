// The game folder's lock: an update or a launch holds it for its length, so that two launchers
// started on one folder never install, clean up or start the game at the same time. Callable
// from any thread; the lock itself excludes other processes and other holders in this one.
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/file_lock.h"
#include "launcher/core/store/progress.h"

namespace vy::core {

// Told once through Message when another launcher holds the folder.
inline constexpr std::string_view kFolderBusyMessage =
    "another launcher is updating or starting the game in this folder; waiting for it to finish";

// Takes the lock of the game folder at root (".vylauncher/lock", which must exist as a
// folder: isNotExist holds for the error when it does not). While another launcher holds it,
// waits, and gives up after wait when one is given: ErrFolderBusy as "<kind>: gave up after
// waiting <wait>", with the wait in whole seconds ("60 s") or else milliseconds ("250 ms").
// A stop request ends the wait with ErrCancelled. Other failures: "lock the game folder: %w".
[[nodiscard]] Result<heldLock> lockGameFolder(const std::string& root, std::optional<std::chrono::milliseconds> wait,
                                              std::stop_token stop, Progress& progress);

}  // namespace vy::core
