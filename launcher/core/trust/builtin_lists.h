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

// The offline root keys that sign the realm's key document, and how many of them must sign
// it; no keys: the launcher never asks for a key document.
struct RootLists {
  std::vector<std::string> keys;
  int threshold = 0;  // 0: not set (1 when there is one key)
};

[[nodiscard]] const TrustLists& builtinTrustLists();
[[nodiscard]] const RootLists& builtinRootLists();

}  // namespace vy::core
