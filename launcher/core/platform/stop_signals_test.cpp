#include "launcher/core/platform/stop_signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

namespace vy::core {
namespace {

using namespace std::chrono_literals;

bool stoppedWithin(const std::stop_token& t, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!t.stop_requested() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
  return t.stop_requested();
}

void (*handlerOf(int signo))(int) {
  struct sigaction now {};
  ::sigaction(signo, nullptr, &now);
  return now.sa_handler;
}

extern "C" void countingHandler(int) {}

TEST(StopOnSignals, EitherSignalStopsOnceAndASecondOneFindsTheEarlierAction) {
  for (int signo : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signo);
    struct sigaction before {};
    before.sa_handler = countingHandler;
    sigemptyset(&before.sa_mask);
    ASSERT_EQ(::sigaction(signo, &before, nullptr), 0);
    {
      stopOnSignals s;
      EXPECT_FALSE(s.token().stop_requested());
      EXPECT_EQ(s.signal(), 0);
      EXPECT_NE(handlerOf(signo), countingHandler);
      ASSERT_EQ(::raise(signo), 0);
      ASSERT_TRUE(stoppedWithin(s.token(), 10s));
      EXPECT_EQ(s.signal(), signo);
      // Given back at once: a second signal would act as before.
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (handlerOf(signo) != countingHandler && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      EXPECT_EQ(handlerOf(signo), countingHandler);
    }
    EXPECT_EQ(handlerOf(signo), countingHandler);
    ::signal(signo, SIG_DFL);
  }
}

TEST(StopOnSignals, WithoutASignalNothingStopsAndTheActionsComeBack) {
  {
    stopOnSignals s;
    EXPECT_NE(handlerOf(SIGINT), SIG_DFL);
    EXPECT_NE(handlerOf(SIGTERM), SIG_DFL);
    std::this_thread::sleep_for(20ms);
    EXPECT_FALSE(s.token().stop_requested());
  }
  EXPECT_EQ(handlerOf(SIGINT), SIG_DFL);
  EXPECT_EQ(handlerOf(SIGTERM), SIG_DFL);
}

// Started with nohup or in the background of a script, an ignored signal stays ignored.
TEST(StopOnSignals, AnIgnoredSignalStaysIgnored) {
  ::signal(SIGINT, SIG_IGN);
  {
    stopOnSignals s;
    EXPECT_EQ(handlerOf(SIGINT), SIG_IGN);
    ASSERT_EQ(::raise(SIGINT), 0);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(s.token().stop_requested());
  }
  EXPECT_EQ(handlerOf(SIGINT), SIG_IGN);
  ::signal(SIGINT, SIG_DFL);
}

}  // namespace
}  // namespace vy::core
