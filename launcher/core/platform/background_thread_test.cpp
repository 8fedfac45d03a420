#include "launcher/core/platform/background_thread.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.h"

namespace vy::core {
namespace {

using namespace std::chrono_literals;

// A body that runs on its own thread until it is stopped, and says where and how it ended.
struct Watched {
  std::atomic<bool> began{false}, ended{false}, sawStop{false};
  std::atomic<std::thread::id> on{};

  auto body() {
    return [this](std::stop_token stop) {
      on = std::this_thread::get_id();
      began = true;
      while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
      std::this_thread::sleep_for(5ms);  // a stop that did not wait for the body would miss this
      sawStop = true;
      ended = true;
    };
  }
};

TEST(BackgroundThread, RunsBesideTheCallerUntilStoppedAndStopWaitsForIt) {
  Watched w;
  Result<BackgroundThread> t = BackgroundThread::start(w.body());
  ASSERT_TRUE(t) << t.error().text();
  ASSERT_TRUE(test::eventually([&] { return w.began.load(); }));
  EXPECT_NE(w.on.load(), std::this_thread::get_id());
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(w.ended) << "ran to its end without being stopped";
  EXPECT_TRUE(t->running());
  t->stop();
  EXPECT_TRUE(w.sawStop);
  EXPECT_FALSE(t->running());
  t->stop();  // a second stop has nothing to do
}

TEST(BackgroundThread, GoingAwayOrBeingReplacedStopsAndJoins) {
  Watched first, second;
  {
    Result<BackgroundThread> a = BackgroundThread::start(first.body());
    ASSERT_TRUE(a);
    BackgroundThread owner = std::move(*a);
    ASSERT_TRUE(test::eventually([&] { return first.began.load(); }));
    Result<BackgroundThread> b = BackgroundThread::start(second.body());
    ASSERT_TRUE(b);
    owner = std::move(*b);
    EXPECT_TRUE(first.ended) << "the thread replaced was joined";
    EXPECT_FALSE(second.ended);
  }
  EXPECT_TRUE(second.ended);
  BackgroundThread none;
  EXPECT_FALSE(none.running());
  none.stop();
}

}  // namespace
}  // namespace vy::core
