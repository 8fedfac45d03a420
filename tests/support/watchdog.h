// Test-only: runs a call that must not hang (reading a FIFO without a writer, hashing an
// endless device) on a thread of its own. A call still running after the limit would block
// the whole test run, so the process then ends with a message and the test fails. One
// watched call at a time per thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <utility>

namespace vy::test {

inline constexpr std::chrono::seconds kHangLimit{30};

// The call's result, once it has returned within limit.
template <class F>
auto returnsWithin(const std::string& what, F&& call, std::chrono::seconds limit = kHangLimit) {
  auto done = std::async(std::launch::async, std::forward<F>(call));
  if (done.wait_for(limit) != std::future_status::ready) {
    // The stuck thread cannot be stopped, and the future's destructor would wait for it.
    std::fprintf(stderr, "HANG: %s did not return within %lld s\n", what.c_str(),
                 static_cast<long long>(limit.count()));
    std::fflush(stderr);
    std::fflush(stdout);
    std::_Exit(1);
  }
  return done.get();
}

}  // namespace vy::test
