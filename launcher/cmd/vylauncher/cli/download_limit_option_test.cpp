// The console's download-limit option.
#include "launcher/cmd/vylauncher/cli/download_limit_option.h"

#include <gtest/gtest.h>

namespace vy::app {
namespace {

TEST(DownloadLimitOption, EitherSpellingAfterTheWordAndTheLastOneCounts) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::int64_t> rate;
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {{"update"}, std::nullopt, std::nullopt},
      {{"update", "--download-limit=2M"}, 2 << 20, std::nullopt},
      {{"update", "--download-limit", "500K"}, 500 * 1024, std::nullopt},
      {{"play", "--download-limit=off"}, 0, std::nullopt},
      {{"update", "--download-limit=1M", "--download-limit=3M"}, 3 << 20, std::nullopt},
      // The command word itself is never an option.
      {{"--download-limit=2M"}, std::nullopt, std::nullopt},
      {{"update", "--download-limit"}, std::nullopt, "unknown download limit \"\" (a rate such as 2M or 500K, or off)"},
      {{"update", "--download-limit=fast"},
       std::nullopt,
       "unknown download limit \"fast\" (a rate such as 2M or 500K, or off)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const downloadLimitOption got = downloadLimitOf(c.args);
    EXPECT_EQ(got.rate, c.rate);
    EXPECT_EQ(got.error, c.error);
  }
}

}  // namespace
}  // namespace vy::app
