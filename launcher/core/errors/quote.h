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

// quote of s, or of its first maxBytes bytes (cut between two UTF-8 characters) followed by
// "…" outside the quotes when it is longer: a message names a long path without filling a
// screen, and the mark cannot be taken for part of the name.
[[nodiscard]] std::string quoteShort(std::string_view s, std::size_t maxBytes = 60);

// A list of texts as its items separated by blanks inside square brackets: "[a b]".
[[nodiscard]] std::string listText(const std::vector<std::string>& items);

}  // namespace vy::core
