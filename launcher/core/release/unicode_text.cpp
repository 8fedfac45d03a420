/*
 * Trims UTF-8 text in one forward pass that remembers where the non-space part starts and ends,
 * and returns a view into the caller's buffer, so the result must not outlive that buffer.
 */
#include "launcher/core/release/unicode_text.h"

#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace vy::core {

std::string_view trimSpace(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  // First and one-past-last positions of code points that are not white space.
  std::int32_t first = -1;
  std::int32_t end = 0;
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    // Moves i past the code point and sets c negative for malformed bytes, which the next line
    // therefore keeps as text.
    U8_NEXT(s, i, length, c);
    if (c >= 0 && u_isUWhiteSpace(c)) continue;
    if (first < 0) first = start;
    // Moves on at each non-space code point, so inner white space is kept and only the trailing
    // run is left out.
    end = i;
  }
  if (first < 0) return text.substr(0, 0);
  return text.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(end - first));
}

}  // namespace vy::core
