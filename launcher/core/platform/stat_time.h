// A stat's modification time, whose field is st_mtim on Linux and the BSDs and st_mtimespec on
// macOS. Pure functions of their argument.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <ctime>

namespace vy::core {

[[nodiscard]] inline const struct timespec& modifiedAt(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// Nanoseconds since 1970-01-01 00:00:00 UTC.
[[nodiscard]] inline std::int64_t modifiedNanos(const struct stat& st) {
  const struct timespec& ts = modifiedAt(st);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + static_cast<std::int64_t>(ts.tv_nsec);
}

}  // namespace vy::core
