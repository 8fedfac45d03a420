// URL parsing for links in signed documents, on curl's URL parser. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"

namespace vy::core {

struct URLParts {
  std::string Scheme;  // lower-cased by the parser
  std::string Host;
  std::string User;
  std::string Password;
  std::string Path;
  bool HasUserInfo = false;  // an "@" part was written, even an empty one ("https://@host/")
};

// Absolute URLs only; fails with the parser's message.
[[nodiscard]] Result<URLParts> parseURL(std::string_view text);

}  // namespace vy::core
