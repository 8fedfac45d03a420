// One GET as the asset client sees it: where the body of the final response goes, how much
// of it is accepted, and what came of it. Owned by one request on one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/source/fetcher.h"

namespace vy::core {

// Keeps the last failure of reading a response body, apart from failures of the writer
// the body goes to, so that only a network read failure moves the client on.
class readTracker {
 public:
  // network: the read broke off because the connection did (stalled, timed out, dropped),
  // not because of what the server sent.
  void record(Error err, bool network = false) {
    err_ = std::move(err);
    network_ = network;
  }
  [[nodiscard]] const std::optional<Error>& err() const { return err_; }
  [[nodiscard]] bool network() const { return err_.has_value() && network_; }

 private:
  std::optional<Error> err_;
  bool network_ = false;
};

struct Transfer {
  // A 200 body goes to out, or into body when out is null, and is cut off once limit bytes
  // were taken (callers pass their limit + 1 to see an oversized body). Any other status
  // is drained for at most kDrainBytes and dropped.
  static constexpr std::int64_t kDrainBytes = 4096;
  std::int64_t limit = 0;
  Writer* out = nullptr;
  // Ask caches on the way for the origin's copy ("Cache-Control: no-cache").
  bool revalidate = false;

  // Filled by the request.
  long status = 0;
  Bytes body;
  std::int64_t count = 0;         // body bytes taken (of a 200 response)
  bool limitReached = false;      // count reached limit and the transfer was cut off
  std::optional<Error> writeErr;  // out refused a piece
  readTracker reader;             // the body read broke off after the response arrived
  // The response came over a connection that carries several requests at once (HTTP/2).
  bool multiplexed = false;
  // The request failed before any response because the server could not be reached or did
  // not answer (refused, not resolved, timed out, dropped); after a fail-over, on every base.
  bool noAnswer = false;
};

}  // namespace vy::core
