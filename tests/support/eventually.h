// Test-only: waits for a condition that another thread or process makes true. Polls; safe to
// call from any thread.
#pragma once

#include <chrono>
#include <thread>

namespace vy::test {

// Whether pred held within limit (checked every 2 ms).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace vy::test
