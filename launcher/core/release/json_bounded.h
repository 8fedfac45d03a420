// Bounded JSON parsing for every document the launcher reads: nesting deeper than
// kMaxJsonDepth is refused the way a syntax error is, so a damaged or hostile file cannot
// make a reader build an arbitrarily deep tree. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "launcher/core/errors/error.h"

namespace vy::core::jsonf {

// Objects and arrays open at once, the outermost one included. Our documents nest at most
// three deep; the rest is room for members a later format may add.
inline constexpr std::size_t kMaxJsonDepth = 16;

// The reader's description of a document that nests deeper than kMaxJsonDepth.
[[nodiscard]] std::string tooDeepText();

// The whole text as one document with the library's usual rules (strict, no comments).
// Fails with the library's own parse error text, or with tooDeepText() as soon as the
// bound is crossed, before anything deeper is built.
[[nodiscard]] Result<nlohmann::json> parseBounded(std::string_view text);

}  // namespace vy::core::jsonf
