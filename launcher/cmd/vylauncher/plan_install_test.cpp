/*
 * Runs planInstall on real files below a temporary folder, with the home, temporary and
 * configuration variables pointed into it and the executable's path supplied by the environment
 * double.
 */
#include "launcher/cmd/vylauncher/plan_install.h"

#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "launcher/core/safety/install_marker.h"
#include "launcher/core/store/running_executable.h"
#include "tests/support/fake_environment.h"
#include "tests/support/saved_env.h"
#include "tests/support/temp_dir.h"

namespace vy::app {
namespace {

// The real environment variables, restored afterwards, and the environment double's executable.
class PlanInstallAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    ::setenv("TMPDIR", (dir_ / "tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir_ / "home/.config").c_str(), 1);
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
  // Constructed before SetUp runs, so it sees the variables before they are changed. As the last
  // member it is destroyed first, while dir_ still exists.
  test::SavedEnv saved_{"HOME", "TMPDIR", "XDG_CONFIG_HOME"};
};

TEST_F(PlanInstallAppTest, UsesTheConfiguredIdentityAndTheRealEnvironment) {
  runFrom(dir_ / "home/Desk/vylauncher");
  // Desk is not a usual desktop name, so its protection has to come from this entry, with $HOME
  // resolved to the test's home.
  test::writeFile(dir_ / "home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
  const auto plan = planInstall(config(), nullptr, env_);
  ASSERT_TRUE(plan) << plan.error().text();
  // The XDG desktop folder is protected, so the game goes one level down.
  EXPECT_EQ(plan->GameFolder, dir_ / "home/Desk/BrimwalVy");
  EXPECT_EQ(plan->HandOff, dir_ / "home/Desk/BrimwalVy/BrimwalLauncher");
  // Planning also prepares the folder: it already counts as an install for this identity and
  // channel.
  EXPECT_TRUE(core::IsInstall(plan->GameFolder, "BrimwalVy", "linux-x86_64"));
}

TEST_F(PlanInstallAppTest, ThePlainFolderOfTheExecutableServesWhenEmpty) {
  runFrom(dir_ / "games/vylauncher");
  const auto plan = planInstall(config(), nullptr, env_);
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(plan->GameFolder, dir_ / "games");
  // Empty because the launcher already runs from the game folder.
  EXPECT_EQ(plan->HandOff, "");
}

// Skips runFrom, so the double was given no path.
TEST_F(PlanInstallAppTest, NoExecutablePath) {
  const auto plan = planInstall(config(), nullptr, env_);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().text(), "cannot find executable path");
}

}  // namespace
}  // namespace vy::app
