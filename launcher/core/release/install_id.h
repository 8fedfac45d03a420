// The identity of an install: the product and the release channel it follows. A value type.
#pragma once

#include <string>

namespace vy::core {

struct InstallID {
  std::string Product;
  std::string Channel;
  friend bool operator==(const InstallID&, const InstallID&) = default;
};

}  // namespace vy::core
