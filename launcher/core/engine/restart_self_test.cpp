#include "launcher/core/engine/restart_self.h"

#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_environment.h"
#include "tests/support/game_report.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;

// The stand-in game plays the launcher, started through a link as a launcher in a game
// folder can be: a self-update puts the new launcher at the link's place, so the restart must
// start that place and not the file the link led to.
TEST(RestartSelf, StartsThePathAsReportedWithTheSameArgumentsAndDoesNotWait) {
  test::TempDir dir;
  const std::string link = dir / "BrimwalLauncher";
  fs::create_symlink(VY_FAKE_GAME_EXE, link);
  test::FakeEnvironment env;
  env.setExecutable(fs::canonical(VY_FAKE_GAME_EXE));
  env.setReportedExecutable(link);
  env.startForReal();
  const std::string report = dir / "report";
  const std::string go = dir / "go";
  // The restarted program waits for go before it reports: restartSelf must return first.
  const std::vector<std::string> args{report, "play", "--hold=" + go, ""};

  const Status restarted = test::returnsWithin("restartSelf", [&] { return restartSelf(args, env); });
  ASSERT_TRUE(restarted) << restarted.error().text();
  EXPECT_FALSE(fs::exists(report));
  test::writeFile(go, "");
  const auto seen = test::awaitGameReport(report);
  ASSERT_TRUE(seen) << "the restarted program never reported";
  EXPECT_EQ(seen->program, link);
  EXPECT_EQ(seen->args, args);
  EXPECT_EQ(seen->stdinKind, "null");
  EXPECT_EQ(seen->cwd, fs::current_path());
  EXPECT_THAT(seen->fds, ::testing::IsEmpty());
  EXPECT_THAT(seen->tokens, ::testing::IsEmpty());
  ASSERT_EQ(env.started().size(), 1u);
  EXPECT_EQ(env.started()[0].Dir, "");
}

TEST(RestartSelf, ReportsAMissingPathAndAFailedStart) {
  test::TempDir dir;
  test::FakeEnvironment env;
  env.startForReal();
  const Status none = restartSelf({"play"}, env);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "cannot find executable path");
  EXPECT_THAT(env.started(), ::testing::IsEmpty());

  const std::string gone = dir / "BrimwalLauncher";
  env.setExecutable(gone);
  const Status failed = restartSelf({"play"}, env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), gone + ": No such file or directory");
  EXPECT_TRUE(isNotExist(failed.error()));
}

// Enters a folder for the length of a test.
class ChdirScope {
 public:
  explicit ChdirScope(const fs::path& dir) : saved_(fs::current_path()) { fs::current_path(dir); }
  ~ChdirScope() { fs::current_path(saved_); }
  ChdirScope(const ChdirScope&) = delete;
  ChdirScope& operator=(const ChdirScope&) = delete;

 private:
  fs::path saved_;
};

TEST(RemoveOldSelf, DeletesOnlyTheSetAsideExecutableAndIgnoresFailures) {
  struct Case {
    const char* name;
    bool knowsPath;
    std::vector<std::string> files;  // "name/" is a folder
    std::vector<std::string> left;
  } cases[] = {
      {"set aside", true, {"BrimwalLauncher", "BrimwalLauncher.old", "other.old"}, {"BrimwalLauncher", "other.old"}},
      {"nothing set aside", true, {"BrimwalLauncher"}, {"BrimwalLauncher"}},
      {"a folder that cannot go",
       true,
       {"BrimwalLauncher", "BrimwalLauncher.old/", "BrimwalLauncher.old/x"},
       {"BrimwalLauncher", "BrimwalLauncher.old", "BrimwalLauncher.old/x"}},
      // Without a path, ".old" would be a name in the working directory.
      {"no executable path", false, {".old", "BrimwalLauncher.old"}, {".old", "BrimwalLauncher.old"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    for (const std::string& f : c.files) {
      if (f.ends_with("/")) {
        fs::create_directories(dir.path() / f);
      } else {
        test::writeFile(dir.path() / f, "x");
      }
    }
    ChdirScope inside(dir.path());
    test::FakeEnvironment env;
    if (c.knowsPath) env.setExecutable(dir / "BrimwalLauncher");
    RemoveOldSelf(env);
    std::vector<std::string> left;
    for (const auto& [rel, content] : test::treeOf(dir.path())) left.push_back(rel);
    EXPECT_EQ(left, c.left);
  }
}

}  // namespace
}  // namespace vy::core
