#include "launcher/core/platform/fan_out.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace vy::core {
namespace {

using namespace std::chrono_literals;

// Waits for stop, for at most a while, so that a fan-out that never stops its work fails the
// test instead of hanging it.
bool waitForStop(const std::stop_token& stop) {
  for (int i = 0; i < 20000 && !stop.stop_requested(); ++i) std::this_thread::sleep_for(1ms);
  return stop.stop_requested();
}

TEST(ForEachIndex, NoItemsCallNothing) {
  for (const std::size_t workers : {0, 1, 8}) {
    SCOPED_TRACE(workers);
    bool called = false;
    const Status s = forEachIndex(0, FanOut{.workers = workers}, [&](std::size_t, const std::stop_token&) {
      called = true;
      return Status{};
    });
    EXPECT_TRUE(s);
    EXPECT_FALSE(called);
  }
}

TEST(ForEachIndex, OneWorkerIsThisThreadInOrderAndStopsAtTheFirstFailure) {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::size_t> seen;
  const Status s = forEachIndex(10, FanOut{.workers = 1}, [&](std::size_t i, const std::stop_token&) -> Status {
    EXPECT_EQ(std::this_thread::get_id(), self);
    seen.push_back(i);
    if (i == 4) return fail(Error("four failed"));
    return {};
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "four failed");
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
}

TEST(ForEachIndex, EveryIndexOnceAndNeverMoreWorkersThanAllowed) {
  struct Case {
    std::size_t items;
    std::size_t workers;
  };
  for (const Case& c : {Case{1, 8}, Case{3, 8}, Case{200, 3}, Case{5000, 16}}) {
    SCOPED_TRACE(testing::Message() << c.items << " items, " << c.workers << " workers");
    std::vector<std::atomic<int>> done(c.items);
    std::atomic<int> running{0}, most{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
    const Status s = forEachIndex(c.items, FanOut{.workers = c.workers}, [&](std::size_t i, const std::stop_token&) {
      const int now = ++running;
      for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
      }
      {
        const std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
      }
      if (i % 16 == 0) std::this_thread::sleep_for(100us);
      ++done[i];
      --running;
      return Status{};
    });
    ASSERT_TRUE(s) << s.error().text();
    for (std::size_t i = 0; i < c.items; ++i) ASSERT_EQ(done[i].load(), 1) << "index " << i;
    EXPECT_LE(static_cast<std::size_t>(most.load()), std::min(c.items, c.workers));
    EXPECT_LE(threads.size(), std::min(c.items, c.workers));
  }
}

TEST(ForEachIndex, TheFirstFailureWinsStopsTheOthersAndStartsNothingAfter) {
  // Index 0 fails at once; every other one waits for its stop. Were the others not stopped
  // they would run out their wait; were more handed out, an index past the first few starts.
  constexpr std::size_t kWorkers = 4;
  std::mutex mu;
  std::vector<std::size_t> started;
  std::atomic<int> stoppedInTime{0};
  const Status s = forEachIndex(1000, FanOut{.workers = kWorkers}, [&](std::size_t i, const std::stop_token& stop) {
    {
      const std::lock_guard lock(mu);
      started.push_back(i);
    }
    if (i == 0) return Status(fail(Error("the first")));
    if (waitForStop(stop)) ++stoppedInTime;
    return Status(fail(Error("a later one")));
  });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "the first");
  for (const std::size_t i : started) EXPECT_LT(i, kWorkers);
  EXPECT_EQ(stoppedInTime.load(), static_cast<int>(started.size()) - 1);
}

TEST(ForEachIndex, ACallersStopEndsTheHandingOutWithoutAFailure) {
  std::stop_source stop;
  std::vector<std::size_t> seen;
  bool workSawIt = false;
  const Status s =
      forEachIndex(10, FanOut{.workers = 1, .stop = stop.get_token()}, [&](std::size_t i, const std::stop_token& mine) {
        seen.push_back(i);
        if (i == 2) {
          stop.request_stop();
          workSawIt = mine.stop_requested();
        }
        return Status{};
      });
  EXPECT_TRUE(s);
  EXPECT_TRUE(workSawIt);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1, 2}));

  seen.clear();
  const Status before = forEachIndex(10, FanOut{.workers = 4, .stop = stop.get_token()}, [&](std::size_t i, auto) {
    seen.push_back(i);
    return Status{};
  });
  EXPECT_TRUE(before);
  EXPECT_TRUE(seen.empty()) << "stopped before it began";
}

TEST(ForEachIndex, AThrowIsAFailureOnWhicheverThreadItHappens) {
  struct Case {
    const char* name;
    std::size_t workers;
    bool standard;
  };
  for (const Case& c :
       {Case{"this thread", 1, true}, Case{"worker threads", 8, true}, Case{"not a std::exception", 8, false}}) {
    SCOPED_TRACE(c.name);
    const Status s = forEachIndex(64, FanOut{.workers = c.workers}, [&](std::size_t i, const std::stop_token&) {
      if (i % 2 == 1) {
        if (c.standard) throw std::runtime_error("boom");
        throw 7;
      }
      return Status{};
    });
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().text(), c.standard ? "a worker failed: boom" : "a worker failed: an unknown exception");
  }
}

TEST(RunWorkers, ReadyRunsBeforeAnyBodyAndEveryWorkerRuns) {
  std::atomic<bool> ready{false};
  std::atomic<int> early{0}, ran{0};
  const Status s = runWorkers(
      6,
      [&] {
        if (!ready.load()) ++early;
        ++ran;
      },
      [&] {
        std::this_thread::sleep_for(20ms);  // time for a started thread to run ahead, were it let
        ready = true;
      });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(early.load(), 0);
  EXPECT_EQ(ran.load(), 6);
  EXPECT_TRUE(runWorkers(0, [] { ADD_FAILURE() << "no worker asked for"; }));
}

TEST(ForEachParallel, DoesEveryIndexWhateverTheOthersDid) {
  std::vector<std::atomic<int>> done(3000);
  const Status s = forEachParallel(done.size(), [&](std::size_t i) { ++done[i]; });
  ASSERT_TRUE(s) << s.error().text();
  for (std::size_t i = 0; i < done.size(); ++i) ASSERT_EQ(done[i].load(), 1) << "index " << i;
  const std::size_t workers = hardwareWorkers(1, 16);
  EXPECT_GE(workers, 1u);
  EXPECT_LE(workers, 16u);
  EXPECT_EQ(hardwareWorkers(1000, 2000), 1000u) << "no machine here has a thousand threads";
}

}  // namespace
}  // namespace vy::core
