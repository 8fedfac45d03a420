// The download interface that file installation takes: one game file streamed into a writer.
#pragma once

#include <cstdint>
#include <span>
#include <stop_token>
#include <string_view>

#include "launcher/core/errors/error.h"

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
};

}  // namespace vy::core
