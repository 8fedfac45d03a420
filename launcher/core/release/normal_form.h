// Unicode normalisation of names. macOS file systems take a name and its other normal form for
// one file (HFS+ even stores names decomposed), Linux file systems keep the bytes as written:
// names are compared in their composed form (NFC) so that both see the same files. Pure
// functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vy::core {

// The text in Unicode normalisation form C; text that is not valid UTF-8 stays as it is.
[[nodiscard]] std::string composedForm(std::string_view text);

// The key under which a case-insensitive, normalising file system (APFS, HFS+) files a path:
// backslashes as slashes, lexically cleaned, composed, case-folded and composed again.
[[nodiscard]] std::string nameKey(std::string_view path);

}  // namespace vy::core
