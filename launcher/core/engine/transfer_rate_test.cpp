// The smoothed speed and the time left that both front ends show.
#include "launcher/core/engine/transfer_rate.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

using namespace std::chrono_literals;
using Clock = transferRate::Clock;

TEST(TransferRate, ASteadyFlowReadsAsItsRateAndBurstsAreSmoothed) {
  const Clock::time_point t0 = Clock::now();
  transferRate steady;
  for (int i = 0; i <= 100; ++i) steady.sample(t0 + i * 100ms, i * 200'000);  // 2 MB/s
  ASSERT_TRUE(steady.bytesPerSecond());
  EXPECT_NEAR(*steady.bytesPerSecond(), 2'000'000, 1);
  EXPECT_EQ(steady.timeLeft(10'000'000), 5s);

  // 4 MB in one half-second, nothing the next: the speed stays near the mean, 4 MB/s.
  transferRate bursty;
  std::int64_t arrived = 0;
  for (int i = 0; i <= 60; ++i) {
    bursty.sample(t0 + i * 500ms, arrived);
    if (i % 2 == 0) arrived += 4'000'000;
  }
  ASSERT_TRUE(bursty.bytesPerSecond());
  EXPECT_NEAR(*bursty.bytesPerSecond(), 4'000'000, 4'000'000 * 0.15);

  // Samples come faster than the least step: the first ones are taken together.
  transferRate quick;
  quick.sample(t0, 0);
  quick.sample(t0 + 50ms, 1'000'000);
  EXPECT_FALSE(quick.bytesPerSecond());
  quick.sample(t0 + 1200ms, 1'200'000);
  ASSERT_TRUE(quick.bytesPerSecond());
  EXPECT_NEAR(*quick.bytesPerSecond(), 1'000'000, 1);
  quick.reset();
  EXPECT_FALSE(quick.bytesPerSecond());
}

TEST(TransferRate, TextsOfFiguresAndTimesLeft) {
  struct Case {
    std::chrono::seconds left;
    const char* text;
  };
  const Case cases[] = {{0s, "0 s left"},         {59s, "59 s left"},     {60s, "1 min left"},
                        {61s, "2 min left"},      {3540s, "59 min left"}, {3600s, "1 h 0 min left"},
                        {7501s, "2 h 6 min left"}};
  for (const Case& c : cases) EXPECT_EQ(timeLeftText(c.left), c.text) << c.left.count();
  EXPECT_EQ(speedText(4.4 * 1024 * 1024), "4.4 MB/s");

  const Clock::time_point t0 = Clock::now();
  transferRate rate;
  rate.sample(t0, 0);
  EXPECT_EQ(downloadFigures(12'897'485, 1LL << 30, rate), "12.3 MB of 1.0 GB");
  rate.sample(t0 + 2s, 8LL << 20);  // 4 MB/s
  EXPECT_EQ(downloadFigures(12'897'485, 1LL << 30, rate), "12.3 MB of 1.0 GB  \u2022  4.0 MB/s  \u2022  5 min left");
}

}  // namespace
}  // namespace vy::core
