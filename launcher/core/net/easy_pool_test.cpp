#include "launcher/core/net/easy_pool.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace vy::core {
namespace {

// Handles come back to the pool whichever way their lease ends, up to the pool's bound; those
// past it are freed. Only new handles are set up, each once.
TEST(EasyPool, LeasesComeBackUpToTheBound) {
  int setUps = 0;
  easyPool pool(2, [&](easyHandle& h) {
    ++setUps;
    h.context = &setUps;
  });
  std::set<easyHandle*> first;
  {
    std::vector<easyPool::lease> leases;
    for (int i = 0; i < 3; ++i) {
      leases.push_back(pool.acquire());
      ASSERT_NE(leases.back()->easy, nullptr);
      EXPECT_EQ(leases.back()->context, &setUps);
      first.insert(leases.back().get());
    }
    EXPECT_EQ(pool.idle(), 0u);
  }
  EXPECT_EQ(setUps, 3);
  EXPECT_EQ(pool.idle(), 2u);

  easyPool::lease again = pool.acquire();
  EXPECT_TRUE(first.contains(again.get()));
  EXPECT_EQ(setUps, 3);
  EXPECT_EQ(pool.idle(), 1u);
  // A lease handed on and reset goes back the same way.
  easyPool::lease moved = std::move(again);
  moved.reset();
  EXPECT_EQ(pool.idle(), 2u);
}

}  // namespace
}  // namespace vy::core
