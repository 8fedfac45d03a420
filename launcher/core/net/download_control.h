// What a player controls of the downloads in flight, shared by every asset client of the
// process: a bandwidth limit over all of them at once (one token bucket that every response
// body takes from, HTTP/1.1 connections and HTTP/2 streams alike) and pause. Thread-safe: the
// front ends set it from their threads, the transfer loops read it from theirs.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>

namespace vy::core {

class downloadControl {
 public:
  using Clock = std::chrono::steady_clock;

  // Bytes a second over all downloads; 0: no limit.
  void setLimit(std::int64_t bytesPerSecond);
  [[nodiscard]] std::int64_t limit() const;

  // Paused, no body byte is taken: the transfers in flight are ended where they are, and each
  // asks for its rest once resumed. New requests for files wait.
  void pause();
  void resume();
  [[nodiscard]] bool paused() const;
  // Waits while paused; false when stop came first.
  [[nodiscard]] bool awaitRunning(const std::stop_token& stop);

  // The receive path, for n body bytes that arrived: zero when they may be taken (and they are
  // counted against the limit), otherwise how long until the limit lets any byte through.
  // Past the limit the bucket goes into debt, so the mean over time is the limit.
  [[nodiscard]] Clock::duration admit(std::int64_t n, Clock::time_point now = Clock::now());
  // How long from now until admit takes bytes again; zero when it would now.
  [[nodiscard]] Clock::duration waitFor(Clock::time_point now = Clock::now()) const;
  // Body bytes admitted so far.
  [[nodiscard]] std::int64_t admitted() const;

  // wake is called, from the thread that changed anything, after every change of the limit or
  // of pause; the transfer loops use it to look again at once.
  [[nodiscard]] int subscribe(std::function<void()> wake);
  void unsubscribe(int id);

 private:
  void changed();
  // Refills the bucket up to now: mu_ held.
  void refill(Clock::time_point now);

  mutable std::mutex mu_;
  std::condition_variable_any runningCv_;
  std::int64_t limit_ = 0;
  bool paused_ = false;
  double tokens_ = 0;  // may go below zero: debt of bytes taken past the limit
  Clock::time_point filled_{};
  std::int64_t admitted_ = 0;
  // Held while the wakes are called, so that an unsubscribed one is never called after.
  std::mutex wakeMu_;
  int nextId_ = 0;
  std::map<int, std::function<void()>> wakes_;
};

// Bodies of at least this many bytes come over a connection of their own while a limit is set.
inline constexpr std::int64_t kOwnConnectionBytes = 1024 * 1024;

// Whether a body of whole bytes (0: not known) should come over a connection of its own
// (HTTP/1.1) rather than as one stream of a shared HTTP/2 connection. Held back by the limit, a
// stream of a shared connection keeps arriving into memory, as libcurl reads the connection for
// the other streams and widens the held one's window, so that the line carries many times the
// limit; on a connection of its own a body held back is held back by TCP itself.
[[nodiscard]] bool wantsOwnConnection(const downloadControl* control, std::int64_t whole);

}  // namespace vy::core
