#include "launcher/core/platform/continued_count.h"

#include <signal.h>

#include <atomic>

namespace vy::core {
namespace {

std::atomic<std::uint64_t> gContinued{0};
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

extern "C" void onContinue(int) { gContinued.fetch_add(1, std::memory_order_relaxed); }

bool install() {
  struct sigaction old {};
  // Someone else's handler stays: the process continues all the same, only uncounted.
  if (::sigaction(SIGCONT, nullptr, &old) != 0 || old.sa_handler != SIG_DFL) return false;
  struct sigaction sa {};
  sa.sa_handler = onContinue;
  sigemptyset(&sa.sa_mask);
  // Restarted calls: a read or write that the stop interrupted must not fail for it.
  sa.sa_flags = SA_RESTART;
  return ::sigaction(SIGCONT, &sa, nullptr) == 0;
}

}  // namespace

std::uint64_t continuedCount() {
  [[maybe_unused]] static const bool installed = install();
  return gContinued.load(std::memory_order_relaxed);
}

}  // namespace vy::core
