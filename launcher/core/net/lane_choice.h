// Which connection a request to an HTTP/2 origin goes on. One TCP connection carries about one
// stream's worth of a long link (its window over the round trip), and one HTTP/2 connection
// only so many requests per round trip; a large file, or requests past what one connection
// carries well, take a further connection, up to a small bound. Each lane is a transfer loop of
// its own, whose connections no other lane shares.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vy::core {

// A body of at least this many bytes wants a connection to itself while there is one to have.
inline constexpr std::int64_t kLargeBody = 16 * 1024 * 1024;
// Connections to one origin at most, each on its own lane.
inline constexpr std::size_t kMaxLanes = 4;
// Requests in flight on one lane before the next goes on a further one.
inline constexpr int kRequestsPerLane = 64;

struct laneLoad {
  int inFlight = 0;  // requests on the lane, large ones included
  int large = 0;     // of them, large bodies
};

// The lane for the next request: an index into lanes, or lanes.size() for a new one (never
// past kMaxLanes). lanes is never empty.
[[nodiscard]] std::size_t chooseLane(const std::vector<laneLoad>& lanes, bool large);

}  // namespace vy::core
