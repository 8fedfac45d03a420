// Two launchers on one game folder, as a player who starts it twice gets them: the built
// console launcher in its own processes, beside a second launcher or a small program that
// holds the folder, against a loopback asset server on the port compiled into the test build.
#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/engine/folder_lock.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/state.h"
#include "tests/support/background_program.h"
#include "tests/support/game_report.h"
#include "tests/support/http_server.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/signing.h"

namespace vy::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = VY_TEST_CHANNEL;
const std::string kBusyLine = "  " + std::string(core::kFolderBusyMessage) + "\n";

std::string hashOf(std::string_view bytes) { return core::hexEncode(core::sha256(core::asBytes(bytes))); }

class TwoLaunchers : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "tmp", "xdg"}) fs::create_directories(dir_ / d);
    auto key = sign::loadPrivateKey(VY_E2E_KEY_FILE);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    game_ = dir_ / "game";
    fs::create_directories(game_);
  }

  // Places a launcher build in the game folder and installs release 1 with it.
  void installWith(const char* build) {
    fs::copy_file(build, exe(), fs::copy_options::overwrite_existing);
    fs::permissions(exe(), fs::perms(0755));
    offer(1, "first\n");
    const test::ToolRun first = run({"update"});
    ASSERT_EQ(first.status, 0) << first.err;
  }

  std::string exe() const { return game_ + "/vylauncher"; }
  std::string statePath() const { return game_ + "/.vylauncher/state.json"; }
  std::uint64_t watermark() const { return core::OpenState(statePath())->HighestAccepted(kChannel); }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home"), "TMPDIR=" + (dir_ / "tmp"),
            "XDG_CONFIG_HOME=" + (dir_ / "xdg")};
  }
  test::ToolRun run(std::vector<std::string> args) { return test::runProgram(exe(), std::move(args), scratch_, env()); }
  std::unique_ptr<test::BackgroundProgram> start(const std::string& name, std::vector<std::string> args) {
    return std::make_unique<test::BackgroundProgram>(exe(), std::move(args), scratch_ / (name + ".out"),
                                                     scratch_ / (name + ".err"), env());
  }
  // Another launcher's hold on the folder, until the returned file is written.
  std::pair<std::unique_ptr<test::BackgroundProgram>, std::string> hold() {
    const std::string until = scratch_ / "release-the-folder";
    auto holder = std::make_unique<test::BackgroundProgram>(
        VY_LOCK_TOOL_EXE, std::vector<std::string>{"hold", game_ + "/.vylauncher/lock", until}, scratch_ / "holder.out",
        scratch_ / "holder.err");
    if (!holder->awaitOut("held\n")) ADD_FAILURE() << "the holder never took the lock: " << holder->err();
    return {std::move(holder), until};
  }

  std::string releasePath() const { return std::string("/v1/") + kChannel + "/release"; }
  std::string filePath(std::string_view rel) const {
    return std::string("/files/") + kChannel + "/" + std::string(rel);
  }

  // A release of the stand-in game and a readme with the given text, served with its files;
  // readmeReply, when given, replaces the readme's plain answer.
  void offer(std::uint64_t sequence, const std::string& readme, std::optional<test::Reply> readmeReply = {},
             std::vector<std::string> gameArgs = {}) {
    const std::string game = test::readFile(VY_FAKE_GAME_EXE);
    nlohmann::json r = {{"channel", kChannel}, {"sequence", sequence}, {"issued", "2026-01-01T00:00:00Z"}};
    r["files"] = nlohmann::json::array(
        {{{"path", "fake-game"}, {"size", game.size()}, {"sha256", hashOf(game)}, {"executable", true}},
         {{"path", "readme.txt"}, {"size", readme.size()}, {"sha256", hashOf(readme)}}});
    gameArgs.insert(gameArgs.begin(), report());
    r["launch"] = {{"exe", "fake-game"}, {"args", gameArgs}};
    server_.serve(filePath("fake-game"), test::ok(game));
    server_.serve(filePath("readme.txt"), readmeReply ? *readmeReply : test::ok(readme));
    server_.serve(releasePath(), test::ok(test::signEnvelopeJson(key_, r.dump())));
  }

  std::string report() const { return dir_ / "game-report"; }

  test::TempDir dir_;
  test::TempDir scratch_;
  test::HttpServer server_{test::HttpServer::Options{.Port = VY_E2E_PORT}};
  sign::KeyPair key_;
  std::string game_;
};

TEST_F(TwoLaunchers, ASecondUpdateWaitsForTheFolderAndThenProceeds) {
  installWith(VY_E2E_LAUNCHER_EXE);
  offer(2, "second\n");
  auto [holder, until] = hold();
  auto waiting = start("waiting", {"update"});
  ASSERT_TRUE(waiting->awaitOut(kBusyLine)) << waiting->err();
  // It asks for nothing while it waits.
  EXPECT_EQ(server_.count(releasePath()), 1u);
  EXPECT_EQ(test::readFile(game_ + "/readme.txt"), "first\n");

  test::writeFile(until, "");
  const test::ToolRun r = waiting->wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.starts_with("game folder: " + game_ + "\n\n== checking ==\n" + kBusyLine)) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nupdate complete.\n")) << r.out;
  EXPECT_EQ(test::readFile(game_ + "/readme.txt"), "second\n");
  EXPECT_EQ(watermark(), 2u);
  EXPECT_EQ(holder->wait().status, 0);
}

TEST_F(TwoLaunchers, TheConsoleGivesUpAfterItsWaitWithStatus1) {
  installWith(VY_E2E_SHORTWAIT_LAUNCHER_EXE);
  offer(2, "second\n");
  auto [holder, until] = hold();
  const std::string stateBefore = test::readFile(statePath());
  for (const char* word : {"update", "play"}) {
    SCOPED_TRACE(word);
    const test::ToolRun r = run({word});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "game folder: " + game_ + "\n\n== checking ==\n" + kBusyLine);
    EXPECT_EQ(r.err,
              "\nAnother launcher is updating or starting the game in this folder, and it did not finish in time.\n"
              "Wait for it to finish or close it, then try again.\n");
  }
  EXPECT_EQ(server_.count(releasePath()), 1u);
  EXPECT_EQ(test::readFile(statePath()), stateBefore);
  EXPECT_EQ(test::readFile(game_ + "/readme.txt"), "first\n");
  EXPECT_FALSE(fs::exists(report()));
  test::writeFile(until, "");
}

// A launcher that takes the folder after the update and before the game starts. The gap is too
// short to hit from outside, so the other launcher takes a lock file of its own and puts it in
// place while the update waits for a file: the launch then finds the folder held.
TEST_F(TwoLaunchers, PlayThatFindsTheFolderHeldOnlyAtTheLaunchIsAFailedStart) {
  installWith(VY_E2E_SHORTWAIT_LAUNCHER_EXE);
  test::Reply second = test::ok("second\n");
  second.StallBeforeHeaders = std::chrono::milliseconds(1000);
  offer(2, "second\n", second);
  const std::size_t readmeAsked = server_.count(filePath("readme.txt"));
  auto playing = start("playing", {"play"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_.count(filePath("readme.txt")) == readmeAsked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_GT(server_.count(filePath("readme.txt")), readmeAsked) << playing->out() << playing->err();
  const std::string lock = game_ + "/.vylauncher/lock";
  const std::string until = scratch_ / "release-the-folder";
  test::BackgroundProgram holder(VY_LOCK_TOOL_EXE, {"hold", lock + ".other", until}, scratch_ / "holder.out",
                                 scratch_ / "holder.err");
  ASSERT_TRUE(holder.awaitOut("held\n")) << holder.err();
  fs::rename(lock + ".other", lock);

  const test::ToolRun r = playing->wait();
  test::writeFile(until, "");
  EXPECT_EQ(r.status, 5) << r.out << r.err;
  EXPECT_NE(r.out.find("\n== ready ==\n"), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nlaunching fake-game ...\n" + kBusyLine)) << r.out;
  EXPECT_EQ(r.err, "launch failed: another launcher is using this game folder: gave up after waiting 1 s\n");
  EXPECT_EQ(test::readFile(game_ + "/readme.txt"), "second\n") << "the update itself went through";
  EXPECT_EQ(watermark(), 2u);
  EXPECT_FALSE(fs::exists(report())) << "the game was started";
}

// The launcher that is updating to release 3 is frozen while it holds the folder; a second
// one, started then and offered the older release 2, waits, and once the first has finished
// it refuses release 2 against the watermark the first wrote, not the one it read at start.
TEST_F(TwoLaunchers, AnOlderReleaseNeverFollowsANewerOneAcceptedMeanwhile) {
  installWith(VY_E2E_LAUNCHER_EXE);
  // Held back long enough for the test to freeze the first launcher while it holds the folder.
  test::Reply third = test::ok("third\n");
  third.StallBeforeHeaders = std::chrono::milliseconds(1000);
  offer(3, "third\n", third);
  const std::size_t readmeAsked = server_.count(filePath("readme.txt"));
  auto newer = start("newer", {"update"});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (server_.count(filePath("readme.txt")) == readmeAsked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(::kill(newer->pid(), SIGSTOP), 0);
  ASSERT_GT(server_.count(filePath("readme.txt")), readmeAsked) << newer->out() << newer->err();

  offer(2, "second\n");
  auto older = start("older", {"update"});
  const bool olderWaited = older->awaitOut(kBusyLine);
  ASSERT_EQ(::kill(newer->pid(), SIGCONT), 0);
  EXPECT_TRUE(olderWaited) << older->out() << older->err();

  const test::ToolRun n = newer->wait();
  EXPECT_EQ(n.status, 0) << n.err;
  EXPECT_TRUE(n.out.ends_with("\nupdate complete.\n")) << n.out;
  const test::ToolRun o = older->wait();
  EXPECT_EQ(o.status, 6) << o.out;
  EXPECT_EQ(o.err, "\nThe server offered an older release than you already have; it was refused as a downgrade.\n");
  EXPECT_EQ(watermark(), 3u);
  EXPECT_EQ(test::readFile(game_ + "/readme.txt"), "third\n");
}

// A player who double-clicks twice: two launchers start at once, in a new, empty folder or in
// the Downloads folder, where each hands over to the launcher copy in the game's subfolder.
// One prepares the folder and installs, the other waits for it and then finds the folder
// current; both end with status 0, the release is downloaded once, no temporary file is left.
TEST_F(TwoLaunchers, TwoStartedAtOnceBothSucceed) {
  struct Case {
    const char* name;
    std::string launcher;  // below the round's folder, which is also the home folder
    std::string game;
  };
  const Case cases[] = {
      {"an empty folder", "game/vylauncher", "game"},
      {"the Downloads folder", "Downloads/vylauncher", "Downloads/BrimwalVy"},
  };
  offer(1, "first\n");
  const std::string game = test::readFile(VY_FAKE_GAME_EXE);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 12 && !HasFailure(); ++i, ++round) {
      SCOPED_TRACE(i);
      const std::string home = dir_ / ("round-" + std::to_string(round));
      const std::string exe = home + "/" + c.launcher;
      const std::string folder = home + "/" + c.game;
      fs::create_directories(fs::path(exe).parent_path());
      fs::copy_file(VY_E2E_LAUNCHER_EXE, exe);
      fs::permissions(exe, fs::perms(0755));
      const std::vector<std::string> environment = {"PATH=/usr/bin:/bin", "HOME=" + home, "TMPDIR=" + (dir_ / "tmp"),
                                                    "XDG_CONFIG_HOME=" + (dir_ / "xdg")};
      const std::size_t asked = server_.count(filePath("readme.txt"));

      const std::string name = "round-" + std::to_string(round);
      test::BackgroundProgram first(exe, {"update"}, scratch_ / (name + "-1.out"), scratch_ / (name + "-1.err"),
                                    environment);
      test::BackgroundProgram second(exe, {"update"}, scratch_ / (name + "-2.out"), scratch_ / (name + "-2.err"),
                                     environment);
      for (test::BackgroundProgram* p : {&first, &second}) {
        const test::ToolRun r = p->wait();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(r.out.find("game folder: " + folder + "\n"), std::string::npos) << r.out;
        EXPECT_TRUE(r.out.ends_with("\nupdate complete.\n")) << r.out;
      }
      EXPECT_EQ(server_.count(filePath("readme.txt")), asked + 1);
      EXPECT_EQ(test::readFile(folder + "/readme.txt"), "first\n");
      EXPECT_EQ(test::readFile(folder + "/fake-game"), game);
      EXPECT_EQ(core::OpenState(folder + "/.vylauncher/state.json")->HighestAccepted(kChannel), 1u);
      EXPECT_TRUE(fs::is_regular_file(folder + "/.vylauncher/install.json"));
      EXPECT_TRUE(fs::is_regular_file(folder + "/.vylauncher/release.json"));
      for (const auto& entry : fs::recursive_directory_iterator(home)) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
      }
    }
  }
}

// The game that play starts runs on after the launcher, and must not keep the folder held.
TEST_F(TwoLaunchers, AGameStartedByPlayDoesNotHoldTheFolder) {
  installWith(VY_E2E_LAUNCHER_EXE);
  const std::string go = scratch_ / "let-the-game-end";
  offer(1, "first\n", {}, {"--hold=" + go});
  const test::ToolRun play = run({"play"});
  ASSERT_EQ(play.status, 0) << play.err;
  EXPECT_FALSE(fs::exists(report())) << "the game is still running";
  const test::ToolRun update = run({"update"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.out.find(kBusyLine), std::string::npos) << update.out;
  test::writeFile(go, "");
  EXPECT_TRUE(test::awaitGameReport(report()));
}

}  // namespace
}  // namespace vy::e2e
