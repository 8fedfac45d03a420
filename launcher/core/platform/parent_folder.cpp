/*
 * Cuts the path at its last slash by narrowing views: "/a//b" becomes "/a/" and then "/a", and a
 * parent trimmed to nothing means the root.
 */
#include "launcher/core/platform/parent_folder.h"

namespace vy::core {

std::string parentFolder(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view parent = path.substr(0, slash);
  while (!parent.empty() && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? std::string("/") : std::string(parent);
}

}  // namespace vy::core
