// Lexical folder arithmetic on "/"-separated local paths. Pure; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/platform/parent_folder.h"

namespace vy::core {

// The last element of path ("" for "/"), after dropping trailing slashes.
[[nodiscard]] std::string baseName(std::string_view path);
// base joined with rel, cleaned.
[[nodiscard]] std::string joinFolder(std::string_view base, std::string_view rel);

}  // namespace vy::core
