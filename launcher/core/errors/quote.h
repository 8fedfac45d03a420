// Text forms used inside error and console messages. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vy::core {

// A double-quoted string with escapes: \" \\ \a \b \f \n \r \t \v, other control and
// non-printable characters as \xNN, \uNNNN or \UNNNNNNNN, invalid UTF-8 bytes as \xNN.
// Printable Unicode characters stay as they are.
[[nodiscard]] std::string quote(std::string_view s);

// A list of texts as its items separated by blanks inside square brackets: "[a b]".
[[nodiscard]] std::string listText(const std::vector<std::string>& items);

}  // namespace vy::core
