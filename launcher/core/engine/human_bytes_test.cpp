#include "launcher/core/engine/human_bytes.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(HumanBytes, UnitChosenOnTheIntegerQuotient) {
  struct Case {
    std::int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},
      {1048576, "1.0 MB"},
      {5LL * 1024 * 1024 * 1024, "5.0 GB"},
      {1LL << 40, "1.0 TB"},
      {(1LL << 50) - 1, "1024.0 TB"},
      {1LL << 52, "4096.0 TB"},  // letters stop at T
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(humanBytes(c.n), c.want);
  }
}

// The saving told before a download; with nothing left to fetch it says so in its own words.
TEST(FetchText, TellsWhatComesAndWhatIsAlreadyHere) {
  struct Case {
    std::int64_t toFetch, total;
    const char* want;
  };
  const Case cases[] = {
      {3250586, std::int64_t{2} << 30, "downloading 3.1 MB of 2.0 GB; the rest is already on this computer"},
      {1, 5000, "downloading 1 B of 4.9 KB; the rest is already on this computer"},
      {0, 5000, "nothing to download: 4.9 KB is already on this computer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(fetchText(c.toFetch, c.total), c.want);
  }
}

}  // namespace
}  // namespace vy::core
