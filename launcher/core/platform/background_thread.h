// A thread beside the caller's for work that lasts as long as its owner (a progress line, a
// lease kept alive): asked to stop through its token and joined when the owner stops it or
// goes. Starting one reports a system without threads to spare as a value. Move-only; one
// owner thread at a time.
#pragma once

#include <functional>
#include <stop_token>
#include <thread>

#include "launcher/core/errors/error.h"

namespace vy::core {

class BackgroundThread {
 public:
  BackgroundThread() = default;

  // Runs body(stop) on a thread of its own; "start a thread: <reason>" when none can start.
  [[nodiscard]] static Result<BackgroundThread> start(std::function<void(std::stop_token)> body);

  // Whether a thread was started and not yet stopped.
  [[nodiscard]] bool running() const { return thread_.joinable(); }
  // Asks the body to stop and waits for it to return; nothing when none runs.
  void stop();

 private:
  std::jthread thread_;
};

}  // namespace vy::core
