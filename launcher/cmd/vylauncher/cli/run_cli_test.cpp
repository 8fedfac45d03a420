#include "launcher/cmd/vylauncher/cli/run_cli.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/cmd/vylauncher/cli/captured.h"
#include "launcher/core/engine/folder_lock.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/file_lock.h"
#include "launcher/core/platform/stat_time.h"
#include "tests/support/engine_realm.h"
#include "tests/support/eventually.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"

namespace vy::app {
namespace {

using clitest::Captured;
using core::enginetest::kChannel;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRefused =
    "\nThe update could not be verified as genuine and was refused.\n"
    "This can mean your connection is being intercepted \u2014 do not continue on an untrusted network.\n";

// A loopback realm, a console whose output the test reads, and the trust the console loads.
struct CliRun {
  Config config() const {
    Config c;
    c.Product = "BrimwalVy";
    c.AssetURL = realm_.server.url();
    c.Channel = kChannel;
    c.ContentChannel = "launcher-pc";
    c.InstallRoot = realm_.root.str();
    return c;
  }
  int run(const std::vector<std::string>& args, Config c) {
    CLIOptions o;
    o.Out = out_.file();
    o.Err = err_.file();
    o.LoadTrust = [keys = trusted_]() -> core::Result<core::Trust> { return test::trustWith(keys); };
    o.Engine.Env = &realm_.env;
    return runCLI(args, c, std::move(o));
  }
  int run(const std::vector<std::string>& args) { return run(args, config()); }
  std::string folderLine() const { return "game folder: " + realm_.root.str() + "\n"; }
  void put(const std::string& rel, const std::string& bytes) const { test::writeFile(realm_.root / rel, bytes); }

  core::enginetest::Realm realm_;
  std::vector<sign::KeyPair> trusted_{realm_.releaseKey};
  Captured out_, err_;
};

class CliTest : public ::testing::Test, public CliRun {};

const std::vector<std::pair<std::string, std::string>> kThreeFiles = {
    {"bin/game", std::string(512, 'g')}, {"data/a.pak", std::string(512, 'a')}, {"data/b.pak", std::string(512, 'b')}};

TEST_F(CliTest, CheckSaysUpToDateOrHowMuchToDownload) {
  realm_.offer(1, kThreeFiles);
  realm_.mark();
  EXPECT_EQ(run({"check"}), 0);
  EXPECT_EQ(out_.text(), folderLine() +
                             "\n== checking ==\n"
                             "  Checking your files  \u2022  0 of 3\n"
                             "3 of 3 files need updating (1.5 KB)\n"
                             "\nupdate available: 3 file(s), 1.5 KB.\n");
  EXPECT_EQ(err_.text(), "");
  EXPECT_THAT(realm_.fileRequests(), ::testing::IsEmpty()) << "check downloads nothing";
}

TEST_F(CliTest, CheckOfACurrentFolderIsUpToDate) {
  realm_.offer(1, kThreeFiles);
  realm_.mark();
  for (const auto& [path, bytes] : kThreeFiles) put(path, bytes);
  EXPECT_EQ(run({"check"}), 0);
  EXPECT_EQ(out_.text(), folderLine() +
                             "\n== checking ==\n"
                             "  Checking your files  \u2022  0 of 3\n"
                             "all 3 files are current\n"
                             "\nup to date.\n");
  EXPECT_EQ(err_.text(), "");
}

TEST_F(CliTest, UpdateInstallsWithFileLinesAndTheBar) {
  realm_.offer(1, {{"bin/game", std::string(1024, 'g')}, {"data/a.pak", std::string(1024, 'a')}},
               [](nlohmann::json& r) { r["files"][0]["critical"] = true; });
  realm_.mark();
  EXPECT_EQ(run({"update"}), 0);
  EXPECT_EQ(test::readFile(realm_.root / "data/a.pak"), std::string(1024, 'a'));
  const std::string text = out_.text();
  EXPECT_THAT(text, StartsWith(folderLine() + "\n== checking ==\n"));
  EXPECT_THAT(text, HasSubstr("2 of 2 files need updating (2.0 KB)\n"));
  EXPECT_THAT(text, HasSubstr("\n== downloading ==\n"
                              "  2 file(s), 2.0 KB to download\n"
                              "  [1/2] bin/game [critical]\n"
                              "\r  [" +
                              std::string(17, '#') + std::string(17, '-') +
                              "]  50.0%  1.0 KB / 2.0 KB\n"
                              "  [2/2] data/a.pak\n"
                              "\r  [" +
                              std::string(34, '#') + "] 100.0%  2.0 KB / 2.0 KB\n"));
  EXPECT_THAT(text, EndsWith("\nupdate complete.\n"));
  EXPECT_EQ(err_.text(), "");
}

// A plain file damaged with its size and time kept is vouched for by the hash cache: the update
// passes it over, the repair measures it and downloads it again.
TEST_F(CliTest, RepairFindsWhatTheHashCacheHidesFromTheUpdate) {
  realm_.offer(1, kThreeFiles);
  realm_.mark();
  ASSERT_EQ(run({"update"}), 0);
  const std::string damaged = realm_.root / "data/b.pak";
  struct stat st {};
  ASSERT_EQ(::stat(damaged.c_str(), &st), 0);
  put("data/b.pak", std::string(512, 'X'));
  const timespec times[2] = {{0, UTIME_OMIT}, core::modifiedAt(st)};
  ASSERT_EQ(::utimensat(AT_FDCWD, damaged.c_str(), times, 0), 0);
  const std::size_t downloads = realm_.fileRequests().size();

  EXPECT_EQ(run({"update"}), 0);
  EXPECT_EQ(realm_.fileRequests().size(), downloads);
  EXPECT_EQ(test::readFile(damaged), std::string(512, 'X')) << "the update trusts the cache";

  const std::size_t before = out_.text().size();
  EXPECT_EQ(run({"repair"}), 0);
  EXPECT_EQ(test::readFile(damaged), std::string(512, 'b'));
  ASSERT_EQ(realm_.fileRequests().size(), downloads + 1);
  EXPECT_EQ(realm_.fileRequests().back(), "data/b.pak");
  const std::string text = out_.text().substr(before);
  EXPECT_THAT(text, StartsWith(folderLine() + "\n== checking ==\n"));
  EXPECT_THAT(text, HasSubstr("1 of 3 files need updating (512 B)\n"));
  EXPECT_THAT(text, HasSubstr("  [1/1] data/b.pak\n"));
  EXPECT_THAT(text, EndsWith("\nupdate complete.\nrepaired 1 file(s) that did not match the signed release.\n"));
  EXPECT_EQ(err_.text(), "");

  // Once repaired, nothing differs: a second repair downloads nothing and says so.
  const std::size_t again = out_.text().size();
  EXPECT_EQ(run({"repair"}), 0);
  EXPECT_EQ(realm_.fileRequests().size(), downloads + 1);
  EXPECT_THAT(out_.text().substr(again), EndsWith("\nrepaired 0 file(s) that did not match the signed release.\n"));
}

TEST_F(CliTest, VerifyListsChangedCriticalFilesWithoutStages) {
  struct Case {
    const char* name;
    std::function<void(CliRun&)> change;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {"intact", [](CliRun&) {}, 0, "all critical files match the signed release.\n"},
      {"one changed critical file", [](CliRun& t) { t.put("bin/game", "patched"); }, 4,
       "TAMPERED \u2014 these critical files do not match the signed release:\n  bin/game\n"},
      // Only critical files count.
      {"a changed ordinary file", [](CliRun& t) { t.put("data/a.pak", "patched"); }, 0,
       "all critical files match the signed release.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun& t = *this;
    realm_.offer(1, kThreeFiles, [](nlohmann::json& r) {
      r["files"][0]["critical"] = true;
      r["files"][2]["critical"] = true;
    });
    for (const auto& [path, bytes] : kThreeFiles) put(path, bytes);
    c.change(t);
    Captured out, err;
    CLIOptions o;
    o.Out = out.file();
    o.Err = err.file();
    o.LoadTrust = [keys = trusted_]() -> core::Result<core::Trust> { return test::trustWith(keys); };
    o.Engine.Env = &realm_.env;
    EXPECT_EQ(runCLI({"verify"}, config(), std::move(o)), c.status);
    EXPECT_EQ(out.text(), folderLine() + c.out);
    EXPECT_EQ(err.text(), "");
  }
}

TEST_F(CliTest, PlayUpdatesThenStartsTheGame) {
  realm_.offer(1, kThreeFiles, [](nlohmann::json& r) { r["files"][0]["executable"] = true; });
  realm_.mark();
  EXPECT_EQ(run({"play"}), 0);
  EXPECT_THAT(out_.text(), EndsWith("\nlaunching bin/game ...\n"));
  EXPECT_EQ(err_.text(), "");
  const std::vector<core::ProcessSpec> started = realm_.env.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Program, realm_.root / "bin/game");
}

TEST_F(CliTest, NoArgumentsMeansPlay) {
  realm_.offer(1, kThreeFiles, [](nlohmann::json& r) { r["files"][0]["executable"] = true; });
  realm_.mark();
  EXPECT_EQ(run({}), 0);
  EXPECT_THAT(out_.text(), EndsWith("\nlaunching bin/game ...\n"));
  EXPECT_EQ(realm_.env.started().size(), 1u);
}

TEST_F(CliTest, AFailedLaunchEndsWithStatusFive) {
  // Not marked executable, so the game is installed 0644 and cannot be started.
  realm_.offer(1, kThreeFiles);
  realm_.mark();
  realm_.env.startForReal();
  EXPECT_EQ(run({"play"}), 5);
  EXPECT_THAT(out_.text(), EndsWith("\nlaunching bin/game ...\n"));
  const std::string program = realm_.root / "bin/game";
  EXPECT_EQ(err_.text(), "launch failed: start bin/game: " + program + ": Permission denied\n");
}

// Another launcher that takes the folder after the update has released it and before the game
// starts. That gap is too short to hit from outside, so the other launcher's lock file is put
// in place while the update waits for a file: the launch then finds it held.
TEST_F(CliTest, AFolderTakenBetweenTheUpdateAndTheLaunchIsAFailedStart) {
  realm_.offer(1, kThreeFiles, [](nlohmann::json& r) { r["files"][0]["executable"] = true; });
  test::Reply held = test::ok(kThreeFiles[2].second);
  held.StallBeforeHeaders = std::chrono::milliseconds(500);
  realm_.serveFile("data/b.pak", held);
  realm_.mark();
  std::optional<core::heldLock> other;
  std::jthread taker([&] {
    if (!test::eventually([&] { return realm_.server.count(realm_.filePathOf("data/b.pak")) > 0; })) return;
    const std::string lock = realm_.root / ".vylauncher/lock";
    auto taken = core::tryLockFile(lock + ".other");
    if (!taken || !*taken) return;
    other = std::move(**taken);
    std::filesystem::rename(lock + ".other", lock);
  });
  Config c = config();
  c.ConsoleLockWait = std::chrono::milliseconds(200);
  EXPECT_EQ(run({"play"}, c), 5);
  taker.join();
  ASSERT_TRUE(other) << "the other launcher's lock was not taken";
  EXPECT_THAT(out_.text(), HasSubstr("\n== ready ==\n"));
  EXPECT_THAT(out_.text(), EndsWith("\nlaunching bin/game ...\n  " + std::string(core::kFolderBusyMessage) + "\n"));
  EXPECT_EQ(err_.text(), "launch failed: another launcher is using this game folder: gave up after waiting 200 ms\n");
  EXPECT_TRUE(realm_.env.started().empty());
}

// With the realm's server down, play starts the release it installed last; the other words
// keep their failure and status.
TEST_F(CliTest, PlayStartsTheInstalledReleaseOfflineWhenNoServerAnswers) {
  realm_.offer(4, kThreeFiles, [](nlohmann::json& r) {
    r["files"][0]["executable"] = true;
    r["files"][0]["critical"] = true;
    r["version"] = "1.4.2";
  });
  realm_.mark();
  ASSERT_EQ(run({"update"}), 0);
  const std::string releaseURL = realm_.server.url() + "/v1/" + kChannel + "/release";
  realm_.server.stop();

  struct Case {
    const char* word;
    int status;
    std::string outEnd;  // the end of standard output
  };
  const Case cases[] = {
      {"check", 1, "\n== checking ==\n"},
      {"update", 1, "\n== checking ==\n"},
      {"verify", 1, folderLine()},
      {"play", 0,
       "\n== checking ==\n"
       "the realm could not be reached; starting the installed version 1.4.2 (release #4) offline.\n"
       "\nlaunching bin/game ...\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    const std::size_t out = out_.text().size(), err = err_.text().size();
    EXPECT_EQ(run({c.word}), c.status);
    EXPECT_THAT(out_.text().substr(out), EndsWith(c.outEnd));
    EXPECT_THAT(err_.text().substr(err), StartsWith("\nError: fetch release: Get \"" + releaseURL + "\": "));
  }
  const std::vector<core::ProcessSpec> started = realm_.env.started();
  ASSERT_EQ(started.size(), 1u) << "only play started the game";
  EXPECT_EQ(started[0].Program, realm_.root / "bin/game");
  ASSERT_FALSE(started[0].ExtraEnv.empty());
  EXPECT_THAT(started[0].ExtraEnv.back(), StartsWith("VY_LAUNCH_TOKEN="));
}

// The running launcher is listed by the release with other bytes, so the update replaces it.
TEST(RunCli, ASelfUpdateRestartsOnPlayAndAsksForARestartOnUpdate) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool noPath;  // the system reported no executable path
    int status;
    std::string outTail;
    std::string err;
    bool restarted;
  };
  const Case cases[] = {
      {"play", {"play", "ignored"}, false, 0, "\nthe launcher updated itself; restarting it.\n", "", true},
      {"no word", {}, false, 0, "\nthe launcher updated itself; restarting it.\n", "", true},
      {"play, restart fails",
       {"play"},
       true,
       1,
       "\nthe launcher updated itself; restarting it.\n",
       "restart failed, start the launcher again: cannot find executable path\n",
       false},
      {"update",
       {"update"},
       false,
       0,
       "\nupdate complete.\nthe launcher updated itself; start it again to use the new version.\n",
       "",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun t;
    t.realm_.mark();
    const std::string launcher = (std::filesystem::canonical(t.realm_.root.path()) / "BrimwalLauncher").string();
    test::writeFile(launcher, "launcher v2");
    t.realm_.env.setExecutable(launcher);
    if (c.noPath) t.realm_.env.setReportedExecutable("");
    t.realm_.offer(3, {{"game.exe", "game"}, {"BrimwalLauncher", "launcher v3"}},
                   [](nlohmann::json& r) { r["files"][1]["executable"] = true; });
    EXPECT_EQ(t.run(c.args), c.status);
    EXPECT_THAT(t.out_.text(), EndsWith(c.outTail));
    EXPECT_EQ(t.err_.text(), c.err);
    EXPECT_EQ(test::readFile(launcher), "launcher v3");
    const std::vector<core::ProcessSpec> started = t.realm_.env.started();
    if (c.restarted) {
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].Program, launcher);
      EXPECT_EQ(started[0].Args, c.args) << "restarted with the arguments the console was given";
    } else {
      EXPECT_TRUE(started.empty());
    }
  }
}

TEST_F(CliTest, RefusedReleasesEndWithTheirTextAndStatus) {
  struct Case {
    const char* name;
    std::function<void(CliRun&)> setup;
    const char* word;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"untrusted key", [](CliRun& t) { t.trusted_ = {test::newKey()}; }, "update", 6, kRefused},
      {"untrusted key, check", [](CliRun& t) { t.trusted_ = {test::newKey()}; }, "check", 6, kRefused},
      {"launcher too old",
       [](CliRun& t) {
         t.realm_.offer(2, kThreeFiles, [](nlohmann::json& r) { r["min_launcher"] = core::LauncherVersion + 1; });
       },
       "update", 7, "\nThis launcher is out of date. Please download the current launcher to continue.\n"},
      {"downgrade",
       [](CliRun& t) {
         t.realm_.offer(5, kThreeFiles);
         ASSERT_TRUE(t.realm_.engine()->Update(std::stop_token{}));
         t.realm_.offer(1, kThreeFiles);
       },
       "update", 6, "\nThe server offered an older release than you already have; it was refused as a downgrade.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CliRun t;
    t.realm_.offer(1, kThreeFiles);
    t.realm_.mark();
    c.setup(t);
    EXPECT_EQ(t.run({c.word}), c.status);
    EXPECT_EQ(t.err_.text(), c.err);
    EXPECT_THAT(t.out_.text(), StartsWith(t.folderLine()));
  }
}

TEST_F(CliTest, UnknownWordsAreRefusedAfterTheFolderLine) {
  struct Case {
    const char* word;
    std::string err;
  };
  const Case cases[] = {
      {"CHECK", "unknown command \"CHECK\" (check | update | repair | verify | play)\n"},
      {"Play", "unknown command \"Play\" (check | update | repair | verify | play)\n"},
      {"--console", "unknown command \"--console\" (check | update | repair | verify | play)\n"},
      {"a\tb\"c", "unknown command \"a\\tb\\\"c\" (check | update | repair | verify | play)\n"},
      {"", "unknown command \"\" (check | update | repair | verify | play)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    CliRun t;
    EXPECT_EQ(t.run({c.word, "check"}), 2);
    EXPECT_EQ(t.out_.text(), t.folderLine());
    EXPECT_EQ(t.err_.text(), c.err);
    EXPECT_TRUE(t.realm_.server.requests().empty()) << "an unknown word asks the server nothing";
  }
}

TEST_F(CliTest, NoTrustOrNoEngineEndsWithStatusThree) {
  // The lists of a launcher that ships no keys.
  {
    Captured out, err;
    CLIOptions o;
    o.Out = out.file();
    o.Err = err.file();
    o.LoadTrust = [] { return core::LoadTrust(core::TrustLists{}); };
    EXPECT_EQ(runCLI({"CHECK"}, config(), std::move(o)), 3);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(),
              "this launcher was not built for release: this launcher ships no trusted signing keys; it was not built "
              "for release\n"
              "generate a key with vy-release-sign keygen and add it to core/trust, then rebuild.\n");
  }
  {
    Config c = config();
    c.InstallRoot.clear();
    EXPECT_EQ(run({"check"}, c), 3);
    EXPECT_EQ(out_.text(), "");
    EXPECT_EQ(err_.text(), "cannot start: no install directory configured\n");
  }
  EXPECT_TRUE(realm_.server.requests().empty());
}

}  // namespace
}  // namespace vy::app
