// One GET as the asset client sees it: where the body of the final response goes and how much
// of it is accepted (Transfer), and what came of it, as one value (Outcome). Owned by one
// request on one thread.
#pragma once

#include <cstdint>
#include <optional>

#include "launcher/core/errors/error.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/source/fetcher.h"

namespace vy::core {

struct Transfer {
  // A 200 body goes to out, or into body when out is null, and is cut off once limit bytes
  // were taken (callers pass their limit + 1 to see an oversized body). Any other status
  // is drained for at most kDrainBytes and dropped.
  static constexpr std::int64_t kDrainBytes = 4096;
  std::int64_t limit = 0;
  Writer* out = nullptr;
  // Ask caches on the way for the origin's copy ("Cache-Control: no-cache").
  bool revalidate = false;

  // A resumed download: Range asks for the body from byte from of a file of whole bytes. Only a
  // 206 whose Content-Range is exactly that rest, unencoded, is taken (Outcome::rangeTaken),
  // counted against limit - from; a 200 is the whole file from 0; any other 206 is refused like
  // an error status. from 0: no Range is sent.
  std::int64_t from = 0;
  std::int64_t whole = 0;

  // The body taken, when out is null.
  Bytes body;
};

// What came of one GET.
struct Outcome {
  enum class Kind {
    // A final response arrived and its body was read to its end, or to the limit.
    Complete,
    // A final response arrived and its body read broke off: error; network when the connection
    // did (stalled, timed out, dropped), not because of what the server sent.
    BodyBroken,
    // A final response arrived and the writer refused a piece, or the body was abandoned.
    WriterFailed,
    // Ended, or never started, because the downloads were paused: what the writer took stands,
    // and the rest is to be asked for once they are resumed.
    Paused,
    // No final response arrived (resolve, connect, TLS, pin, redirect, oversized headers or
    // timeout failure): error; network when the server could not be reached or did not answer
    // (refused, not resolved, timed out, dropped), after a fail-over on every base.
    NoResponse,
  };
  Kind kind = Kind::Complete;
  std::optional<Error> error;  // every kind but Complete
  bool network = false;
  long status = 0;  // of the final response
  // The 206 was the rest asked for; its body begins at from.
  bool rangeTaken = false;
  std::int64_t count = 0;     // body bytes taken (of a 200 response or the rest)
  bool limitReached = false;  // count reached limit and the transfer was cut off
  // The response came over a connection that carries several requests at once (HTTP/2).
  bool multiplexed = false;

  // Whether a final response arrived, whatever became of its body.
  [[nodiscard]] bool answered() const { return kind != Kind::NoResponse && kind != Kind::Paused; }
};

}  // namespace vy::core
