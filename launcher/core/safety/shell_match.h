// Shell-style matching of one name against a pattern. Pure; thread-safe.
#pragma once

#include <optional>
#include <string_view>

namespace vy::core {

// Whether pattern matches the whole of name: "*" any run of characters other than "/",
// "?" one such character, "[...]" a class ("[^...]" negated, ranges "a-z"), "\\" quotes
// the next character. Characters are UTF-8 code points. None for a malformed pattern.
[[nodiscard]] std::optional<bool> shellMatch(std::string_view pattern, std::string_view name);

}  // namespace vy::core
