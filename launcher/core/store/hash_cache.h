// The persistent hash cache of an install folder (".vylauncher/hashes.json"): for each
// release path the size, modification time and digest the file had when it was last hashed
// or installed. Thread-safe: one lock per instance guards the stored entries and the dirty
// flag; the entries loaded from the file are only read, and without it.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/release.h"
#include "launcher/core/store/file_state.h"

namespace vy::core {

struct hashEntry {
  std::int64_t Size = 0;   // "s"
  std::int64_t MTime = 0;  // "t", nanoseconds since the epoch
  std::string SHA;         // "h", lower-case hexadecimal
};

class hashCache {
 public:
  // Loads the cache file at path; a missing, unreadable or malformed file gives an empty cache.
  // Saving makes the folders below root (when path lies there) without following a link.
  explicit hashCache(std::string path, std::string root = {});
  hashCache(const hashCache&) = delete;
  hashCache& operator=(const hashCache&) = delete;

  // The cached digest, only when the entry's size and time equal info's exactly.
  [[nodiscard]] std::optional<std::string> lookup(std::string_view releasePath, const FileInfo& info);
  // Records (or replaces) the entry of releasePath.
  void store(std::string_view releasePath, const FileInfo& info, std::string_view digest);
  // Records a file just installed, with the release's digest, without reading it. A file
  // that cannot be examined is left out silently.
  void storeInstalled(std::string_view root, const File& file);
  // Writes the cache file (compact JSON, keys in byte order, 0644) when anything changed.
  [[nodiscard]] Status save();

  [[nodiscard]] const std::string& path() const { return path_; }

  // The cache key of a release path: cleanRel, then lower case.
  [[nodiscard]] static std::string keyOf(std::string_view releasePath);

 private:
  // One entry as loaded: its key in keys_, its digest as the 32 bytes that 64 lower-case
  // hexadecimal digits spell. A cache of many files takes a third of what a map of texts takes.
  // Entries and keys are held in blocks that are never moved, since the number of entries is
  // not known until the file has been read: a vector grown to fit would hold up to twice that
  // while it grows.
  struct packedEntry {
    std::uint32_t KeyAt = 0;
    std::uint32_t KeyLength = 0;
    std::int64_t Size = 0;
    std::int64_t MTime = 0;
    std::array<std::uint8_t, 32> SHA{};
  };
  // Adds one loaded entry.
  void pack(std::string_view key, std::int64_t size, std::int64_t mtime, std::string_view sha);
  void loadGeneral(const std::string& text);
  [[nodiscard]] std::string_view keyText(const packedEntry& e) const {
    return {keys_[e.KeyAt / kKeyBlock].get() + e.KeyAt % kKeyBlock, e.KeyLength};
  }
  // Appends a key to keys_ and returns where it starts; none when it is longer than a block.
  [[nodiscard]] std::optional<std::uint32_t> keepKey(std::string_view key);
  [[nodiscard]] const packedEntry* findLoaded(std::string_view key) const;

  const std::string path_;
  const std::string root_;
  // The entries as loaded; never changed afterwards, so read without the lock. Packed ones
  // sorted by key, unique; the few whose digest is another text stay as they were.
  static constexpr std::size_t kKeyBlock = std::size_t{64} << 10;
  std::vector<std::unique_ptr<char[]>> keys_;  // blocks of kKeyBlock bytes
  std::size_t keyBytes_ = 0;                   // where the next key goes in keys_
  std::deque<packedEntry> loaded_;
  std::unordered_map<std::string, hashEntry> loadedOdd_;
  std::mutex mu_;
  // Guarded by mu_: the entries stored since loading, which take precedence over loaded_.
  std::unordered_map<std::string, hashEntry> stored_;
  bool dirty_ = false;
  std::atomic<bool> anyStored_{false};  // stored_ has ever held an entry
};

// The cache of the install folder at root. Never fails.
[[nodiscard]] hashCache openHashCache(std::string_view root);

}  // namespace vy::core
