#include "launcher/core/net/lane_choice.h"

namespace vy::core {

std::size_t laneForLarge(const std::vector<int>& large) {
  // The first lane without a large body; a new one while allowed; else the lane with the fewest,
  // the earliest of them.
  std::size_t best = 0;
  for (std::size_t i = 0; i < large.size(); ++i) {
    if (large[i] == 0) return i;
    if (large[i] < large[best]) best = i;
  }
  return large.size() < kMaxLanes ? large.size() : best;
}

}  // namespace vy::core
