// What earlier publishes found the game folder's files to hold, so that a re-publish need not
// read every file again to check it against the manifest. An entry is believed only while the
// file's device, inode, size, modification time and status-change time are all as they were.
// The status-change time is the guard: writing a file sets it to now, and no program but one
// that sets the system clock can set it back, so bytes changed under the same size and
// modification time are read again, never missed. An entry is recorded only for a file whose
// times lie a while before it was read (a change within the same clock tick as the read would
// otherwise look unchanged). Used only for objects the target already holds: a file whose
// object is written is always read, hashed as it goes out. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "launcher/core/errors/error.h"

namespace vy::sign {

class SourceCache {
 public:
  struct Entry {
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime = 0, ctime = 0;  // nanoseconds
    std::string sha256;
  };

  // The cache of dir kept in folder (one file per game folder, named by its resolved path).
  // An unreadable or damaged file is an empty cache: it only ever spares reads.
  SourceCache(const std::string& folder, const std::string& dir);
  // Keeps nothing.
  SourceCache() = default;
  // The default folder: $XDG_CACHE_HOME/vy-release-sign, else ~/.cache/vy-release-sign; none
  // when neither can be found.
  [[nodiscard]] static std::optional<std::string> defaultFolder();

  // Whether rel, open with status st, was found to hold sha256.
  [[nodiscard]] bool holds(const std::string& rel, const struct stat& st, const std::string& sha256) const;
  // rel, open with status st when its reading began at readAt, holds sha256.
  void record(const std::string& rel, const struct stat& st, const std::string& sha256,
              std::chrono::system_clock::time_point readAt);
  // Writes the cache back when it changed.
  [[nodiscard]] core::Status save() const;

  // How far a file's times must lie before its reading for its entry to be kept.
  static constexpr std::chrono::seconds kSettled{2};

 private:
  std::string dir_;   // the game folder, resolved
  std::string path_;  // empty: nothing is kept
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;
  bool changed_ = false;
};

}  // namespace vy::sign
