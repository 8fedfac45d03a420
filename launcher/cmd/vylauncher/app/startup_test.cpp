#include "launcher/cmd/vylauncher/app/startup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/cmd/vylauncher/app/info_words.h"
#include "launcher/cmd/vylauncher/cli/captured.h"
#include "launcher/core/errors/error.h"
#include "launcher/core/platform/file_lock.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/fake_environment.h"
#include "tests/support/saved_env.h"
#include "tests/support/temp_dir.h"

namespace vy::app {
namespace {

namespace fs = std::filesystem;
using clitest::Captured;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

class UmaskFor {
 public:
  explicit UmaskFor(mode_t m) : old_(::umask(m)) {}
  ~UmaskFor() { ::umask(old_); }
  UmaskFor(const UmaskFor&) = delete;
  UmaskFor& operator=(const UmaskFor&) = delete;

 private:
  mode_t old_;
};

// A running "executable" (any file) and a game folder beside it.
struct SelfAndFolder {
  test::TempDir dir;
  test::FakeEnvironment env;
  std::string self = dir / "Downloads/launcher";
  std::string game = dir / "BrimwalVy";
  std::string target = dir / "BrimwalVy/BrimwalLauncher";
  std::string bytes = std::string(
      "\x7f"
      "ELF launcher bytes\0with a NUL",
      30);

  SelfAndFolder() {
    test::writeFile(self, bytes);
    fs::create_directories(game);
    env.setExecutable(self);
  }
};

TEST(CopySelf, WritesAnExactCopyWithModeRwxrXrXWhateverTheUmask) {
  SelfAndFolder f;
  UmaskFor umask(077);
  ASSERT_TRUE(copySelf(f.target, f.env));
  EXPECT_EQ(test::readFile(f.target), f.bytes);
  EXPECT_EQ(modeOf(f.target), 0755u);
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.target + ".tmp")));
}

TEST(CopySelf, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  struct Case {
    const char* name;
    bool dangling;
  };
  for (const Case c : {Case{"to a file", false}, Case{"to nothing yet", true}}) {
    SCOPED_TRACE(c.name);
    SelfAndFolder f;
    const std::string victim = f.dir / "victim";
    if (!c.dangling) test::writeFile(victim, "the player's file");
    fs::create_symlink(victim, f.target + ".tmp");
    ASSERT_TRUE(copySelf(f.target, f.env));
    if (c.dangling) {
      EXPECT_FALSE(fs::exists(victim)) << "the link was followed";
    } else {
      EXPECT_EQ(test::readFile(victim), "the player's file");
      EXPECT_EQ(modeOf(victim), modeOf(f.dir / "Downloads/launcher")) << "the link target's mode changed";
    }
    EXPECT_EQ(test::readFile(f.target), f.bytes);
    EXPECT_FALSE(fs::is_symlink(f.target));
    EXPECT_EQ(modeOf(f.target), 0755u);
  }
}

TEST(CopySelf, AHalfWrittenLeftoverIsReplaced) {
  SelfAndFolder f;
  test::writeFile(f.target + ".tmp", "half a launcher that is longer than the real one");
  fs::permissions(f.target + ".tmp", fs::perms(0600));
  ASSERT_TRUE(copySelf(f.target, f.env));
  EXPECT_EQ(test::readFile(f.target), f.bytes);
  EXPECT_EQ(modeOf(f.target), 0755u);
}

TEST(CopySelf, FailuresSayWhatFailed) {
  {
    SelfAndFolder f;
    f.env.setExecutable("");
    auto st = copySelf(f.target, f.env);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "cannot find executable path");
  }
  {
    // The game folder is gone: the write fails, named, with the copy's prefix.
    SelfAndFolder f;
    fs::remove_all(f.game);
    test::writeFile(f.game, "a file where the folder was");
    auto st = copySelf(f.target, f.env);
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().text(), ::testing::StartsWith("copy the launcher into the game folder: "));
  }
}

TEST(HandOff, CopiesWhenNothingIsThereAndStartsTheCopyWithTheMarker) {
  test::SavedEnv saved{kHandOffVar};
  ::unsetenv(kHandOffVar);
  SelfAndFolder f;
  f.env.setExitStatus(4);
  auto status = handOff(f.target, {"--console", "check"}, f.env);
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 4);
  EXPECT_EQ(test::readFile(f.target), f.bytes);
  const auto started = f.env.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Program, f.target);
  EXPECT_THAT(started[0].Args, ElementsAre("--console", "check"));
  EXPECT_EQ(started[0].Dir, f.game);
  EXPECT_THAT(started[0].ExtraEnv, ElementsAre("VY_LAUNCHER_HANDOFF=1"));
  EXPECT_TRUE(started[0].InheritStdin);
}

TEST(HandOff, AnExistingCopyIsStartedAsItIs) {
  test::SavedEnv saved{kHandOffVar};
  ::unsetenv(kHandOffVar);
  SelfAndFolder f;
  test::writeFile(f.target, "an older launcher");
  auto status = handOff(f.target, {}, f.env);
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(test::readFile(f.target), "an older launcher");
  EXPECT_EQ(f.env.started().size(), 1u);
}

TEST(HandOff, RefusesASecondHandOffAndPassesStartErrorsOn) {
  test::SavedEnv saved{kHandOffVar};
  SelfAndFolder f;
  ::setenv(kHandOffVar, "1", 1);
  auto again = handOff(f.target, {"check"}, f.env);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "the launcher in the game folder handed over again; start it from the game folder");
  EXPECT_FALSE(fs::exists(f.target)) << "nothing is copied";
  EXPECT_THAT(f.env.started(), IsEmpty());

  // An empty value is no marker.
  ::setenv(kHandOffVar, "", 1);
  f.env.setExitStatus(core::fail(core::Error("start it: no luck")));
  auto failed = handOff(f.target, {"check"}, f.env);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "start it: no luck");
}

// The copy really runs: it reads the launcher's own input and reports what it was given.
TEST(HandOff, TheRealCopyGetsOurInputTheMarkerAndItsFolder) {
  test::SavedEnv saved{kHandOffVar};
  ::unsetenv(kHandOffVar);
  SelfAndFolder f;
  const std::string report = f.dir / "report";
  test::writeFile(f.self, "#!/bin/sh\n{ cat; echo \"marker=$VY_LAUNCHER_HANDOFF\"; pwd; echo \"$@\"; } > '" + report +
                              "'\n[ \"$1\" = signal ] && kill -9 $$\nexit 4\n");
  fs::permissions(f.self, fs::perms(0755));
  f.env.startForReal();

  int in[2];
  ASSERT_EQ(::pipe(in), 0);
  ASSERT_EQ(::write(in[1], "typed by the player\n", 20), 20);
  ::close(in[1]);
  const int saved0 = ::dup(0);
  ASSERT_EQ(::dup2(in[0], 0), 0);
  ::close(in[0]);
  auto status = handOff(f.target, {"--console", "two words"}, f.env);
  ::dup2(saved0, 0);
  ::close(saved0);

  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(*status, 4);
  EXPECT_EQ(test::readFile(report), "typed by the player\nmarker=1\n" + f.game + "\n--console two words\n");

  auto killed = handOff(f.target, {"signal"}, f.env);
  ASSERT_TRUE(killed) << killed.error().text();
  EXPECT_EQ(*killed, -1);
}

// Start-up with every effect replaced by a recorder.
struct StartupRun {
  test::TempDir dir;
  test::FakeEnvironment env;
  Captured out, err;
  std::vector<std::string> log;
  bool trustLoads = true;
  core::Result<core::InstallPlan> plan = core::InstallPlan{.GameFolder = "/games/BrimwalVy", .HandOff = ""};
  std::vector<std::string> cliArgs;
  std::optional<Config> frontEndConfig;

  int run(const std::vector<std::string>& args, const Config& builtin = builtinConfig()) {
    Startup s{.Env = env, .Out = out.file(), .Err = err.file()};
    s.LoadTrust = [this]() -> core::Result<core::Trust> {
      log.push_back(fs::exists(env.executable() + ".old") ? "trust, old self still there" : "trust");
      if (!trustLoads) return core::fail(core::Error("no keys"));
      return core::Trust{};
    };
    s.PlanInstall = [this](const Config& c, const core::Trust* t) {
      log.push_back(std::string("plan ") + (t != nullptr ? "with trust" : "without trust") +
                    (c.InstallRoot.empty() ? "" : " root " + c.InstallRoot));
      return plan;
    };
    s.RunCLI = [this](const std::vector<std::string>& a, const Config& c) {
      log.emplace_back("cli");
      cliArgs = a;
      frontEndConfig = c;
      return 6;
    };
    s.RunGUI = [this](const Config& c) {
      log.emplace_back("gui");
      frontEndConfig = c;
      return 1;
    };
    return startup(args, builtin, s);
  }
};

TEST(Startup, RemovesTheOldSelfThenLoadsTrustThenPlansThenRunsTheFrontEnd) {
  StartupRun r;
  const std::string self = r.dir / "launcher";
  test::writeFile(self, "me");
  test::writeFile(self + ".old", "the launcher before the update");
  r.env.setExecutable(self);
  EXPECT_EQ(r.run({"check"}), 6);
  EXPECT_THAT(r.log, ElementsAre("trust", "plan with trust", "cli"));
  EXPECT_FALSE(fs::exists(self + ".old"));
  EXPECT_EQ(r.out.text(), "");
  EXPECT_EQ(r.err.text(), "");
}

// Another holder of the launcher's own file (a second launcher preparing, or one stopped while
// it did) is waited for with a line saying so in the console, and given up on after the wait:
// status 3 before any folder is chosen.
TEST(Startup, ALauncherFileHeldByAnotherIsWaitedForWithinTheBound) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<int> releaseAfterMs;  // none: held throughout
    int status;
    std::vector<std::string> log;
    std::string out;
    std::string err;
  };
  const std::string waiting =
      "another launcher started from this file is preparing the game folder; waiting for it to finish\n";
  const std::string gaveUp =
      "Another launcher started from this file is still preparing the game folder, and it did not finish within 1 "
      "s.\nWait for it to finish or close it, then try again.\n";
  const Case cases[] = {
      {"console, released", {"check"}, 150, 6, {"trust", "plan with trust", "cli"}, waiting, ""},
      {"console, held", {"check"}, std::nullopt, 3, {"trust"}, waiting, gaveUp},
      {"window, held", {}, std::nullopt, 3, {"trust"}, "", gaveUp},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupRun r;
    const std::string self = r.dir / "launcher";
    test::writeFile(self, "me");
    r.env.setExecutable(self);
    auto held = core::tryLockFile(self);
    ASSERT_TRUE(held && *held);
    std::optional<core::heldLock> holder = std::move(**held);
    std::jthread releaser;
    if (c.releaseAfterMs) {
      releaser = std::jthread([&holder, ms = *c.releaseAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        holder.reset();
      });
    }
    Config builtin = builtinConfig();
    builtin.ConsoleLockWait = std::chrono::milliseconds(700);
    EXPECT_EQ(r.run(c.args, builtin), c.status);
    EXPECT_EQ(r.log, c.log);
    EXPECT_EQ(r.out.text(), c.out);
    EXPECT_EQ(r.err.text(), c.err);
  }
}

// A launcher started from an application bundle hands both front ends the authorities file
// the bundle carries; started from anywhere else, none.
TEST(Startup, FrontEndsGetTheBundledAuthoritiesOfTheBundleTheyRunFrom) {
  struct Case {
    const char* name;
    std::string exe;
    std::vector<std::string> args;
    bool want;
  };
  test::TempDir dir;
  const std::string bundle = dir / "Brimwal Launcher.app/Contents";
  test::writeFile(bundle + "/MacOS/Brimwal Launcher", "me");
  test::writeFile(bundle + "/Resources/cacert.pem", "pem");
  test::writeFile(dir / "plain/launcher", "me");
  const Case cases[] = {
      {"console, in a bundle", bundle + "/MacOS/Brimwal Launcher", {"check"}, true},
      {"window, in a bundle", bundle + "/MacOS/Brimwal Launcher", {}, true},
      {"console, a plain folder", dir / "plain/launcher", {"check"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StartupRun r;
    r.env.setExecutable(c.exe);
    (void)r.run(c.args);
    ASSERT_TRUE(r.frontEndConfig);
    EXPECT_EQ(r.frontEndConfig->BundledCAFile, c.want ? bundle + "/Resources/cacert.pem" : "");
  }
}

TEST(Startup, AFailedTrustStoreIsSilentAndThePlanGetsNone) {
  StartupRun r;
  r.trustLoads = false;
  EXPECT_EQ(r.run({}), 1);
  EXPECT_THAT(r.log, ElementsAre("trust", "plan without trust", "gui"));
  EXPECT_EQ(r.err.text(), "");
}

TEST(Startup, ArgumentsChooseTheFrontEndAndTheWord) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::vector<std::string>> cli;  // none: the window
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--console"}, std::vector<std::string>{"play"}},
      {{"--console", "check"}, std::vector<std::string>{"check"}},
      {{"check", "--console"}, std::vector<std::string>{"check", "--console"}},
      {{"--console", "--console"}, std::vector<std::string>{"--console"}},
      {{"frobnicate"}, std::vector<std::string>{"frobnicate"}},
      {{"--CONSOLE"}, std::vector<std::string>{"--CONSOLE"}},
      {{""}, std::vector<std::string>{""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    StartupRun r;
    Config builtin = builtinConfig();
    builtin.InstallRoot = "/built/in";
    const int status = r.run(c.args, builtin);
    if (c.cli) {
      EXPECT_EQ(status, 6);
      EXPECT_THAT(r.cliArgs, ElementsAreArray(*c.cli));
      EXPECT_EQ(r.log.back(), "cli");
    } else {
      EXPECT_EQ(status, 1);
      EXPECT_EQ(r.log.back(), "gui");
    }
    ASSERT_TRUE(r.frontEndConfig);
    EXPECT_EQ(r.frontEndConfig->InstallRoot, "/games/BrimwalVy");
    EXPECT_EQ(r.frontEndConfig->Product, builtin.Product);
    EXPECT_EQ(r.log[1], "plan with trust root /built/in") << "the plan sees the configuration as built in";
  }
}

TEST(Startup, NoGameFolderEndsWithStatusThreeInBothModes) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"play"}}) {
    StartupRun r;
    r.plan = core::fail(core::Error("no safe folder to install the game in: every candidate holds other files"));
    EXPECT_EQ(r.run(args), 3);
    EXPECT_EQ(r.err.text(),
              "The game cannot be installed here:\n\nno safe folder to install the game in: every candidate holds "
              "other files\n");
    EXPECT_EQ(r.out.text(), "");
    EXPECT_EQ(r.log.back(), "plan with trust");
  }
}

TEST(Startup, HandsOverWithTheArgumentsUnchangedAndPassesTheStatusOn) {
  test::SavedEnv saved{kHandOffVar};
  ::unsetenv(kHandOffVar);
  struct Case {
    std::vector<std::string> args;
    int copyStatus;
    std::string out;
  };
  const std::string line =
      "This folder holds other files, so the game lives in /games/BrimwalVy; starting the launcher there.\n";
  const Case cases[] = {
      {{"--console"}, 4, line},
      {{"check", "--console"}, 0, line},
      {{}, -1, ""},  // the window prints nothing on standard output
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    StartupRun r;
    const std::string target = r.dir / "BrimwalLauncher";
    test::writeFile(target, "the copy");
    r.plan = core::InstallPlan{.GameFolder = "/games/BrimwalVy", .HandOff = target};
    r.env.setExitStatus(c.copyStatus);
    EXPECT_EQ(r.run(c.args), c.copyStatus);
    EXPECT_EQ(r.out.text(), c.out);
    EXPECT_EQ(r.err.text(), "");
    EXPECT_THAT(r.log, ElementsAre("trust", "plan with trust")) << "no front end runs";
    const auto started = r.env.started();
    ASSERT_EQ(started.size(), 1u);
    EXPECT_THAT(started[0].Args, ElementsAreArray(c.args));
  }
}

TEST(Startup, AFailedHandOffEndsWithStatusThree) {
  test::SavedEnv saved{kHandOffVar};
  ::setenv(kHandOffVar, "1", 1);
  StartupRun r;
  r.plan = core::InstallPlan{.GameFolder = "/games/BrimwalVy", .HandOff = r.dir / "BrimwalLauncher"};
  EXPECT_EQ(r.run({}), 3);
  EXPECT_EQ(r.err.text(),
            "Could not start the launcher in the game folder /games/BrimwalVy:\n\n"
            "the launcher in the game folder handed over again; start it from the game folder\n");
  EXPECT_EQ(r.out.text(), "");
  EXPECT_THAT(r.env.started(), IsEmpty());
  EXPECT_FALSE(fs::exists(r.dir / "BrimwalLauncher"));
}

// Two launchers started at once from one executable, as a player who double-clicks twice gets
// them, with the real folder choice: in the launcher's own empty folder, and in a protected
// folder, where the game goes into a subfolder and each hands over to the copy there. Neither
// may fail on the other's half-prepared folder, and the folder ends up marked and complete.
struct TwoAtOnce {
  const char* name;
  std::string self;  // below the round's folder
  std::string game;
  bool handOff;
};

void PrintTo(const TwoAtOnce& c, std::ostream* os) { *os << c.name; }

class StartedTwice : public ::testing::TestWithParam<TwoAtOnce> {};

TEST_P(StartedTwice, BothFindTheFolderPrepared) {
  const TwoAtOnce& c = GetParam();
  test::SavedEnv saved{kHandOffVar, "HOME", "TMPDIR", "XDG_CONFIG_HOME"};
  ::unsetenv(kHandOffVar);
  const Config builtin = builtinConfig();
  const test::TempDir rounds;
  for (int round = 0; round < 40 && !HasFailure(); ++round) {
    SCOPED_TRACE(round);
    const fs::path dir = rounds / std::to_string(round);
    const auto at = [&dir](std::string_view rel) { return (dir / rel).string(); };
    for (const char* d : {"home", "tmp", "xdg"}) fs::create_directories(dir / d);
    ::setenv("HOME", at("home").c_str(), 1);
    ::setenv("TMPDIR", at("tmp").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", at("xdg").c_str(), 1);
    const std::string self = at(c.self);
    test::writeFile(self, "the launcher's bytes");
    const std::string game = at(c.game);

    struct Launcher {
      test::FakeEnvironment env;
      Captured out, err;
      int status = -2;
      std::optional<Config> frontEnd;
    };
    Launcher launchers[2];
    std::vector<std::jthread> threads;
    for (Launcher& l : launchers) {
      l.env.setExecutable(self);
      threads.emplace_back([&l, &builtin] {
        Startup s{.Env = l.env, .Out = l.out.file(), .Err = l.err.file()};
        s.LoadTrust = [] { return core::Result<core::Trust>(core::fail(core::Error("no keys"))); };
        s.RunCLI = [&l](const std::vector<std::string>&, const Config& cfg) {
          l.frontEnd = cfg;
          return 0;
        };
        l.status = startup({"check"}, builtin, s);
      });
    }
    threads.clear();

    for (Launcher& l : launchers) {
      EXPECT_EQ(l.status, 0);
      EXPECT_EQ(l.err.text(), "");
      if (c.handOff) {
        ASSERT_EQ(l.env.started().size(), 1u);
        EXPECT_EQ(l.env.started()[0].Program, game + "/BrimwalLauncher");
      } else {
        ASSERT_TRUE(l.frontEnd);
        EXPECT_EQ(l.frontEnd->InstallRoot, game);
      }
    }
    EXPECT_TRUE(core::IsInstall(game, builtin.Product, builtin.Channel));
    EXPECT_FALSE(fs::exists(fs::symlink_status(game + "/.vylauncher/install.json.tmp")));
    if (c.handOff) {
      EXPECT_EQ(test::readFile(game + "/BrimwalLauncher"), "the launcher's bytes");
      EXPECT_EQ(modeOf(game + "/BrimwalLauncher"), 0755u);
      EXPECT_FALSE(fs::exists(fs::symlink_status(game + "/BrimwalLauncher.tmp")));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Startup, StartedTwice,
                         ::testing::Values(TwoAtOnce{"InItsOwnEmptyFolder", "game/launcher", "game", false},
                                           TwoAtOnce{"InTheDownloadsFolder", "home/Downloads/launcher",
                                                     "home/Downloads/BrimwalVy", true}),
                         [](const ::testing::TestParamInfo<TwoAtOnce>& p) { return p.param.name; });

TEST(Startup, HelpAndVersionAnswerBeforeAnythingIsLoadedOrChosen) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  Config builtin = builtinConfig();
  builtin.Channel = "test-channel";
  const Case cases[] = {
      {{"--help"}, usageText()},
      {{"-h"}, usageText()},
      {{"--console", "--help"}, usageText()},
      {{"-h", "check"}, usageText()},
      {{"--version"}, versionText(builtin)},
      {{"--console", "--version"}, versionText(builtin)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    StartupRun r;
    const std::string self = r.dir / "launcher";
    test::writeFile(self + ".old", "the launcher before the update");
    r.env.setExecutable(self);
    EXPECT_EQ(r.run(c.args, builtin), 0);
    EXPECT_EQ(r.out.text(), c.out);
    EXPECT_EQ(r.err.text(), "");
    EXPECT_THAT(r.log, IsEmpty()) << "no trust store, folder choice or front end";
    EXPECT_TRUE(fs::exists(self + ".old")) << "nothing on disk is tidied either";
  }
  EXPECT_THAT(usageText(), ::testing::StartsWith("usage: BrimwalLauncher [--console] [command]\n"));
  for (const char* word : {"check", "update", "repair", "verify", "play", "--help", "-h", "--version", "  7  "}) {
    EXPECT_THAT(usageText(), ::testing::HasSubstr(word));
  }
  EXPECT_THAT(versionText(builtin),
              ::testing::StartsWith("BrimwalLauncher launcher v2\nchannel: test-channel\nbuild: "));
}

// The usage text reads whole in a terminal of 80 columns: no line reaches the last column.
TEST(Startup, TheUsageTextFitsEightyColumns) {
  const std::string text = usageText();
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    EXPECT_LE(line.size(), 79u) << line;
    EXPECT_EQ(line.find_first_not_of(" !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`"
                                     "abcdefghijklmnopqrstuvwxyz{|}~"),
              std::string::npos)
        << "bytes are columns only in ASCII: " << line;
  }
  EXPECT_EQ(start, text.size()) << "the text ends with a line feed";
}

// A text that cannot be written is a failure, said on standard error.
TEST(Startup, InfoWordsThatCannotBeWrittenFail) {
  for (const char* word : {"--help", "-h", "--version"}) {
    SCOPED_TRACE(word);
    std::FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    Captured err;
    test::FakeEnvironment env;
    Startup s{.Env = env, .Out = full, .Err = err.file()};
    EXPECT_EQ(startup({word}, builtinConfig(), s), 1);
    EXPECT_EQ(err.text(), "cannot write to standard output: No space left on device\n");
    std::fclose(full);
  }
}

TEST(Startup, InfoWordsElsewhereOrSpelledOtherwiseReachTheConsole) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"check", "--help"}, {"--HELP"}, {"-help"}, {"help"}, {"--version=1"}, {"--console", "check", "-h"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    StartupRun r;
    EXPECT_EQ(r.run(args), 6);
    EXPECT_EQ(r.log.back(), "cli");
    EXPECT_EQ(r.out.text(), "");
  }
}

}  // namespace
}  // namespace vy::app
