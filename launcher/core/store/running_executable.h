// Recognises the launcher's own running executable among the game folder's files.
// The provider is replaceable (tests); reading and replacing it are thread-safe.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace vy::core {

using ExecutableProvider = std::function<std::string()>;

// The running executable's path from the current provider (osExecutable by default).
[[nodiscard]] std::string runningExecutable();
// Replaces the provider; an empty function restores osExecutable. Returns the previous one.
ExecutableProvider setExecutableProvider(ExecutableProvider provider);

// Whether path names the running executable (after cleaning and resolving links), without
// regard to letter case.
[[nodiscard]] bool isRunningExecutable(std::string_view path);

}  // namespace vy::core
