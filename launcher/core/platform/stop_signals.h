// Turns an interrupt (Ctrl-C, SIGINT) or a termination request (SIGTERM) into a stop request
// while an instance lives, so that a console update ends the way a closed window ends it:
// every transfer stopped, temporary files removed. The handler only writes the signal's
// number into a pipe; a thread of this object reads it, requests the stop and gives the
// signals back their earlier actions, so that a second one ends the process as before. A
// signal that was ignored stays ignored. One instance at a time in a process; created and
// destroyed on one thread, read from any.
#pragma once

#include <signal.h>

#include <atomic>
#include <initializer_list>
#include <stop_token>
#include <thread>
#include <vector>

#include "launcher/core/platform/unique_fd.h"

namespace vy::core {

class stopOnSignals {
 public:
  // signals: SIGINT and SIGTERM unless given (a launcher that only waits for its copy takes
  // Ctrl-C alone, which reaches the copy as well).
  explicit stopOnSignals(std::initializer_list<int> signals = {SIGINT, SIGTERM});
  // Gives the signals back their earlier actions.
  ~stopOnSignals();
  stopOnSignals(const stopOnSignals&) = delete;
  stopOnSignals& operator=(const stopOnSignals&) = delete;

  // Stopped once one of the signals arrived.
  [[nodiscard]] std::stop_token token() const { return stop_.get_token(); }
  // The signal that arrived first; 0 while none did.
  [[nodiscard]] int signal() const { return signal_.load(); }

 private:
  void watch();
  void restore();

  std::stop_source stop_;
  std::atomic<int> signal_{0};
  UniqueFd read_;
  UniqueFd write_;
  struct taken {
    int signo;
    struct sigaction old;
  };
  std::vector<taken> taken_;  // set before the watcher starts, only read after
  std::jthread watcher_;
};

}  // namespace vy::core
