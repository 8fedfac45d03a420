#include "launcher/core/platform/environment.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <stop_token>
#include <thread>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/saved_env.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

TEST(RealEnvironment, VariablesAreTheProcesssOwn) {
  const test::SavedEnv saved{"VY_ENV_TEST_A"};
  struct Case {
    const char* name;
    std::optional<std::string> set;
  };
  const Case cases[] = {{"unset", std::nullopt}, {"empty", ""}, {"value", "a b=c"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.set) {
      ::setenv("VY_ENV_TEST_A", c.set->c_str(), 1);
    } else {
      ::unsetenv("VY_ENV_TEST_A");
    }
    EXPECT_EQ(realEnvironment().variable("VY_ENV_TEST_A"), c.set);
  }
}

TEST(RealEnvironment, SecureRandomFillsEveryByteFreshEachTime) {
  // Large enough that a filler stopping after a partial read would leave a zero tail.
  std::array<std::uint8_t, 4096> a{}, b{};
  ASSERT_TRUE(realEnvironment().secureRandom(a));
  ASSERT_TRUE(realEnvironment().secureRandom(b));
  EXPECT_NE(a, b);
  // 64 zero bytes in a row from a real source has probability 2^-512.
  const std::array<std::uint8_t, 64> zeros{};
  EXPECT_EQ(std::search(a.begin(), a.end(), zeros.begin(), zeros.end()), a.end());
  EXPECT_TRUE(std::any_of(a.end() - 64, a.end(), [](std::uint8_t x) { return x != 0; }));
}

TEST(RealEnvironment, StartsRealPrograms) {
  auto status = realEnvironment().runAndWait({"/bin/sh", {"-c", "exit 7"}, "", {}});
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 7);
  const auto missing = realEnvironment().startDetached({"/nonexistent/program", {}, "", {}});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isNotExist(missing.error()));
}

// A pause of a minute would hold the watchdog past its limit unless the stop ends it, both
// one requested while it waits and one requested before it began.
TEST(RealEnvironment, AStopEndsAPause) {
  using namespace std::chrono_literals;
  {
    std::stop_source stop;
    std::jthread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop.request_stop();
    });
    test::returnsWithin(
        "a pause stopped while it waits", [&] { realEnvironment().pause(60s, stop.get_token()); },
        std::chrono::seconds(10));
  }
  std::stop_source already;
  already.request_stop();
  test::returnsWithin(
      "a pause whose stop came first", [&] { realEnvironment().pause(60s, already.get_token()); },
      std::chrono::seconds(10));
  // Without a stop it still waits its time.
  const auto start = std::chrono::steady_clock::now();
  realEnvironment().pause(20ms, {});
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20ms);
}

}  // namespace
}  // namespace vy::core
