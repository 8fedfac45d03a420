/*
 * Matches in two stages. The pattern is parsed into tokens, where one malformed spot rejects the
 * whole of it, and the name is decoded into code points. shellMatch then goes through the tokens
 * once, tracking which prefixes of the name they can cover, so the work grows with tokens times
 * characters and a pattern with several stars needs no backtracking.
 */
#include "launcher/core/safety/shell_match.h"

#include <cstdint>
#include <vector>

#include <unicode/utf8.h>

namespace vy::core {
namespace {

// A code point, or (above the Unicode range) one byte that is not valid UTF-8, so that
// such bytes only ever match themselves.
constexpr char32_t kInvalidBase = 0x200000;

struct Unit {
  char32_t value;
  bool valid;
};

// Needs i below s.size() and moves it forward by at least one, which ends the callers' loops.
// U8_NEXT may step over several bytes of a broken sequence, so i is set back to start + 1 and each
// bad byte becomes a unit of its own: 0xFF gives 0x2000FF.
Unit nextUnit(std::string_view s, std::size_t& i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data());
  const auto length = static_cast<std::int32_t>(s.size());
  auto at = static_cast<std::int32_t>(i);
  const std::int32_t start = at;
  UChar32 c = 0;
  U8_NEXT(p, at, length, c);
  if (c < 0) {
    i = static_cast<std::size_t>(start) + 1;
    return {kInvalidBase + p[start], false};
  }
  i = static_cast<std::size_t>(at);
  return {static_cast<char32_t>(c), true};
}

std::vector<char32_t> units(std::string_view s) {
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < s.size();) out.push_back(nextUnit(s, i).value);
  return out;
}

struct Range {
  char32_t lo;
  char32_t hi;
};

// value is meaningful for Literal alone, negated and ranges for Class alone.
struct Token {
  enum Kind { Literal, One, Star, Class };
  explicit Token(Kind k, char32_t v = 0) : kind(k), value(v) {}
  Kind kind;
  char32_t value;
  bool negated = false;
  std::vector<Range> ranges;
};

// One character of a class: quoted or plain; "-" and "]" may not stand here unquoted.
std::optional<char32_t> classChar(std::string_view p, std::size_t& i) {
  if (i >= p.size() || p[i] == '-' || p[i] == ']') return std::nullopt;
  if (p[i] == '\\') {
    ++i;
    if (i >= p.size()) return std::nullopt;
  }
  const Unit u = nextUnit(p, i);
  if (!u.valid) return std::nullopt;
  // The class must still be closed after this character.
  if (i >= p.size()) return std::nullopt;
  return u.value;
}

std::optional<std::vector<Token>> parse(std::string_view p) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '*') {
      ++i;
      tokens.emplace_back(Token::Star);
    } else if (c == '?') {
      ++i;
      tokens.emplace_back(Token::One);
    } else if (c == '\\') {
      ++i;
      if (i >= p.size()) return std::nullopt;
      tokens.emplace_back(Token::Literal, nextUnit(p, i).value);
    } else if (c == '[') {
      ++i;
      Token t(Token::Class);
      if (i < p.size() && p[i] == '^') {
        t.negated = true;
        ++i;
      }
      for (;;) {
        // Before the first range a "]" falls through to classChar, which refuses it, so "[]" and
        // "[^]" are malformed.
        if (i < p.size() && p[i] == ']' && !t.ranges.empty()) {
          ++i;
          break;
        }
        const auto lo = classChar(p, i);
        if (!lo) return std::nullopt;
        char32_t hi = *lo;
        // Reading p[i] is in bounds because classChar succeeds only when something follows the
        // character.
        if (p[i] == '-') {
          ++i;
          const auto h = classChar(p, i);
          if (!h) return std::nullopt;
          hi = *h;
        }
        // A single character is stored as a range with equal ends; a reversed range such as "z-a"
        // contains nothing.
        t.ranges.push_back({*lo, hi});
      }
      tokens.push_back(std::move(t));
    } else {
      tokens.emplace_back(Token::Literal, nextUnit(p, i).value);
    }
  }
  return tokens;
}

bool single(const Token& t, char32_t c) {
  switch (t.kind) {
    case Token::Literal:
      return t.value == c;
    case Token::One:
      return c != '/';
    case Token::Class: {
      bool in = false;
      for (const Range& r : t.ranges) in = in || (r.lo <= c && c <= r.hi);
      return in != t.negated;
    }
    case Token::Star:
      break;
  }
  return false;
}

}  // namespace

std::optional<bool> shellMatch(std::string_view pattern, std::string_view name) {
  const auto tokens = parse(pattern);
  if (!tokens) return std::nullopt;
  const std::vector<char32_t> s = units(name);
  const std::size_t n = s.size();
  // can[j]: the tokens seen so far match exactly the first j characters.
  std::vector<char> can(n + 1, 0);
  can[0] = 1;
  for (const Token& t : *tokens) {
    std::vector<char> next(n + 1, 0);
    if (t.kind == Token::Star) {
      for (std::size_t j = 0; j <= n; ++j) {
        // A star may match nothing, which keeps can[j], or extend a match by one character. For
        // "a*" on "ab/c", only can[1] is set after "a"; the star sets next[1] and next[2], then
        // stops at "/".
        if (can[j])
          next[j] = 1;
        else if (j > 0 && next[j - 1] && s[j - 1] != '/')
          next[j] = 1;
      }
    } else {
      for (std::size_t j = 0; j < n; ++j) {
        if (can[j] && single(t, s[j])) next[j + 1] = 1;
      }
    }
    can = std::move(next);
  }
  // Only a match that uses up all n characters counts.
  return can[n] != 0;
}

}  // namespace vy::core
