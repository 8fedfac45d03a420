// How often a release file is tried and how long to wait in between, for every installer:
// three attempts, 1 s before the second and 2 s before the third. An attempt that failed while
// the whole process was stopped and continued (Ctrl-Z, then fg) is no attempt: the stop, not
// the link, ran out the stall rule or the server's patience, so it is made again, at once and
// uncounted, and resumes from what it left.
#pragma once

#include <chrono>
#include <stop_token>
#include <type_traits>

#include "launcher/core/platform/continued_count.h"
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

// One attempt (a callable giving a value that tests true on success), made again for as long
// as it fails having spanned a continue of the process. Each repetition takes a SIGCONT of its
// own, so this ends.
template <class Attempt>
[[nodiscard]] std::invoke_result_t<Attempt&> attemptOnce(const std::stop_token& stop, Attempt&& attempt) {
  for (;;) {
    const std::uint64_t before = continuedCount();
    auto r = attempt();
    if (r || stop.stop_requested() || continuedCount() == before) return r;
  }
}

}  // namespace vy::core
