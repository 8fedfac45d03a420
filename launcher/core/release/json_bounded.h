// Bounded JSON parsing for every document the launcher reads: nesting deeper than
// kMaxJsonDepth is refused the way a syntax error is, so a damaged or hostile file cannot
// make a reader build an arbitrarily deep tree. Stateless; thread-safe.
#pragma once

#include <cstddef>
#include <functional>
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

// A member of the top-level object whose array is handed over one element at a time, so that
// a document of many records is never held whole.
struct StreamedArray {
  std::string_view key;
  std::function<void()> restart;                    // the member is named (again): forget its elements
  std::function<void(const nlohmann::json&)> each;  // one finished element, in order
};

// parseBounded, except that when the top level is an object whose member streamed.key is an
// array, its elements go to streamed.each as each one ends and the member is left an empty
// array. Elements are handed over before the rest of the text is read: a syntax error later
// still fails the whole document.
[[nodiscard]] Result<nlohmann::json> parseBounded(std::string_view text, const StreamedArray& streamed);

}  // namespace vy::core::jsonf
