// Recognises the launcher's own running executable among the game folder's files, by the
// path that the environment reports. Thread-safe when the environment is.
#pragma once

#include <string_view>

#include "launcher/core/platform/environment.h"

namespace vy::core {

// Whether path names the running executable (after cleaning and resolving links), without
// regard to letter case.
[[nodiscard]] bool isRunningExecutable(std::string_view path, Environment& env);

}  // namespace vy::core
