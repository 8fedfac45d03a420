/*
 * Works on folder names purely as text and never asks the file system, so missing folders and
 * links make no difference.
 */
#include "launcher/core/safety/path_parts.h"

#include "launcher/core/release/paths.h"

namespace vy::core {

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return "";
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string joinFolder(std::string_view base, std::string_view rel) {
  // Without this case an empty base would turn "a" into the absolute "/a".
  if (base.empty()) return cleanPath(rel);
  std::string s(base);
  s += '/';
  s += rel;
  return cleanPath(s);
}

}  // namespace vy::core
