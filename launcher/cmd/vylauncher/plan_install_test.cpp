#include "launcher/cmd/vylauncher/plan_install.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "launcher/core/safety/install_marker.h"
#include "launcher/core/store/running_executable.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace vy::app {
namespace {

// The real environment and the executable provider, restored afterwards.
class PlanInstallAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "TMPDIR", "XDG_CONFIG_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v == nullptr ? std::optional<std::string>() : std::string(v));
    }
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home/.config").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }
  void runFrom(const std::string& exe) {
    test::writeFile(exe, "launcher");
    env_.setExecutable(exe);
  }
  Config config() const {
    Config c = builtinConfig();
    c.Channel = "linux-x86_64";
    return c;
  }

  test::TempDir dir_;
  test::FakeEnvironment env_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(PlanInstallAppTest, UsesTheConfiguredIdentityAndTheRealEnvironment) {
  runFrom(dir_ / "home/Desk/vylauncher");
  test::writeFile(dir_ / "home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
  const auto plan = planInstall(config(), nullptr, env_);
  ASSERT_TRUE(plan) << plan.error().text();
  // The XDG desktop folder is protected, so the game goes one level down.
  EXPECT_EQ(plan->GameFolder, dir_ / "home/Desk/BrimwalVy");
  EXPECT_EQ(plan->HandOff, dir_ / "home/Desk/BrimwalVy/BrimwalLauncher");
  EXPECT_TRUE(core::IsInstall(plan->GameFolder, "BrimwalVy", "linux-x86_64"));
}

TEST_F(PlanInstallAppTest, ThePlainFolderOfTheExecutableServesWhenEmpty) {
  runFrom(dir_ / "games/vylauncher");
  const auto plan = planInstall(config(), nullptr, env_);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->GameFolder, dir_ / "games");
  EXPECT_EQ(plan->HandOff, "");
}

TEST_F(PlanInstallAppTest, NoExecutablePath) {
  const auto plan = planInstall(config(), nullptr, env_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "cannot find executable path");
}

}  // namespace
}  // namespace vy::app
