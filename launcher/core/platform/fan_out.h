// Work spread over a bounded number of threads, the calling thread among them: with
// background_thread.h, the one place above the system that starts threads. Every call blocks
// until all the threads it started have been joined. Work that throws does not cross a thread:
// the exception becomes the fan-out's failure (see forEachIndex). Thread-safe: calls share
// nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include "launcher/core/errors/error.h"

namespace vy::core {

// The machine's hardware threads, kept within [least, most] (least when it reports none).
[[nodiscard]] std::size_t hardwareWorkers(std::size_t least, std::size_t most);

// Runs body on `workers` threads at once, this one counted (none for 0), and returns when
// every call has returned. When the system cannot start as many threads, those that started
// (at least this one) are all there is, so body must take its work from a shared source rather
// than count on the number. ready, when given, runs on this thread once the others are started
// and before any body begins. A throw out of body ends that call alone and is returned as the
// failure.
[[nodiscard]] Status runWorkers(std::size_t workers, const std::function<void()>& body,
                                const std::function<void()>& ready = {});

struct FanOut {
  // At most this many calls at once, this thread counted; never more than there are items.
  std::size_t workers = 1;
  // Once stopped, no further index is handed out.
  std::stop_token stop = {};
};

// work(index, stop) for each index below count, every one handed out once, in order, to the
// next free worker. The first failure wins: it is returned, no further index is handed out and
// the stop given to work is requested, so that long work may end early; calls already running
// finish. A stop of fan.stop ends the handing out the same way, and success is returned for
// the indexes done: the caller that stopped knows. A throw out of work is a failure too.
[[nodiscard]] Status forEachIndex(std::size_t count, const FanOut& fan,
                                  const std::function<Status(std::size_t index, std::stop_token stop)>& work);

// work(index) for every index below count on up to hardwareWorkers(1, 16) threads, each index
// done whatever the others did (work keeps its own outcomes, by index). Fails only when work
// threw; the indexes not yet started are then not done.
template <class Work>
requires std::is_invocable_r_v<void, const Work&, std::size_t>
[[nodiscard]] Status forEachParallel(std::size_t count, const Work& work) {
  return forEachIndex(count, FanOut{.workers = hardwareWorkers(1, 16)}, [&](std::size_t i, const std::stop_token&) {
    work(i);
    return Status{};
  });
}

}  // namespace vy::core
