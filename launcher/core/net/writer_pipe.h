// Hands a large body to its writer on a helper thread, so that hashing and writing overlap
// the next network reads. Pieces keep their order and at most a few chunks are in flight,
// so memory stays bounded. One producer thread; the writer sees one call at a time.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/source/fetcher.h"

namespace vy::core {

class writerPipe {
 public:
  static constexpr size_t kChunkBytes = 512 * 1024;
  static constexpr size_t kChunksInFlight = 4;

  explicit writerPipe(Writer& out);
  ~writerPipe();
  writerPipe(const writerPipe&) = delete;
  writerPipe& operator=(const writerPipe&) = delete;

  // Queues a copy of piece, waiting while the writer is behind. False once the writer
  // failed; finish() then returns its error.
  [[nodiscard]] bool push(ByteView piece);
  // Hands over what is left, waits for the writer and returns its first failure.
  [[nodiscard]] Status finish();

 private:
  void run();

  Writer& out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Bytes> full_;
  std::vector<Bytes> spare_;
  Bytes filling_;
  bool closed_ = false;
  bool failed_ = false;
  std::optional<Error> err_;
  std::thread thread_;
};

}  // namespace vy::core
