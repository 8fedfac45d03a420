#include "launcher/core/store/paths.h"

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

bool isSettingsDefaults(std::string_view releasePath) { return foldCase(cleanRel(releasePath)) == "config.ini"; }

std::string filePath(std::string_view root, std::string_view releasePath) {
  return joinInstall(root, isSettingsDefaults(releasePath) ? kSettingsDefaultsName : releasePath);
}

}  // namespace vy::core
