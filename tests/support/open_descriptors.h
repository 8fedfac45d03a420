// Test-only: the descriptors of this process that are open on a file, to show that a handle is
// held or was closed. Every descriptor number is asked with fstat and compared by device and
// inode, which works alike on Linux and macOS (no /proc). Not thread-safe against threads that
// open and close files meanwhile.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <vector>

namespace vy::test {

inline bool descriptorsAvailable() { return true; }

// The numbers of this process's descriptors open on the file that path names now.
inline std::vector<int> descriptorsNaming(const std::filesystem::path& path) {
  std::vector<int> out;
  struct stat want {};
  if (::stat(path.c_str(), &want) != 0) return out;
  // Descriptors are handed out lowest first; a test process holds a few dozen at most.
  const long limit = std::min<long>(::sysconf(_SC_OPEN_MAX), 1 << 16);
  for (int fd = 0; fd < limit; ++fd) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino) out.push_back(fd);
  }
  return out;
}

}  // namespace vy::test
