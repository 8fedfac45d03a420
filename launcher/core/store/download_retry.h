// How often a release file is tried and how long to wait in between, for every installer:
// three attempts, 1 s before the second and 2 s before the third.
#pragma once

#include <chrono>
#include <stop_token>

#include "launcher/core/platform/environment.h"

namespace vy::core {

inline constexpr int kDownloadAttempts = 3;

// The pause before attempt number attempt (2 or 3).
[[nodiscard]] constexpr std::chrono::milliseconds pauseBeforeAttempt(int attempt) {
  return std::chrono::seconds(attempt - 1);
}

// Waits before attempt (>= 2); false when stop was requested, before or during the pause,
// so that no further attempt is made.
[[nodiscard]] bool awaitAttempt(Environment& env, int attempt, const std::stop_token& stop);

}  // namespace vy::core
