#include "launcher/core/net/lane_choice.h"

namespace vy::core {

std::size_t chooseLane(const std::vector<laneLoad>& lanes, bool large) {
  const bool canGrow = lanes.size() < kMaxLanes;
  std::size_t best = 0;
  if (large) {
    // The first lane without a large body; a new one while allowed; else the lane with the
    // fewest large bodies, the earliest of them.
    for (std::size_t i = 0; i < lanes.size(); ++i) {
      if (lanes[i].large == 0) return i;
      if (lanes[i].large < lanes[best].large) best = i;
    }
    return canGrow ? lanes.size() : best;
  }
  // The least busy lane; a new one only when every lane carries its share.
  for (std::size_t i = 1; i < lanes.size(); ++i) {
    if (lanes[i].inFlight < lanes[best].inFlight) best = i;
  }
  if (lanes[best].inFlight >= kRequestsPerLane && canGrow) return lanes.size();
  return best;
}

}  // namespace vy::core
