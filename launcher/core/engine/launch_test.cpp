#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/engine_realm.h"
#include "tests/support/game_report.h"
#include "tests/support/open_descriptors.h"
#include "tests/support/release_fixture.h"
#include "tests/support/saved_env.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A marked game folder holding the stand-in game as bin/game and one data file, the release
// of exactly those files, and an engine that really starts programs.
struct GameFolder {
  enginetest::Realm realm;
  test::TempDir out;  // reports land here, outside the game folder
  std::string game = test::readFile(VY_FAKE_GAME_EXE);
  Release release;
  std::unique_ptr<Engine> engine;

  void prepare() {
    ASSERT_TRUE(MarkInstall(root(), realm.config().Product, enginetest::kChannel));
    put("bin/game", game, 0755);
    put("data/world.map", "map", 0644);
    release = test::releaseOf({test::fileOf("bin/game", game), test::fileOf("data/world.map", "map")});
    release.Launch.Args = {report(), "--windowed", "two words"};
    realm.env.startForReal();
    engine = realm.engine();
  }

  std::string root() const { return realm.root.str(); }
  std::string program() const { return realm.root / "bin/game"; }
  std::string report(std::string_view name = "report") const { return out / name; }
  std::string tokenPath() const { return realm.root / ".vylauncher/launch-token"; }
  void put(std::string_view rel, std::string_view bytes, unsigned mode) const {
    test::writeFile(realm.root / rel, bytes);
    fs::permissions(realm.root / rel, fs::perms(mode));
  }
  Status launch() {
    return test::returnsWithin("Launch", [&] { return engine->Launch(release); });
  }
};

bool isToken(const std::string& s) { return std::regex_match(s, std::regex("[0-9a-f]{32}")); }

class LaunchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::descriptorsAvailable()) GTEST_SKIP() << "needs /proc to list descriptors";
    g_.prepare();
  }
  GameFolder g_;
};

TEST_F(LaunchTest, StartsTheGameWithItsArgumentsTheTokenAndNothingElse) {
  // A token the launcher itself inherited must not reach the game beside the fresh one.
  test::SavedEnv saved{"VY_LAUNCH_TOKEN"};
  ::setenv("VY_LAUNCH_TOKEN", "stale", 1);
  // The game waits for this file before it reports, so Launch must return without waiting.
  const std::string go = g_.out / "go";
  g_.release.Launch.Args.push_back("--hold=" + go);
  std::vector<int> heldAtStart;
  g_.realm.env.onStart([&](const ProcessSpec& spec) { heldAtStart = test::descriptorsNaming(spec.Program); });

  ASSERT_TRUE(g_.launch());
  EXPECT_FALSE(fs::exists(g_.report()));
  EXPECT_THAT(heldAtStart, ::testing::SizeIs(1)) << "the checked program is held open while the game starts";
  EXPECT_THAT(test::descriptorsNaming(g_.program()), IsEmpty()) << "and closed once it runs";
  test::writeFile(go, "");

  const auto report = test::awaitGameReport(g_.report());
  ASSERT_TRUE(report) << "the game never reported";
  const std::string token = test::readFile(g_.tokenPath());
  EXPECT_TRUE(isToken(token)) << token;
  EXPECT_EQ(test::fileMode(g_.tokenPath()), 0600u);
  EXPECT_EQ(report->program, g_.program());
  EXPECT_EQ(report->args, g_.release.Launch.Args);
  EXPECT_THAT(report->tokens, ElementsAre(token));
  EXPECT_EQ(report->stdinKind, "null");
  EXPECT_THAT(report->fds, IsEmpty());
  EXPECT_EQ(report->cwd, fs::canonical(g_.realm.root / "bin"));

  const auto started = g_.realm.env.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_THAT(started[0].ExtraEnv, ElementsAre("VY_LAUNCH_TOKEN=" + token));
}

TEST_F(LaunchTest, EveryLaunchHandsOverAFreshTokenAndTheFileKeepsTheLast) {
  std::vector<std::string> received;
  for (const char* name : {"first", "second"}) {
    SCOPED_TRACE(name);
    g_.release.Launch.Args = {g_.report(name)};
    ASSERT_TRUE(g_.launch());
    const auto report = test::awaitGameReport(g_.report(name));
    ASSERT_TRUE(report);
    ASSERT_EQ(report->tokens.size(), 1u);
    received.push_back(report->tokens[0]);
    EXPECT_TRUE(isToken(received.back())) << received.back();
    EXPECT_EQ(test::readFile(g_.tokenPath()), received.back());
  }
  EXPECT_NE(received[0], received[1]);
}

TEST(Launch, StartsInTheReleasesWorkingDirectoryOrBesideTheProgram) {
  struct Case {
    std::string exe;
    std::string cwd;
    std::string want;  // relative to the game folder
  } cases[] = {
      {"bin/game", "", "bin"},
      {"Game", "", ""},
      {"bin/game", "data", "data"},
      {"bin/game", "data\\levels", "data/levels"},
      {"bin\\game", "./data/levels/", "data/levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.exe + " in \"" + c.cwd + "\"");
    GameFolder g;
    g.prepare();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    fs::create_directories(g.realm.root / "data/levels");
    std::string onDisk = c.exe;
    std::replace(onDisk.begin(), onDisk.end(), '\\', '/');
    g.put(onDisk, g.game, 0755);
    g.release.Files[0] = test::fileOf(c.exe, g.game);
    g.release.Launch = {c.exe, {g.report()}, c.cwd};
    ASSERT_TRUE(g.launch());
    const auto report = test::awaitGameReport(g.report());
    ASSERT_TRUE(report);
    EXPECT_EQ(report->cwd, fs::canonical(g.realm.root / c.want));
  }
}

// Every failure ends the launch before anything is started, and only a failed start leaves the
// token it had written. The program handle is closed on every way out.
TEST(Launch, RefusesWhatIsNotTheSignedReleaseAndStartsNothing) {
  if (!test::descriptorsAvailable()) GTEST_SKIP() << "needs /proc to list descriptors";
  struct Case {
    std::string name;
    std::function<void(GameFolder&)> setup;
    std::optional<Error> kind;
    // The error text, {root} standing for the game folder.
    std::string text;
    bool startAsked = false;
    bool tokenLeft = false;
  };
  const auto flipOneByte = [](GameFolder& g) {
    std::string bytes = g.game;
    bytes[bytes.size() / 2] ^= 0x20;
    g.put("bin/game", bytes, 0755);
  };
  const Case cases[] = {
      {"no install marker", [](GameFolder& g) { fs::remove(g.realm.root / ".vylauncher/install.json"); }, ErrNotInstall,
       "could not check the game folder: this folder is not marked as the game's install: {root}"},
      {"two foreign executables",
       [](GameFolder& g) {
         g.put("b.exe", "x", 0644);
         g.put("Mods/a.DLL", "x", 0644);
       },
       ErrForeignFiles, "files that are not part of the game were found in its folder: Mods/a.DLL, b.exe"},
      {"program missing", [](GameFolder& g) { fs::remove(g.program()); }, std::nullopt,
       "launch target bin/game: open {root}/bin/game: No such file or directory"},
      {"program is a folder",
       [](GameFolder& g) {
         fs::remove(g.program());
         fs::create_directory(g.program());
       },
       std::nullopt, "launch target bin/game: open {root}/bin/game: Is a directory"},
      // Opened without waiting for a writer, then refused by its type.
      {"program is a FIFO",
       [](GameFolder& g) {
         fs::remove(g.program());
         ASSERT_EQ(::mkfifo(g.program().c_str(), 0755), 0);
       },
       std::nullopt, "launch target bin/game: open {root}/bin/game: not a regular file"},
      {"program replaced by one of the same size", flipOneByte, ErrTampered,
       "a critical file does not match the signed release: bin/game changed just before launch"},
      {"program one byte shorter", [](GameFolder& g) { g.put("bin/game", g.game.substr(1), 0755); }, ErrTampered,
       "a critical file does not match the signed release: bin/game changed just before launch"},
      {"program the release does not list",
       [](GameFolder& g) {
         g.put("bin/other", g.game, 0755);
         g.release.Launch.Exe = "bin/other";
       },
       std::nullopt, "could not verify bin/other before launch: not a file of the release"},
      {"no random bytes", [](GameFolder& g) { g.realm.env.failRandom(Error("getrandom: no entropy")); }, std::nullopt,
       "could not prepare the launch: getrandom: no entropy"},
      {"token file cannot be replaced",
       [](GameFolder& g) { test::writeFile(g.realm.root / ".vylauncher/launch-token/keep", "x"); }, std::nullopt,
       "could not prepare the launch: rename {root}/.vylauncher/launch-token.tmp {root}/.vylauncher/launch-token: "
       "Is a directory"},
      {"program cannot be run", [](GameFolder& g) { fs::permissions(g.program(), fs::perms(0644)); }, std::nullopt,
       "start bin/game: {root}/bin/game: Permission denied", true, true},
      {"working folder missing", [](GameFolder& g) { g.release.Launch.Cwd = "run"; }, std::nullopt,
       "start bin/game: working folder {root}/run: No such file or directory", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameFolder g;
    g.prepare();
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    c.setup(g);
    const Status launched = g.launch();
    ASSERT_FALSE(launched);
    if (c.kind) {
      EXPECT_TRUE(is(launched.error(), *c.kind));
    }
    std::string text = c.text;
    for (auto at = text.find("{root}"); at != std::string::npos; at = text.find("{root}")) {
      text.replace(at, 6, g.root());
    }
    EXPECT_EQ(launched.error().text(), text);
    EXPECT_EQ(g.realm.env.started().size(), c.startAsked ? 1u : 0u);
    EXPECT_EQ(fs::exists(g.tokenPath()) && fs::is_regular_file(g.tokenPath()), c.tokenLeft);
    EXPECT_THAT(test::descriptorsNaming(g.program()), IsEmpty());
  }
}

// Offline no update repaired the folder before the start: every program file of the release
// (executable, or of an executable type in any letter case) is read whole, the hash cache
// aside, and one that differs starts nothing. Online only the program is measured here.
TEST(Launch, OfflineEveryProgramFileIsMeasuredFirst) {
  struct Case {
    const char* name;
    std::function<void(GameFolder&)> change;
    std::string offlineError;  // empty: the offline start goes ahead
  };
  // Other bytes of the same size, with the old modification time, as a cache would vouch for.
  const auto replacedKeepingTime = [](std::string rel) {
    return [rel](GameFolder& g) {
      const fs::path at = g.realm.root / rel;
      const auto time = fs::last_write_time(at);
      std::string bytes = test::readFile(at);
      bytes[0] ^= 1;
      test::writeFile(at, bytes);
      fs::last_write_time(at, time);
    };
  };
  const std::string unrepaired =
      " does not match the installed release, and it cannot be repaired while the realm is out of reach";
  const Case cases[] = {
      {"nothing changed", [](GameFolder&) {}, ""},
      {"a library replaced, size and time kept", replacedKeepingTime("bin/Game.DLL"), "bin/Game.DLL" + unrepaired},
      {"a library removed", [](GameFolder& g) { fs::remove(g.realm.root / "bin/Game.DLL"); },
       "bin/Game.DLL" + unrepaired},
      {"an executable helper replaced", replacedKeepingTime("tools/helper"), "tools/helper" + unrepaired},
      {"a data file changed", replacedKeepingTime("data/world.map"), ""},
      {"a library that is a folder",
       [](GameFolder& g) {
         fs::remove(g.realm.root / "bin/Game.DLL");
         fs::create_directory(g.realm.root / "bin/Game.DLL");
       },
       "could not verify bin/Game.DLL before launch: expected a file, found a directory: {root}/bin/Game.DLL"},
  };
  for (const Case& c : cases) {
    for (const LaunchChecks checks : {LaunchChecks::Program, LaunchChecks::EveryProgram}) {
      const bool offline = checks == LaunchChecks::EveryProgram;
      SCOPED_TRACE(std::string(c.name) + (offline ? ", offline" : ", online"));
      GameFolder g;
      g.prepare();
      ASSERT_FALSE(::testing::Test::HasFatalFailure());
      g.put("bin/Game.DLL", "library", 0644);
      g.put("tools/helper", "#!/bin/sh\n", 0755);
      g.release.Files.push_back(test::fileOf("bin/Game.DLL", "library"));
      File helper = test::fileOf("tools/helper", "#!/bin/sh\n");
      helper.Executable = true;
      g.release.Files.push_back(helper);
      c.change(g);
      const Status launched =
          test::returnsWithin("Launch", [&] { return g.engine->Launch(g.release, {}, nullptr, checks); });
      std::string want = offline ? c.offlineError : "";
      for (auto at = want.find("{root}"); at != std::string::npos; at = want.find("{root}")) {
        want.replace(at, 6, g.root());
      }
      if (want.empty()) {
        EXPECT_TRUE(launched) << launched.error().text();
        EXPECT_EQ(g.realm.env.started().size(), 1u);
      } else {
        ASSERT_FALSE(launched);
        EXPECT_EQ(launched.error().text(), want);
        EXPECT_TRUE(g.realm.env.started().empty());
        EXPECT_FALSE(fs::exists(g.tokenPath()));
      }
    }
  }
}

}  // namespace
}  // namespace vy::core
