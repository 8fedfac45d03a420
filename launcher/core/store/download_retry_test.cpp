#include "launcher/core/store/download_retry.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::core {
namespace {

// Each call of the attempt does what its step says: whether the process is continued while
// it runs (a real SIGCONT, as after Ctrl-Z and fg), and whether it succeeds.
struct Step {
  bool continued;
  bool ok;
};

TEST(AttemptOnce, AFailureThatSpannedAContinueIsMadeAgainAndNothingElseIs) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool stopped;
    std::size_t calls;
    bool ok;
  };
  const Case cases[] = {
      {"a failure without a stop counts", {{false, false}, {false, true}}, false, 1, false},
      {"a success that spanned a stop is a success", {{true, true}, {false, false}}, false, 1, true},
      {"a failure that spanned a stop is made again", {{true, false}, {false, true}}, false, 2, true},
      {"and again after each further stop, until one fails on its own",
       {{true, false}, {true, false}, {false, false}, {false, true}},
       false,
       3,
       false},
      {"a stop request ends it however the process was stopped", {{true, false}, {false, true}}, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::stop_source stop;
    if (c.stopped) stop.request_stop();
    std::size_t calls = 0;
    const Status r = attemptOnce(stop.get_token(), [&]() -> Status {
      const Step& s = c.steps.at(calls++);
      if (s.continued) {
        EXPECT_EQ(::raise(SIGCONT), 0);
      }
      return s.ok ? Status{} : Status(fail(Error("cut")));
    });
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(r.has_value(), c.ok);
  }
}

}  // namespace
}  // namespace vy::core
