// The SHA-256 of a file while its pieces are being put in place: run, on a thread of the
// caller's, follows the pieces in file order, each as soon as it is written, so that the
// assembled file is read and hashed once, beside the copying and fetching of the pieces after
// it. ready and abandon may be called from any thread, while run runs or before.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::core {

class followingHash {
 public:
  // Hashes fd from offset 0 to fileSize; piece i begins at offsets[i] (ascending, the first 0),
  // which must outlive this. path names the file in errors.
  followingHash(int fd, std::span<const std::int64_t> offsets, std::int64_t fileSize, std::string path);
  followingHash(const followingHash&) = delete;
  followingHash& operator=(const followingHash&) = delete;

  // Piece i holds its bytes now.
  void ready(std::size_t piece);
  // Ends run without a digest.
  void abandon();
  // Hashes the pieces as they become ready, until the last or an abandon. Call once.
  void run();
  // Once run has returned: the lower-case hex digest, or the failure to read the file, or
  // "<path>: the hash was abandoned".
  [[nodiscard]] Result<std::string> result() const;

 private:
  [[nodiscard]] std::int64_t sizeOf(std::size_t piece) const;

  const int fd_;
  const std::span<const std::int64_t> offsets_;
  const std::int64_t fileSize_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable moved_;
  std::vector<bool> ready_;
  std::size_t front_ = 0;        // the first piece not ready
  std::int64_t frontBytes_ = 0;  // where it begins
  bool abandoned_ = false;
  std::optional<Result<std::string>> result_;  // set by run
};

}  // namespace vy::core
