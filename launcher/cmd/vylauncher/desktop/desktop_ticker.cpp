/*
 * Builds a blocking tick source whose deadline sits in a shared clock, so copies of the function
 * follow one schedule.
 */
#include "launcher/cmd/vylauncher/desktop/desktop_ticker.h"

#include <condition_variable>
#include <memory>
#include <mutex>

namespace vy::app {

tickSource steadyTicker(std::chrono::milliseconds interval) {
  struct clock {
    std::mutex mu;
    std::condition_variable_any cv;  // never notified: only the stop request wakes it early
    std::chrono::steady_clock::time_point next = std::chrono::steady_clock::now();
  };
  auto c = std::make_shared<clock>();
  return [c, interval](std::stop_token stop) {
    std::unique_lock lock(c->mu);
    const auto now = std::chrono::steady_clock::now();
    c->next += interval;
    if (c->next < now) c->next = now + interval;
    // The predicate stays false, so timeout and stop both return false from the wait; the token
    // tells them apart.
    return !c->cv.wait_until(lock, stop, c->next, [] { return false; }) && !stop.stop_requested();
  };
}

}  // namespace vy::app
