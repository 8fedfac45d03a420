// Text shaping for the window: capitals for the status line and card texts, and cuts of UTF-8
// text that never split a character. Pure functions; thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vy::app {

// Each code point by its simple Unicode upper-case mapping (one code point for one, so "ß"
// stays "ß"); bytes that are not well-formed UTF-8 are kept as they are.
[[nodiscard]] std::string upperCase(std::string_view text);

// The longest prefix of at most maxBytes bytes that ends after a whole character; a byte that
// is not part of a well-formed character counts as one character of its own.
[[nodiscard]] std::string_view cutWhole(std::string_view text, std::size_t maxBytes);

}  // namespace vy::app
