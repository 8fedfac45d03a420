/*
 * Capitalises text through core and cuts UTF-8 by walking it with ICU's U8_NEXT.
 */
#include "launcher/cmd/vylauncher/desktop/desktop_text.h"

#include <cstdint>

#include <unicode/utf8.h>

#include "launcher/core/release/paths.h"

namespace vy::app {

std::string upperCase(std::string_view text) { return core::upperCase(text); }

std::string_view cutWhole(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t end = 0;  // one past the last whole character that fits
  std::int32_t i = 0;
  while (i < length) {
    UChar32 c = 0;
    // Moves i past the character, so end trails until the size is checked: a one-byte then a
    // two-byte character with maxBytes 2 gives 1.
    U8_NEXT(s, i, length, c);
    if (static_cast<std::size_t>(i) > maxBytes) break;
    end = i;
  }
  return text.substr(0, static_cast<std::size_t>(end));
}

}  // namespace vy::app
