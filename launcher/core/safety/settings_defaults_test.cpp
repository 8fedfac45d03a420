/*
 * Runs ApplySettingsDefaults on real files in a temporary folder. The tests plant the stored
 * defaults and the player's file, run the merge, then check the labels, the error and what is left
 * on disk. The release only says whether defaults exist; the merged bytes come from the stored
 * file, so a test sets up the two separately.
 */
#include "launcher/core/safety/settings_defaults.h"

#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/release_fixture.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

struct stat statOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// Describes a symbolic link itself, not its target, so the refusal test can tell whether a planted
// link was replaced.
struct stat lstatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class SettingsDefaultsTest : public ::testing::Test {
 protected:
  std::string root() const { return dir_.str(); }
  std::string player() const { return dir_ / "config.ini"; }
  void putDefaults(std::string_view bytes) const { test::writeFile(dir_ / ".vylauncher/defaults/config.ini", bytes); }
  // The content "d" never shows up in an expected result, since the merged bytes come from
  // putDefaults. What matters here is the spelling of the path.
  Release withDefaults(std::string entry = "config.ini") const {
    return test::releaseOf({test::fileOf("game.exe", "g"), test::fileOf(std::move(entry), "d")});
  }

  test::TempDir dir_;
};

TEST_F(SettingsDefaultsTest, AReleaseWithoutDefaultsTouchesNothing) {
  // The stored file exists on purpose: the run must still do nothing, because the release's list
  // decides.
  putDefaults("[a]\nx=1\n");
  for (const std::string entry : {"data/config.ini", "config.ini.bak"}) {
    SCOPED_TRACE(entry);
    const SettingsMerge m = ApplySettingsDefaults(root(), withDefaults(entry));
    EXPECT_THAT(m.Labels, IsEmpty());
    EXPECT_FALSE(m.Err);
    EXPECT_FALSE(fs::exists(player()));
  }
}

TEST_F(SettingsDefaultsTest, WithoutAPlayerFileTheDefaultsAreCopiedByteForByte) {
  // Mixed line endings, a blank line and a last line without a newline would expose any
  // reformatting.
  const std::string bytes = "; Brimwal settings\r\n\r\n[graphics]\r\nwidth=1024\n# end";
  putDefaults(bytes);
  for (const std::string entry : {"Config.INI", "./config.ini"}) {
    SCOPED_TRACE(entry);
    // The copy from the first round would send the second one down the merge path, which reports
    // no "(all)".
    fs::remove(player());
    const SettingsMerge m = ApplySettingsDefaults(root(), withDefaults(entry));
    EXPECT_FALSE(m.Err);
    EXPECT_THAT(m.Labels, ElementsAre("(all)"));
    EXPECT_EQ(test::readFile(player()), bytes);
    EXPECT_EQ(test::fileMode(player()), 0644u);
  }
}

TEST_F(SettingsDefaultsTest, MergesNewSettingsAndKeepsThePlayersValues) {
  putDefaults("[graphics]\nwidth=1024\n; vertical sync\nvsync=1\n");
  // Section and key differ from the defaults in case and spacing, yet width counts as present: 800
  // stays and only vsync is added, along with its comment.
  test::writeFile(player(), "[Graphics]\nWidth = 800\n");
  ::chmod(player().c_str(), 0600);
  const SettingsMerge m = ApplySettingsDefaults(root(), withDefaults());
  EXPECT_FALSE(m.Err);
  EXPECT_THAT(m.Labels, ElementsAre("graphics/vsync"));
  EXPECT_EQ(test::readFile(player()), "[Graphics]\nWidth = 800\n; vertical sync\nvsync=1\n");
  // The mode was 0600 before the run; the replacement is written with 0644 and does not inherit
  // it.
  EXPECT_EQ(test::fileMode(player()), 0644u);
  EXPECT_FALSE(fs::exists(player() + ".tmp"));
}

TEST_F(SettingsDefaultsTest, NothingNewMeansNoWrite) {
  putDefaults("[graphics]\nwidth=1024\n");
  test::writeFile(player(), "[graphics]\n width = 2 ");
  // A replaced file would have a new inode, and one rewritten in place a new modification time, so
  // both are recorded.
  const struct stat before = statOf(player());
  const auto written = fs::last_write_time(player());
  const SettingsMerge m = ApplySettingsDefaults(root(), withDefaults());
  EXPECT_FALSE(m.Err);
  EXPECT_THAT(m.Labels, IsEmpty());
  const struct stat after = statOf(player());
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  EXPECT_EQ(fs::last_write_time(player()), written);
  EXPECT_EQ(test::readFile(player()), "[graphics]\n width = 2 ");
}

TEST_F(SettingsDefaultsTest, ReadErrorsAreReturnedAndNothingIsWritten) {
  // No stored defaults.
  SettingsMerge m = ApplySettingsDefaults(root(), withDefaults());
  ASSERT_TRUE(m.Err);
  EXPECT_TRUE(isNotExist(*m.Err));
  EXPECT_THAT(m.Labels, IsEmpty());
  EXPECT_FALSE(fs::exists(player()));

  // A player "file" that cannot be read.
  putDefaults("[a]\nx=1\n");
  // A folder at this path fails with EISDIR, not as missing, so the defaults must not be copied
  // over it.
  fs::create_directories(player());
  m = ApplySettingsDefaults(root(), withDefaults());
  ASSERT_TRUE(m.Err);
  EXPECT_EQ(m.Err->sysErrno(), EISDIR);
  EXPECT_THAT(m.Labels, IsEmpty());
  EXPECT_TRUE(fs::is_directory(player()));
}

TEST_F(SettingsDefaultsTest, SpecialOrOversizeSettingsFilesAreRefusedAndLeftAlone) {
  const std::string defaultsPath = dir_ / ".vylauncher/defaults/config.ini";
  // The 4 bytes of "[a]\n" and 8388608 semicolons make 8388612 bytes, 4 over the limit.
  const std::string big = "[a]\n" + std::string(8 << 20, ';');  // a comment past the limit of 8 MiB
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string path;  // the file that is refused
    int wantErrno;
    std::string wantText;
  } cases[] = {
      {"player's FIFO",
       [&] {
         putDefaults("[a]\nx=1\n");
         ASSERT_EQ(::mkfifo(player().c_str(), 0644), 0);
       },
       player(), EINVAL, "read " + player() + ": not a regular file"},
      {"player's link to /dev/zero",
       [&] {
         putDefaults("[a]\nx=1\n");
         fs::create_symlink("/dev/zero", player());
       },
       player(), ELOOP, "open " + player() + ": Too many levels of symbolic links"},
      {"oversize player's file",
       [&] {
         putDefaults("[a]\nx=1\n");
         test::writeFile(player(), big);
       },
       player(), EFBIG, "read " + player() + ": larger than 8388608 bytes"},
      {"FIFO as the stored defaults",
       [&] {
         fs::create_directories(dir_ / ".vylauncher/defaults");
         ASSERT_EQ(::mkfifo(defaultsPath.c_str(), 0644), 0);
         test::writeFile(player(), "[a]\n");
       },
       defaultsPath, EINVAL, "read " + defaultsPath + ": not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one folder, so leftovers such as the first FIFO must go before the next file
    // is planted.
    fs::remove_all(dir_.path());
    fs::create_directories(dir_.path());
    c.plant();
    const struct stat before = lstatOf(c.path);
    // Opening a FIFO can wait for a writer and /dev/zero has no end, so a mistake here could hang
    // instead of failing.
    const SettingsMerge m = test::returnsWithin(c.name, [&] { return ApplySettingsDefaults(root(), withDefaults()); });
    ASSERT_TRUE(m.Err);
    EXPECT_EQ(m.Err->sysErrno(), c.wantErrno);
    EXPECT_EQ(m.Err->text(), c.wantText);
    EXPECT_THAT(m.Labels, IsEmpty());
    const struct stat after = lstatOf(c.path);
    EXPECT_EQ(before.st_ino, after.st_ino);  // nothing replaced
    // symlink_status does not follow links, so even a dangling link with this name would be
    // noticed.
    EXPECT_FALSE(fs::exists(fs::symlink_status(player() + ".tmp")));
  }
}

TEST_F(SettingsDefaultsTest, AFailedWriteStillReportsTheLabels) {
  putDefaults("[a]\nx=1\n");
  test::writeFile(player(), "[a]\n");
  // A folder where the temporary file would be written.
  fs::create_directories(player() + ".tmp/blocker");
  const SettingsMerge m = ApplySettingsDefaults(root(), withDefaults());
  ASSERT_TRUE(m.Err);
  EXPECT_THAT(m.Labels, ElementsAre("a/x"));
  // The write fails at the temporary file, before the player's file is replaced, so the old bytes
  // survive.
  EXPECT_EQ(test::readFile(player()), "[a]\n");
}

}  // namespace
}  // namespace vy::core
