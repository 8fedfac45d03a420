// A cursor over JSON in the compact form this project's own writers produce (no blanks, texts
// of printable ASCII without escapes, plain integers), for the readers that take that form by
// hand and leave every other form to the general reader: false means "not this form".
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vy::core {

struct compactCursor {
  std::string_view text;
  std::size_t at = 0;

  bool take(char c) {
    if (at >= text.size() || text[at] != c) return false;
    ++at;
    return true;
  }
  bool take(std::string_view word) {
    if (text.substr(at, word.size()) != word) return false;
    at += word.size();
    return true;
  }
  // A quoted text of printable ASCII other than the quote and the backslash.
  bool plainText(std::string_view& out) {
    if (!take('"')) return false;
    const std::size_t start = at;
    while (at < text.size() && text[at] != '"') {
      const auto c = static_cast<unsigned char>(text[at]);
      if (c < 0x20 || c > 0x7e || c == '\\') return false;
      ++at;
    }
    if (at >= text.size()) return false;
    out = text.substr(start, at - start);
    ++at;
    return true;
  }
  // A JSON integer (no leading zeros, no fraction or exponent, no "-0") that fits in 64
  // signed bits.
  bool integer(std::int64_t& out) {
    const bool negative = take('-');
    const std::size_t start = at;
    std::uint64_t v = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (v > (std::uint64_t{1} << 63) / 10) return false;
      v = v * 10 + static_cast<std::uint64_t>(text[at] - '0');
      ++at;
    }
    const std::size_t digits = at - start;
    if (digits == 0 || (digits > 1 && text[start] == '0')) return false;
    if (at < text.size() && (text[at] == '.' || text[at] == 'e' || text[at] == 'E')) return false;
    const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
    if (v > limit || (negative && v == 0)) return false;
    out = negative ? static_cast<std::int64_t>(0 - v) : static_cast<std::int64_t>(v);
    return true;
  }
};

}  // namespace vy::core
