// The render loop's clock: a source of ticks that also ends when the run is cancelled. Tests
// give the loop their own source; the window uses steadyTicker. One loop per source object.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>

namespace vy::app {

// Blocks until the next tick (true) or until stop is requested (false).
using tickSource = std::function<bool(std::stop_token)>;

inline constexpr std::chrono::milliseconds kRenderInterval{50};

// Ticks every interval on the steady clock; a tick missed by a slow caller is dropped, not
// delivered late in a burst.
[[nodiscard]] tickSource steadyTicker(std::chrono::milliseconds interval = kRenderInterval);

}  // namespace vy::app
