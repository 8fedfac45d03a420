/*
 * Checks the folder lists from the parser up to the process environment. The XdgUserDirs tests
 * write a user-dirs.dirs file into a temporary folder and compare the parsed folders, including
 * their order. The ProtectedFolders test passes a FolderEnv by hand, so its result does not depend
 * on the machine. The EnvTest cases change real variables or use a fake environment to check how
 * the values reach the lists and how the home folder is found.
 */
#include "launcher/core/safety/protected_folders.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/core/platform/home_dir.h"
#include "tests/support/fake_environment.h"
#include "tests/support/saved_env.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each line of the file tries one rule of the parser. Only the desktop, download and pictures
// lines survive: the others lack the upper-case XDG_ prefix, the "=" or a value that starts with a
// slash. The download line also shows that blanks and the carriage return around a line are
// trimmed before the quotes are removed.
TEST(XdgUserDirs, KeepsAbsoluteXdgValuesWithHomeReplaced) {
  test::TempDir dir;
  const std::string home = dir / "home";
  test::writeFile(dir / "home/.config/user-dirs.dirs",
                  "# written by xdg-user-dirs-update\n"
                  "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n"
                  "  XDG_DOWNLOAD_DIR=\"/data/dl\"  \r\n"
                  "XDG_MUSIC_DIR= \"$HOME/Music\"\n"  // a blank after "=": not absolute
                  "XDG_TEMPLATES_DIR=\"Templates\"\n"
                  "xdg_videos_dir=\"/lower/case\"\n"
                  "MY_DIR=\"/not/xdg\"\n"
                  "XDG_PUBLICSHARE_DIR\n"
                  "XDG_EMPTY_DIR=\"\"\n"
                  "\n"
                  "XDG_PICTURES_DIR=\"$HOME/a$HOME\"\n");
  // The last folder shows that "$HOME" is replaced at each place it occurs, not just at the start.
  EXPECT_THAT(xdgUserDirs(home, ""), ElementsAre(home + "/Desk", "/data/dl", home + "/a" + home));
}

TEST(XdgUserDirs, ConfigHomeAndMissingFile) {
  test::TempDir dir;
  test::writeFile(dir / "cfg/user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Papers\"\n");
  // The file lies in the temporary folder while home is "/home/u", so the two arguments are seen
  // to work apart: one locates the file, the other replaces "$HOME".
  EXPECT_THAT(xdgUserDirs("/home/u", dir / "cfg"), ElementsAre("/home/u/Papers"));
  EXPECT_THAT(xdgUserDirs(dir / "nohome", ""), IsEmpty());
}

TEST(XdgUserDirs, AnOverlongLineEndsTheReading) {
  test::TempDir dir;
  // 70000 letters exceed the line limit of 65536 bytes, yet the file stays far below the 1 MiB
  // file limit. So "/a" is still returned, and the short third line is lost because reading stops
  // instead of skipping.
  test::writeFile(dir / "cfg/user-dirs.dirs",
                  "XDG_A_DIR=\"/a\"\nXDG_B_DIR=\"/" + std::string(70000, 'b') + "\"\nXDG_C_DIR=\"/c\"\n");
  EXPECT_THAT(xdgUserDirs("/home/u", dir / "cfg"), ElementsAre("/a"));
}

TEST(XdgUserDirs, ALinkIsFollowedAFifoIsNotWaitedOn) {
  test::TempDir dir;
  test::writeFile(dir / "dotfiles/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
  std::filesystem::create_directories(dir / "cfg");
  std::filesystem::create_symlink(dir / "dotfiles/user-dirs.dirs", dir / "cfg/user-dirs.dirs");
  EXPECT_THAT(xdgUserDirs("/home/u", dir / "cfg"), ElementsAre("/home/u/Desk"));

  std::filesystem::create_directories(dir / "fifo");
  // Nothing writes to this FIFO, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(::mkfifo((dir / "fifo/user-dirs.dirs").c_str(), 0600), 0);
  const auto dirs = test::returnsWithin("xdgUserDirs on a FIFO", [&] { return xdgUserDirs("/home/u", dir / "fifo"); });
  EXPECT_THAT(dirs, IsEmpty());
}

TEST(ProtectedFolders, ListsEveryFolderInOrder) {
  test::TempDir dir;
  const std::string home = dir / "home";
  test::writeFile(dir / "home/.config/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
  // The empty last value is the XDG config home, which sends the lookup to .config below home,
  // where the file was just written.
  const FolderEnv env{home, "/var/tmp/me", ""};
  std::vector<std::string> want{"/var/tmp/me",
                                home,
                                home + "/Desktop",
                                home + "/Downloads",
                                home + "/Documents",
                                home + "/OneDrive",
                                home + "/OneDrive/Desktop",
                                home + "/OneDrive/Documents"};
  // Kept apart from wantSystem because the case without a home folder needs this fixed part alone.
  const std::vector<std::string> system{"/tmp",       "/var/tmp",       "/home",  "/root",   "/usr",  "/usr/bin",
                                        "/usr/local", "/usr/local/bin", "/opt",   "/bin",    "/sbin", "/etc",
                                        "/var",       "/Applications",  "/Users", "/Volumes"};
  std::vector<std::string> wantSystem = system;
  for (const char* sub :
       {"Music", "Pictures", "Videos", "Public", ".local", ".local/share", "Applications", "Library"}) {
    wantSystem.push_back(home + "/" + sub);
  }
  // The folder from the file comes last, in addition to the fixed "Desktop" entry; one does not
  // replace the other.
  wantSystem.push_back(home + "/Desk");
  EXPECT_EQ(protectedSystemFolders(env), wantSystem);
  want.insert(want.end(), wantSystem.begin(), wantSystem.end());
  EXPECT_EQ(ProtectedFolders(env), want);

  // Without a home folder only what needs none; an empty TMPDIR means /tmp.
  std::vector<std::string> bare{"/tmp"};
  // "/tmp" now stands twice, once as the fallback for the temporary folder and once as a system
  // folder. The lists are compared with their duplicates.
  bare.insert(bare.end(), system.begin(), system.end());
  EXPECT_EQ(ProtectedFolders(FolderEnv{}), bare);
}

// For tests that change HOME, TMPDIR or XDG_CONFIG_HOME. GoogleTest builds a new fixture for each
// test, so saved_ is constructed before the body touches the variables and destroyed after it. A
// test that sets a further variable must add it here.
class EnvTest : public ::testing::Test {
 protected:
  test::SavedEnv saved_{"HOME", "TMPDIR", "XDG_CONFIG_HOME"};
};

TEST_F(EnvTest, TheRealEnvironmentFeedsTheLists) {
  test::TempDir dir;
  test::writeFile(dir / "cfg/user-dirs.dirs", "XDG_DESKTOP_DIR=\"$HOME/Desk\"\n");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  ::setenv("TMPDIR", "/scratch", 1);
  ::setenv("XDG_CONFIG_HOME", (dir / "cfg").c_str(), 1);
  const FolderEnv env = currentFolderEnv();
  EXPECT_EQ(env.Home, dir / "home");
  EXPECT_EQ(env.TmpDir, "/scratch");
  EXPECT_EQ(env.XdgConfigHome, dir / "cfg");
  // The ends of the list are enough to show that the variables arrived: TMPDIR supplies the first
  // entry, and the last needs both XDG_CONFIG_HOME to find the file and HOME to expand it.
  const auto all = ProtectedFolders();
  EXPECT_EQ(all.front(), "/scratch");
  EXPECT_EQ(all.back(), dir / "home/Desk");
  // The home passed in differs from HOME here, so the result shows that only the config folder is
  // taken from the environment.
  EXPECT_THAT(xdgUserDirs(dir / "h"), ElementsAre(dir / "h/Desk"));
}

// A replaced environment is the only one read: the process's variables, set to something else,
// never leak through, and an unset one reads as empty.
TEST_F(EnvTest, AReplacedEnvironmentFeedsTheFolderVariables) {
  ::setenv("TMPDIR", "/process/tmp", 1);
  ::setenv("XDG_CONFIG_HOME", "/process/cfg", 1);
  test::FakeEnvironment fake;
  fake.setVariable("TMPDIR", "/fake/tmp");
  FolderEnv env = currentFolderEnv(fake);
  EXPECT_EQ(env.TmpDir, "/fake/tmp");
  EXPECT_EQ(env.XdgConfigHome, "");
  fake.setVariable("XDG_CONFIG_HOME", "/fake/cfg");
  // Removes the variable again, so the list at the end has to fall back to "/tmp".
  fake.setVariable("TMPDIR", std::nullopt);
  env = currentFolderEnv(fake);
  EXPECT_EQ(env.TmpDir, "");
  EXPECT_EQ(env.XdgConfigHome, "/fake/cfg");
  EXPECT_EQ(ProtectedFolders(env).front(), "/tmp");
}

// An unset HOME and an empty one must lead to the same folder, so the value found after unsetenv
// is kept and compared with the one found for the empty string.
TEST_F(EnvTest, HomeFallsBackToTheUserDatabase) {
  ::setenv("HOME", "/from/env", 1);
  EXPECT_EQ(homeDir().value(), "/from/env");
  ::unsetenv("HOME");
  const auto home = homeDir();
  // Every user this runs as has a passwd entry with a home folder.
  ASSERT_TRUE(home) << home.error().text();
  EXPECT_TRUE(home->starts_with("/")) << *home;
  ::setenv("HOME", "", 1);
  EXPECT_EQ(homeDir().value(), *home);
}

}  // namespace
}  // namespace vy::core
