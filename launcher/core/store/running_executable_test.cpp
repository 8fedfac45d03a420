#include "launcher/core/store/running_executable.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/core/platform/executable_path.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;

class ProviderGuard {
 public:
  explicit ProviderGuard(ExecutableProvider p) : old_(setExecutableProvider(std::move(p))) {}
  ~ProviderGuard() { setExecutableProvider(old_); }

 private:
  ExecutableProvider old_;
};

TEST(IsRunningExecutable, MatchesOtherCaseLinksAndUncleanSpellings) {
  test::TempDir dir;
  const std::string exe = dir / "Launcher";
  test::writeFile(exe, "binary");
  fs::create_symlink(exe, dir / "link-to-launcher");
  ProviderGuard guard([exe] { return exe; });

  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {exe, true},
      {dir / "LAUNCHER", true},
      {dir / "sub/../Launcher", true},
      {dir / "./Launcher", true},
      {dir / "link-to-launcher", true},
      {dir / "Launcher.old", false},
      {dir / "other", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isRunningExecutable(c.path), c.want);
  }
}

TEST(IsRunningExecutable, NothingIsRunningWhenTheProviderHasNoPath) {
  ProviderGuard guard([] { return std::string(); });
  EXPECT_FALSE(isRunningExecutable(""));
  EXPECT_FALSE(isRunningExecutable("/"));
  EXPECT_FALSE(isRunningExecutable(osExecutable()));
}

TEST(IsRunningExecutable, DefaultProviderIsTheOperatingSystemsPath) {
  setExecutableProvider(nullptr);
  EXPECT_EQ(runningExecutable(), osExecutable());
  EXPECT_TRUE(isRunningExecutable(osExecutable()));
}

}  // namespace
}  // namespace vy::core
