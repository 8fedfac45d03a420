// Test-only: whether this system has /proc (Linux does, macOS does not), for the tests that look
// at a child process through it and skip, saying why, where it is missing.
#pragma once

#include <filesystem>

namespace vy::test {

inline bool procAvailable() {
  std::error_code ec;
  return std::filesystem::exists("/proc/self/status", ec);
}

inline constexpr const char* kNoProc = "looks at the child through /proc, which this system does not have";

}  // namespace vy::test
