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

}  // namespace
}  // namespace vy::core
