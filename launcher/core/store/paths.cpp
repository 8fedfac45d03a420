#include "launcher/core/store/paths.h"

#include <algorithm>

#include "launcher/core/release/paths.h"

namespace vy::core {

std::string joinInstall(std::string_view root, std::string_view rel) {
  const std::string cleaned = cleanRel(rel);
  if (root.empty()) return cleaned;
  std::string joined(root);
  joined += '/';
  joined += cleaned;
  return cleanPath(joined);
}

bool isSettingsDefaults(std::string_view releasePath) {
  // A final element of ASCII that is neither empty, "." nor ".." stays the final element of
  // the cleaned path and folds by the ASCII rules: most paths are decided on it alone.
  const std::size_t cut = releasePath.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? releasePath : releasePath.substr(cut + 1);
  const bool plain = !last.empty() && last != "." && last != ".." &&
                     std::all_of(last.begin(), last.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (plain) {
    constexpr std::string_view name = "config.ini";
    if (last.size() != name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
      const char c = last[i] >= 'A' && last[i] <= 'Z' ? static_cast<char>(last[i] - 'A' + 'a') : last[i];
      if (c != name[i]) return false;
    }
  }
  return foldCase(cleanRel(releasePath)) == "config.ini";
}

std::string filePath(std::string_view root, std::string_view releasePath) {
  return joinInstall(root, isSettingsDefaults(releasePath) ? kSettingsDefaultsName : releasePath);
}

}  // namespace vy::core
