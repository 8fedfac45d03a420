/*
 * Checks which paths count as the running executable, using real files and links in a temporary
 * folder and a fake environment that reports the path. The first test asks each question twice,
 * through isRunningExecutable and through one shared runningExecutable, so that the two cannot
 * drift apart. The rest cover folding beyond ASCII, an environment with no path, and the real
 * environment.
 */
#include "launcher/core/store/running_executable.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include <gtest/gtest.h>

#include "launcher/core/platform/executable_path.h"
#include "tests/support/fake_environment.h"
#include "tests/support/temp_dir.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;

TEST(IsRunningExecutable, MatchesOtherCaseLinksAndUncleanSpellings) {
  test::TempDir dir;
  const std::string exe = dir / "Launcher";
  test::writeFile(exe, "binary");
  fs::create_symlink(exe, dir / "link-to-launcher");
  fs::create_directory_symlink(dir.path(), dir / "linked-dir");
  test::writeFile(dir / "other", "data");
  // Has the executable's final element, so only the comparison of whole resolved paths tells it
  // apart.
  test::writeFile(dir / "sub/Launcher", "another program of the same name");
  fs::create_symlink(dir / "other", dir / "sub/LAUNCHER.lnk");
  fs::create_directory(dir / "links");
  // Two links deep, the first one relative. The name differs from Launcher, so matches goes on
  // only because lstat sees a link; realpath then follows both.
  fs::create_symlink("../link-to-launcher", dir / "links/chained");
  fs::create_symlink(dir / "other", dir / "links/Launcher");
  test::FakeEnvironment env;
  env.setExecutable(exe);

  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {exe, true},
      {dir / "LAUNCHER", true},
      {dir / "sub/../Launcher", true},
      {dir / "./Launcher", true},
      {dir / "link-to-launcher", true},
      {dir / "linked-dir/Launcher", true},
      {dir / "linked-dir/link-to-launcher", true},
      {dir / "links/chained", true},
      {dir / "Launcher.old", false},
      {dir / "other", false},
      {dir / "sub/Launcher", false},
      {dir / "sub/LAUNCHER.lnk", false},
      {dir / "links/Launcher", false},
      {dir / "missing/elsewhere", false},
  };
  // One instance tests every path, as the self-update does, and must answer as a fresh one.
  const runningExecutable shared(env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(isRunningExecutable(c.path, env), c.want);
    EXPECT_EQ(shared.matches(c.path), c.want);
  }
}

// Names beyond ASCII fold by Unicode's rules, on either side: a Kelvin sign folds to k, and
// a capital umlaut to its small letter.
TEST(IsRunningExecutable, NamesBeyondAsciiFoldByUnicodeRules) {
  test::TempDir dir;
  struct Case {
    const char* running;
    const char* asked;
    bool want;
  } cases[] = {
      {"Läuncher", "LÄUNCHER", true}, {"Läuncher", "LAUNCHER", false}, {"kit", "\u212Ait", true},
      {"kit", "KIT", true},           {"kit", "kitt", false},          {"\u212Ait", "kit", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.running) + " asked as " + c.asked);
    test::FakeEnvironment env;
    // The test writes no file under either name, so the folded spellings decide, not what a link
    // resolves to.
    env.setExecutable(dir / c.running);
    EXPECT_EQ(runningExecutable(env).matches(dir / c.asked), c.want);
  }
}

TEST(IsRunningExecutable, NothingIsRunningWhenTheEnvironmentHasNoPath) {
  test::FakeEnvironment env;
  // With no executable path, matches returns false before it cleans or resolves its argument.
  EXPECT_FALSE(isRunningExecutable("", env));
  EXPECT_FALSE(isRunningExecutable("/", env));
  EXPECT_FALSE(isRunningExecutable(osExecutable(), env));
}

TEST(IsRunningExecutable, TheRealEnvironmentReportsTheOperatingSystemsPath) {
  EXPECT_EQ(realEnvironment().executable(), osExecutable());
  // matches resolves links in its argument but not in the reported path, so this holds only while
  // osExecutable gives a path free of links.
  EXPECT_TRUE(isRunningExecutable(osExecutable(), realEnvironment()));
}

}  // namespace
}  // namespace vy::core
