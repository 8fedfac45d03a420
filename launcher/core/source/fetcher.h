// The download interface that file installation takes: one game file streamed into a writer.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"

namespace vy::core {

// Receives a body in pieces. A failed write ends the transfer with that error.
class Writer {
 public:
  virtual ~Writer() = default;
  [[nodiscard]] virtual Status write(std::span<const std::uint8_t> piece) = 0;
  // Requested once the body is no longer wanted, so that a transfer ends early, even while
  // it waits for the server. May be asked from any thread.
  [[nodiscard]] virtual std::stop_token cancellation() const { return {}; }
};

class fetcher {
 public:
  virtual ~fetcher() = default;
  // Streams the game file at path (with its signed hash and size) into out.
  [[nodiscard]] virtual Status Fetch(std::string_view path, std::string_view sha256, std::int64_t size,
                                     Writer& out) = 0;
  // Whether the next fetches go to a server whose one connection carries many of them at
  // once (HTTP/2), so that more in flight cost no more connections; false when unknown.
  [[nodiscard]] virtual bool multiplexed() const { return false; }
  // The bytes last served for the file with this signed hash were not the file: the next
  // fetch of it asks every cache on the way to take it from the origin again, so that one
  // wrong copy kept by a cache heals instead of failing every player.
  virtual void distrust(std::string_view sha256) { (void)sha256; }

  // One stored piece of a delta update (chunks/<sha256>), or a piece index document
  // (indexes/<sha256>), at most maxSize bytes: the caller's bound, the caller's hash check.
  // A stop ends the transfer early, even while it waits for the server. A source without
  // pieces says so, and callers treat that like any missing piece: the file comes whole.
  [[nodiscard]] virtual Result<Bytes> FetchPiece(std::string_view sha256, std::int64_t maxSize,
                                                 std::stop_token stop = {}) {
    (void)sha256;
    (void)maxSize;
    (void)stop;
    return fail(Error("this source has no delta pieces"));
  }
  [[nodiscard]] virtual Result<Bytes> FetchChunkIndex(std::string_view sha256, std::int64_t size,
                                                      std::stop_token stop = {}) {
    (void)sha256;
    (void)size;
    (void)stop;
    return fail(Error("this source has no piece indexes"));
  }
};

}  // namespace vy::core
