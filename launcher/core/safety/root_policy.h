// Choosing the game folder from a candidate: the candidate itself when it may serve,
// otherwise a subfolder of it. A policy only reads; Pick is as thread-safe as its Inspect.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/safety/inspector.h"

namespace vy::core {

// Lexically cleaned and equal under Unicode case folding.
[[nodiscard]] bool samePath(std::string_view a, std::string_view b);

struct RootPolicy {
  std::string Subfolder;
  std::vector<std::string> Protected;
  std::function<FolderVerdict(const std::string&)> Inspect;

  // The file-system root, or one of Protected itself (not a folder inside one), also when
  // either is reached through symbolic links.
  [[nodiscard]] bool isProtected(std::string_view folder) const;
  // The cleaned candidate when it is not protected and empty or the game's; else its
  // Subfolder when absent, empty or the game's; else ErrNoSafeRoot naming both.
  [[nodiscard]] Result<std::string> Pick(std::string_view candidate) const;
};

}  // namespace vy::core
