#include "launcher/core/platform/environment.h"

#include <algorithm>
#include <array>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/saved_env.h"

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

}  // namespace
}  // namespace vy::core
