// Which connection a request to an HTTP/2 origin goes on. One TCP connection carries about one
// window's worth over the round trip of a long link, so a large body beside another takes a
// connection of its own, up to a small bound. Everything else shares the first: past its
// streams libcurl opens another by itself, and measured on a 50 ms link small files gained
// nothing from more connections at the same number in flight. Each lane is a transfer loop of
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

// The lane for the next large body, given the large bodies in flight on each lane: an index, or
// large.size() for a new lane (never past kMaxLanes). large is never empty.
[[nodiscard]] std::size_t laneForLarge(const std::vector<int>& large);

}  // namespace vy::core
