#include "launcher/core/platform/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "launcher/core/platform/retry_eintr.h"

namespace vy::core {
namespace {

// The pipe's write end for the handler; lock-free, so reading it in a handler is safe.
std::atomic<int> gWriteEnd{-1};
static_assert(std::atomic<int>::is_always_lock_free);

// Only async-signal-safe calls: one write that never blocks, and errno kept for the
// interrupted code.
extern "C" void onStopSignal(int signo) {
  const int saved = errno;
  const int fd = gWriteEnd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(signo);
    (void)!::write(fd, &b, 1);
  }
  errno = saved;
}

void closeOnExec(int fd) { (void)::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// Takes signo unless it is ignored (a launcher started with nohup keeps it so); whether it did.
bool take(int signo, struct sigaction& old) {
  if (::sigaction(signo, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) return false;
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // Restarted calls: an interrupted read or write elsewhere must not fail for it.
  sa.sa_flags = SA_RESTART;
  return ::sigaction(signo, &sa, nullptr) == 0;
}

}  // namespace

stopOnSignals::stopOnSignals(std::initializer_list<int> signals) {
  int fds[2];
  // No pipe, no handlers: the signals keep their actions, as without this object.
  if (::pipe(fds) != 0) return;
  read_.reset(fds[0]);
  write_.reset(fds[1]);
  closeOnExec(fds[0]);
  closeOnExec(fds[1]);
  // A full pipe must not block the handler; one byte already says enough.
  (void)::fcntl(fds[1], F_SETFL, O_NONBLOCK);
  gWriteEnd.store(fds[1]);
  // The handlers first: what arrives before the watcher runs waits in the pipe, and the
  // watcher reads what it restores only once it is set.
  for (int signo : signals) {
    struct sigaction old {};
    if (take(signo, old)) taken_.push_back({signo, old});
  }
  try {
    watcher_ = std::jthread([this] { watch(); });
  } catch (const std::system_error&) {
    // Out of threads: nobody would read the pipe, so the signals keep their actions.
    restore();
    gWriteEnd.store(-1);
  }
}

stopOnSignals::~stopOnSignals() {
  restore();
  gWriteEnd.store(-1);
  if (watcher_.joinable()) {
    // A zero byte ends the watcher; the write end blocks no longer than the pipe is full,
    // and the watcher keeps emptying it.
    const unsigned char quit = 0;
    (void)::fcntl(write_.get(), F_SETFL, 0);
    (void)retryOnEintr([&] { return ::write(write_.get(), &quit, 1); });
    watcher_.join();
  }
}

void stopOnSignals::restore() {
  for (const taken& t : taken_) (void)::sigaction(t.signo, &t.old, nullptr);
}

void stopOnSignals::watch() {
  for (;;) {
    unsigned char b = 0;
    const ssize_t n = retryOnEintr([&] { return ::read(read_.get(), &b, 1); });
    if (n <= 0 || b == 0) return;
    int expected = 0;
    if (signal_.compare_exchange_strong(expected, b)) {
      // A second signal now acts as it did before: whoever insists ends the process.
      restore();
      stop_.request_stop();
    }
  }
}

}  // namespace vy::core
