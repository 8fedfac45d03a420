#include "launcher/core/platform/resolved_path.h"

#include <cstdlib>

namespace vy::core {

std::optional<std::string> resolvedPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace vy::core
