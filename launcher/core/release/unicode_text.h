// Unicode lower-casing and white-space trimming of UTF-8 text, as the folder, settings and
// content rules compare names and texts. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/release/paths.h"  // lowerCase

namespace vy::core {

// The text without leading and trailing Unicode white space.
[[nodiscard]] std::string_view trimSpace(std::string_view text);

}  // namespace vy::core
