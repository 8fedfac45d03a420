#include "launcher/core/net/lane_choice.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(LaneChoice, LargeBodiesSpreadUpToTheBound) {
  struct Case {
    const char* name;
    std::vector<int> large;
    std::size_t want;
  };
  const Case cases[] = {
      {"the first lane while it has none", {0}, 0},
      {"beside a large one, a new lane", {1}, 1},
      {"an earlier lane that has none", {1, 0, 1}, 1},
      {"at the bound, the lane with the fewest", {2, 1, 2, 1}, 1},
      {"at the bound, all alike: the first", {3, 3, 3, 3}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.large.size(), kMaxLanes);
    EXPECT_EQ(laneForLarge(c.large), c.want);
  }
}

// However many come, the lanes never pass their bound and stay within one of each other.
TEST(LaneChoice, NeverPastTheBoundAndEven) {
  std::vector<int> large{0};
  for (int i = 0; i < 1000; ++i) {
    const std::size_t at = laneForLarge(large);
    ASSERT_LE(at, large.size());
    if (at == large.size()) large.push_back(0);
    ASSERT_LE(large.size(), kMaxLanes);
    ++large[at];
  }
  EXPECT_EQ(large.size(), kMaxLanes);
  for (int n : large) EXPECT_EQ(n, 250);
}

}  // namespace
}  // namespace vy::core
