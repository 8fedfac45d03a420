// Test-only: whether the outside programs a test drives are installed, so that a test on a
// machine without them (a Mac without Xvfb, nginx or Swift) skips with the reason instead of
// failing on a server that never came up. Reads PATH only.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <optional>
#include <sstream>
#include <string>

namespace vy::test {

inline bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// "needs a b on PATH (scripts/setup installs them)" naming the missing ones, or nothing.
inline std::optional<std::string> missingTools(std::initializer_list<const char*> programs) {
  std::string missing;
  for (const char* p : programs) {
    if (!onPath(p)) missing += (missing.empty() ? "" : " ") + std::string(p);
  }
  if (missing.empty()) return std::nullopt;
  return "needs " + missing + " on PATH (scripts/setup installs them)";
}

}  // namespace vy::test
