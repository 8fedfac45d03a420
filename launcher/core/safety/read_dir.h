// Listing one folder in name order without following links. Thread-safe.
#pragma once

#include <string>
#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::core {

struct DirEntry {
  std::string Name;
  bool IsDir = false;  // a real folder; a link to one counts as a file
};

// Every entry but "." and "..", hidden ones included, sorted by name (bytewise). A missing
// folder fails with an error for which isNotExist holds.
[[nodiscard]] Result<std::vector<DirEntry>> readDir(const std::string& folder);

}  // namespace vy::core
