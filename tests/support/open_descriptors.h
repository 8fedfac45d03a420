// Test-only: the descriptors of this process that name a file, to show that a handle is held or
// was closed. Linux only (/proc); available() is false elsewhere. Not thread-safe against
// threads that open and close files meanwhile.
#pragma once

#include <climits>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

namespace vy::test {

inline bool descriptorsAvailable() { return std::filesystem::exists("/proc/self/fd"); }

// The numbers of this process's descriptors open on path (compared by resolved path).
inline std::vector<int> descriptorsNaming(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path want = std::filesystem::weakly_canonical(path, ec);
  std::vector<int> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char target[PATH_MAX] = {};
    const ssize_t n = ::readlink(entry.path().c_str(), target, sizeof target - 1);
    if (n > 0 && std::filesystem::path(std::string(target, static_cast<size_t>(n))) == want) {
      out.push_back(std::stoi(entry.path().filename().string()));
    }
  }
  return out;
}

}  // namespace vy::test
