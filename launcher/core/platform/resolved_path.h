// A path with every symbolic link resolved, as the system finds it now. Thread-safe.
#pragma once

#include <optional>
#include <string>

namespace vy::core {

// The absolute path with no link, "." or ".." in it; nothing when path does not exist or cannot
// be resolved (a loop of links, a folder that cannot be searched).
[[nodiscard]] std::optional<std::string> resolvedPath(const std::string& path);

}  // namespace vy::core
