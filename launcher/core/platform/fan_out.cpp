#include "launcher/core/platform/fan_out.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace vy::core {
namespace {

// The error a throw becomes; called inside a catch block.
Error thrownError() {
  try {
    throw;
  } catch (const std::exception& e) {
    return errorf("a worker failed: {}", e.what());
  } catch (...) {
    return Error("a worker failed: an unknown exception");
  }
}

// The first failure of several threads.
class firstFailure {
 public:
  // Whether this was the first.
  bool keep(Error err) {
    const std::lock_guard lock(mu_);
    if (failure_) return false;
    failure_ = std::move(err);
    return true;
  }
  [[nodiscard]] Status status() const {
    const std::lock_guard lock(mu_);
    if (failure_) return fail(*failure_);
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::optional<Error> failure_;
};

}  // namespace

std::size_t hardwareWorkers(std::size_t least, std::size_t most) {
  const std::size_t cpus = std::thread::hardware_concurrency();
  return std::clamp(cpus, least, std::max(least, most));
}

Status runWorkers(std::size_t workers, const std::function<void()>& body, const std::function<void()>& ready) {
  if (workers == 0) return {};
  firstFailure failure;
  std::atomic<bool> open{!ready};
  const auto guarded = [&] {
    open.wait(false, std::memory_order_acquire);
    try {
      body();
    } catch (...) {
      failure.keep(thrownError());
    }
  };
  {
    std::vector<std::jthread> threads;
    try {
      threads.reserve(workers - 1);
      for (std::size_t t = 1; t < workers; ++t) threads.emplace_back(guarded);
    } catch (const std::system_error&) {
      // Out of threads: the work goes to those that started, and to this one.
    } catch (const std::bad_alloc&) {
    }
    if (ready) {
      try {
        ready();
      } catch (...) {
        failure.keep(thrownError());
      }
      open.store(true, std::memory_order_release);
      open.notify_all();
    }
    guarded();
  }  // joins every thread
  return failure.status();
}

Status forEachIndex(std::size_t count, const FanOut& fan,
                    const std::function<Status(std::size_t index, std::stop_token stop)>& work) {
  if (count == 0) return {};
  std::stop_source abandon;
  const std::stop_callback onStop(fan.stop, [&] { abandon.request_stop(); });
  std::atomic<std::size_t> next{0};
  firstFailure failure;
  const auto body = [&] {
    while (!abandon.stop_requested()) {
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= count) return;
      Status done;
      try {
        done = work(i, abandon.get_token());
      } catch (...) {
        done = fail(thrownError());
      }
      if (!done) {
        failure.keep(done.error());
        abandon.request_stop();
        return;
      }
    }
  };
  const std::size_t workers = std::clamp<std::size_t>(fan.workers, 1, count);
  if (Status s = runWorkers(workers, body); !s) return s;
  return failure.status();
}

}  // namespace vy::core
