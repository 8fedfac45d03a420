// The SHA-256 of a file while its pieces are being put in place: a thread of its own follows
// the pieces in file order, each as soon as it is written, so that the assembled file is read
// and hashed once, beside the copying and fetching of the pieces after it. ready and abandon
// may be called from any thread; finish from the owner.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::core {

class followingHash {
 public:
  // Hashes fd from offset 0 to fileSize; piece i begins at offsets[i] (ascending, the first 0),
  // which must outlive this. path names the file in errors.
  followingHash(int fd, std::span<const std::int64_t> offsets, std::int64_t fileSize, std::string path);
  // Abandons the hash and waits for its thread.
  ~followingHash();
  followingHash(const followingHash&) = delete;
  followingHash& operator=(const followingHash&) = delete;

  // Piece i holds its bytes now.
  void ready(std::size_t piece);
  // Ends the thread without a digest.
  void abandon();
  // Waits until every piece is ready and hashed: the lower-case hex digest, or the failure to
  // read the file. Call once.
  [[nodiscard]] Result<std::string> finish();

 private:
  void run();
  [[nodiscard]] std::int64_t sizeOf(std::size_t piece) const;

  const int fd_;
  const std::span<const std::int64_t> offsets_;
  const std::int64_t fileSize_;
  const std::string path_;
  std::mutex mu_;
  std::condition_variable moved_;
  std::vector<bool> ready_;
  std::size_t front_ = 0;          // the first piece not ready
  std::int64_t frontBytes_ = 0;    // where it begins
  bool abandoned_ = false;
  std::optional<Result<std::string>> result_;  // set by the thread before it ends
  std::jthread thread_;            // last: started once everything it reads is set
};

}  // namespace vy::core
