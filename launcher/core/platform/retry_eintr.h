// System calls restarted when a signal interrupts them before they did anything.
#pragma once

#include <cerrno>
#include <utility>

namespace vy::core {

// Calls call() until it returns anything but -1 with errno EINTR, and returns that. For the
// calls that report failure as -1 and errno (read, write, waitpid, flock, getrandom...); never
// for close, whose descriptor is gone even when it says EINTR.
template <class Call>
auto retryOnEintr(Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    if (result != static_cast<decltype(result)>(-1) || errno != EINTR) return result;
  }
}

}  // namespace vy::core
