#include "launcher/core/release/normal_form.h"

#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <vector>

#include "launcher/core/release/paths.h"

namespace vy::core {

std::string composedForm(std::string_view text) {
  // ASCII is its own normal form, and release paths are ASCII nearly always.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(text);
  }
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  if (U_FAILURE(status) || text.size() > 1 << 20) return std::string(text);
  std::int32_t wide = 0;
  status = U_ZERO_ERROR;
  u_strFromUTF8(nullptr, 0, &wide, text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::vector<UChar> in(static_cast<std::size_t>(wide) + 1);
  status = U_ZERO_ERROR;
  u_strFromUTF8(in.data(), wide + 1, nullptr, text.data(), static_cast<std::int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);  // not UTF-8: the bytes are the name
  if (unorm2_isNormalized(nfc, in.data(), wide, &status) && U_SUCCESS(status)) return std::string(text);
  // Composition never makes text longer than its decomposition, which is at most 3 units per unit.
  std::vector<UChar> out(static_cast<std::size_t>(wide) * 3 + 1);
  status = U_ZERO_ERROR;
  const std::int32_t n =
      unorm2_normalize(nfc, in.data(), wide, out.data(), static_cast<std::int32_t>(out.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  std::int32_t bytes = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(nullptr, 0, &bytes, out.data(), n, &status);
  std::string result(static_cast<std::size_t>(bytes), '\0');
  status = U_ZERO_ERROR;
  u_strToUTF8(result.data(), bytes, nullptr, out.data(), n, &status);
  if (U_FAILURE(status) && status != U_STRING_NOT_TERMINATED_WARNING) return std::string(text);
  return result;
}

std::string nameKey(std::string_view path) { return composedForm(foldCase(composedForm(cleanRel(path)))); }

}  // namespace vy::core
