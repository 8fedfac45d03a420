#include "launcher/core/platform/executable_path.h"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace vy::core {
namespace {

TEST(OsExecutable, IsTheAbsoluteResolvedPathOfThisTest) {
  const std::string exe = osExecutable();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(std::filesystem::path(exe).filename(), "platform_test");
  EXPECT_EQ(std::filesystem::canonical(exe).string(), exe);
#ifdef __linux__
  struct stat a {
  }, b{};
  ASSERT_EQ(::stat(exe.c_str(), &a), 0);
  ASSERT_EQ(::stat("/proc/self/exe", &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
#endif
}

// Links are kept here, so only the resolution separates it from osExecutable (on Linux the
// system reports a resolved path already, and the two agree).
TEST(OsReportedExecutable, IsAnAbsolutePathOfThisTestThatResolvesToOsExecutable) {
  const std::string reported = osReportedExecutable();
  ASSERT_FALSE(reported.empty());
  EXPECT_EQ(reported.front(), '/');
  EXPECT_EQ(std::filesystem::canonical(reported).string(), osExecutable());
}

}  // namespace
}  // namespace vy::core
