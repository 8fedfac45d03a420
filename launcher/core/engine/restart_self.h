// The launcher's own restart after a self-update, and the removal of the executable that the
// update set aside. Thread-safe when the environment is.
#pragma once

#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/platform/environment.h"

namespace vy::core {

// Deletes the running executable's path with ".old" appended, where the installer set the
// previous launcher aside. Every failure (mostly: there is none) is ignored.
void RemoveOldSelf(Environment& env);

// Starts the launcher again as an independent process with args, at the path the system
// reported at start (links kept, so a new launcher installed at that place is the one
// started), stdin from the null device and this process's working directory, output and
// environment. Not waited for. "cannot find executable path" when the system reported none,
// else the start's error.
[[nodiscard]] Status restartSelf(const std::vector<std::string>& args, Environment& env);

}  // namespace vy::core
