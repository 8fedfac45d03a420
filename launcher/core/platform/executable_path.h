// The running executable's path as the operating system reported it at start.
#pragma once

#include <string>

namespace vy::core {

// Absolute, symbolic links resolved (when possible) and lexically cleaned; empty when the
// system reports no path. Thread-safe.
[[nodiscard]] std::string osExecutable();

}  // namespace vy::core
