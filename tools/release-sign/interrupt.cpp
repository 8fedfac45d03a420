#include "tools/release-sign/interrupt.h"

#include <csignal>

#include <atomic>

namespace vy::sign {
namespace {

std::atomic<bool> gInterrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free, "the flag is set from a signal handler");

extern "C" void onSignal(int sig) {
  gInterrupted.store(true);
  // The next one is not caught: an operator who presses Ctrl-C twice means it.
  std::signal(sig, SIG_DFL);
}

}  // namespace

void catchInterruptions() {
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

bool interrupted() { return gInterrupted.load(); }

core::Status stopIfInterrupted() {
  if (interrupted()) return core::fail(ErrInterrupted);
  return {};
}

}  // namespace vy::sign
