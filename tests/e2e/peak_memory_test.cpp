// The attack table's memory ceilings rest on this measure: a child's own peak, whatever the
// test process has grown to. The test first grows itself well past every child below, so that
// a measure that counted the parent's peak would fail every row.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace vy::e2e {
namespace {

constexpr long kMiB = 1024;  // in KiB
constexpr std::size_t kParentMiB = 320;

TEST(PeakMemory, IsTheChildsOwnWhateverTheParentGrewTo) {
  {
    const std::unique_ptr<char[]> grown(new char[kParentMiB << 20]);
    volatile char* pages = grown.get();
    for (std::size_t i = 0; i < (kParentMiB << 20); i += 4096) pages[i] = 1;
  }
  const test::TempDir scratch;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // of touch-memory
    long atLeastMiB, belowMiB;
  };
  // A program's floor (its libraries, the wrapper's copy before the exec) is a few MiB.
  const Case cases[] = {
      {"nothing touched", {"0"}, 0, 16},
      {"64 MiB", {"64"}, 64, 64 + 16},
      {"200 MiB", {"200"}, 200, 200 + 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ToolRun r = test::runMeasured(VY_PEAK_MEMORY_EXE, VY_TOUCH_MEMORY_EXE, c.args, scratch, {});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_GE(r.maxRssKiB, c.atLeastMiB * kMiB);
    EXPECT_LT(r.maxRssKiB, c.belowMiB * kMiB);
  }
}

TEST(PeakMemory, PassesTheProgramsStatusAndStreamsOn) {
  const test::TempDir scratch;
  struct Case {
    const char* name;
    std::string script;
    int status;
    std::string out, err;
  };
  const Case cases[] = {
      {"success", "echo out; echo err >&2", 0, "out\n", "err\n"},
      {"a failure status", "exit 3", 3, "", ""},
      {"killed by a signal", "kill -KILL $$", 128 + 9, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::ToolRun r = test::runMeasured(VY_PEAK_MEMORY_EXE, "/bin/sh", {"-c", c.script}, scratch, {});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_GT(r.maxRssKiB, 0);
  }
  const test::ToolRun missing = test::runMeasured(VY_PEAK_MEMORY_EXE, scratch / "no-such-program", {}, scratch, {});
  EXPECT_EQ(missing.status, 125);
  EXPECT_NE(missing.err.find("peak-memory: exec"), std::string::npos) << missing.err;
}

}  // namespace
}  // namespace vy::e2e
