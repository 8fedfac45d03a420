// Path rules for paths named by signed documents. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vy::core {

// Lexical cleaning of a "/"-separated path: collapse "//", drop ".", resolve ".." after a
// real element, drop ".." after a leading "/", drop a trailing "/", empty becomes ".".
[[nodiscard]] std::string cleanPath(std::string_view path);
// Backslashes to slashes, then cleanPath.
[[nodiscard]] std::string cleanRel(std::string_view path);
// Whether a path is relative, stays inside the folder it is joined to and holds no NUL.
[[nodiscard]] bool isCleanRel(std::string_view path);
// Equal with backslashes as slashes and without regard to case (Unicode simple case folding).
[[nodiscard]] bool slashEqual(std::string_view a, std::string_view b);
// Unicode simple lower-casing of UTF-8 text; bytes that are not valid UTF-8 stay as they are.
[[nodiscard]] std::string lowerCase(std::string_view text);
// Unicode simple upper-casing (one code point for one, so "ß" stays "ß"); likewise.
[[nodiscard]] std::string upperCase(std::string_view text);
// Unicode simple case folding of UTF-8 text; bytes that are not valid UTF-8 stay as they are.
[[nodiscard]] std::string foldCase(std::string_view text);

}  // namespace vy::core
