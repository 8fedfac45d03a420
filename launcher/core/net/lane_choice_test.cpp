#include "launcher/core/net/lane_choice.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(LaneChoice, LargeBodiesSpreadAndSmallOnesFillALaneFirst) {
  const int full = kRequestsPerLane;
  struct Case {
    const char* name;
    std::vector<laneLoad> lanes;
    bool large;
    std::size_t want;
  };
  const Case cases[] = {
      {"small on an idle session", {{0, 0}}, false, 0},
      {"small below a lane's share stays", {{full - 1, 0}}, false, 0},
      {"small past a lane's share opens another", {{full, 0}}, false, 1},
      {"small goes to the least busy", {{full, 0}, {3, 0}, {2, 0}}, false, 2},
      {"small on full lanes at the bound shares the least busy",
       {{full + 5, 0}, {full + 1, 1}, {full + 3, 0}, {full + 2, 0}},
       false,
       1},
      {"large on a lane without one", {{10, 0}}, true, 0},
      {"large beside a large opens another", {{1, 1}}, true, 1},
      {"large takes a lane that has none", {{5, 1}, {9, 0}}, true, 1},
      {"large at the bound shares the lane with fewest", {{2, 2}, {1, 1}, {2, 2}, {3, 1}}, true, 1},
      {"a lane with only small requests still takes a large one", {{full + 9, 0}}, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_LE(c.lanes.size(), kMaxLanes);
    EXPECT_EQ(chooseLane(c.lanes, c.large), c.want);
  }
}

// However the requests come, the lanes never pass their bound.
TEST(LaneChoice, NeverPastTheBound) {
  std::vector<laneLoad> lanes{{0, 0}};
  for (int i = 0; i < 1000; ++i) {
    const bool large = i % 3 == 0;
    const std::size_t at = chooseLane(lanes, large);
    ASSERT_LE(at, lanes.size());
    if (at == lanes.size()) lanes.emplace_back();
    ASSERT_LE(lanes.size(), kMaxLanes);
    ++lanes[at].inFlight;
    if (large) ++lanes[at].large;
  }
  EXPECT_EQ(lanes.size(), kMaxLanes);
}

}  // namespace
}  // namespace vy::core
