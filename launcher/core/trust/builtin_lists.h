// The key and pin lists compiled into this launcher (build settings, or the files beside this one).
#pragma once

#include <string>
#include <vector>

namespace vy::core {

struct TrustLists {
  std::vector<std::string> releaseKeys;
  std::vector<std::string> contentKeys;
  std::vector<std::string> pins;
};

[[nodiscard]] const TrustLists& builtinTrustLists();

}  // namespace vy::core
