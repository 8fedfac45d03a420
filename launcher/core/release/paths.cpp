#include "launcher/core/release/paths.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vy::core {
namespace {

std::string slashed(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// One unit of UTF-8 text: a code point, or a byte that does not start a valid sequence.
// Invalid bytes are taken one at a time so that they keep their identity.
struct Unit {
  char32_t value;
  bool valid;
  std::size_t width;
};

bool continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

Unit nextUnit(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const Unit bad{b0, false, 1};
  if (b0 < 0x80) return {b0, true, 1};
  std::size_t width;
  char32_t cp;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    width = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    width = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    width = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return bad;
  }
  if (s.size() - i < width) return bad;
  for (std::size_t k = 1; k < width; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if (!continuation(b)) return bad;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Overlong forms, surrogates and values past U+10FFFF are not text.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return bad;
  return {cp, true, width};
}

char32_t fold(char32_t c) { return static_cast<char32_t>(u_foldCase(static_cast<UChar32>(c), U_FOLD_CASE_DEFAULT)); }

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

}  // namespace

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const std::size_t n = path.size();
  std::string out;
  out.reserve(n);
  std::size_t r = 0;
  // Length of out that ".." may not back up past: the root, or leading ".." elements.
  std::size_t dotdot = 0;
  if (rooted) {
    out += '/';
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        std::size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += '/';
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += '/';
      for (; r < n && path[r] != '/'; ++r) out += path[r];
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanRel(std::string_view path) { return cleanPath(slashed(path)); }

bool isCleanRel(std::string_view path) {
  if (path.empty()) return false;
  // Every system call ends the path at a NUL, so "a\0.bak" would name the file "a".
  if (path.find('\0') != std::string_view::npos) return false;
  const std::string s = slashed(path);
  if (s[0] == '/') return false;
  if (s.size() >= 2 && s[1] == ':') return false;
  const std::string clean = cleanPath(s);
  if (clean == "." || clean == ".." || clean.starts_with("../")) return false;
  // Callers use the cleaned form, so "x/../C:/y" must not pass as "C:/y" either.
  if (clean.size() >= 2 && clean[1] == ':') return false;
  std::size_t start = 0;
  while (start <= clean.size()) {
    std::size_t end = clean.find('/', start);
    if (end == std::string::npos) end = clean.size();
    if (std::string_view(clean).substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool slashEqual(std::string_view a, std::string_view b) {
  const std::string x = slashed(a);
  const std::string y = slashed(b);
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < x.size() && j < y.size()) {
    const Unit u = nextUnit(x, i);
    const Unit v = nextUnit(y, j);
    if (u.valid != v.valid) return false;
    if (u.valid ? fold(u.value) != fold(v.value) : u.value != v.value) return false;
    i += u.width;
    j += v.width;
  }
  return i == x.size() && j == y.size();
}

std::string foldCase(std::string_view text) {
  // Paths are ASCII nearly always: their bytes fold through a table made once.
  static const std::array<char, 128> ascii = [] {
    std::array<char, 128> t{};
    for (char32_t c = 0; c < 128; ++c) t[c] = static_cast<char>(fold(c));
    return t;
  }();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      out += ascii[static_cast<unsigned char>(text[i++])];
      continue;
    }
    const Unit u = nextUnit(text, i);
    if (u.valid) {
      appendUtf8(out, fold(u.value));
    } else {
      out += text[i];
    }
    i += u.width;
  }
  return out;
}

namespace {

// Each code point through map (one code point for one); ASCII through a table, and
// bytes that are not well-formed UTF-8 kept as they are.
struct codePointMap {
  UChar32 (*map)(UChar32);
  std::array<char, 128> ascii;  // map of each ASCII code point, which stays ASCII
};

codePointMap tableOf(UChar32 (*map)(UChar32)) {
  codePointMap m{map, {}};
  for (UChar32 c = 0; c < 128; ++c) m.ascii[static_cast<std::size_t>(c)] = static_cast<char>(map(c));
  return m;
}

std::string mapCodePoints(std::string_view text, const codePointMap& m) {
  std::string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    if (s[i] < 0x80) {
      out += m.ascii[s[i++]];
      continue;
    }
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (c < 0) {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
      continue;
    }
    const UChar32 mapped = m.map(c);
    std::uint8_t buf[U8_MAX_LENGTH];
    std::int32_t n = 0;
    U8_APPEND_UNSAFE(buf, n, mapped);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

std::string lowerCase(std::string_view text) {
  static const codePointMap lower = tableOf(u_tolower);
  return mapCodePoints(text, lower);
}

std::string upperCase(std::string_view text) {
  static const codePointMap upper = tableOf(u_toupper);
  return mapCodePoints(text, upper);
}

}  // namespace vy::core
