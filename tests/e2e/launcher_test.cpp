// The built launcher run as a player runs it: its own process in a folder of its own, against a
// loopback asset server on the port compiled into this test build, with a release signed by
// the build folder's key. Each test checks the exit status, the exact console text and what
// the game folder holds afterwards.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "tests/support/background_program.h"
#include "tests/support/game_report.h"
#include "tests/support/http_server.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_run.h"
#include "tests/support/tool_run.h"
#include "tests/support/watchdog.h"
#include "tools/release-sign/signing.h"

namespace vy::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = VY_TEST_CHANNEL;
constexpr const char* kRefused =
    "\nThe update could not be verified as genuine and was refused.\n"
    "This can mean your connection is being intercepted \u2014 do not continue on an untrusted network.\n";

std::string hashOf(std::string_view bytes) { return core::hexEncode(core::sha256(core::asBytes(bytes))); }

struct GameFile {
  std::string path;
  std::string bytes;
  bool critical = false;
  bool executable = false;
};

std::string bar(int filled) { return std::string(filled, '#') + std::string(34 - filled, '-'); }

class LauncherE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"home", "tmp", "xdg"}) fs::create_directories(dir_ / d);
    auto key = sign::loadPrivateKey(VY_E2E_KEY_FILE);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    game_ = dir_ / "game";
    exe_ = game_ + "/vylauncher";
  }

  // Places a launcher build alone in folder under name.
  static void install(const std::string& folder, const std::string& name, const char* build = VY_E2E_LAUNCHER_EXE) {
    fs::create_directories(folder);
    fs::copy_file(build, folder + "/" + name, fs::copy_options::overwrite_existing);
    fs::permissions(folder + "/" + name, fs::perms(0755));
  }

  // The launcher at exe with a clean environment whose folders all lie in this test's folder.
  test::ToolRun run(std::vector<std::string> args, const std::string& exe, std::vector<std::string> extraEnv = {}) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home"), "TMPDIR=" + (dir_ / "tmp"),
                                    "XDG_CONFIG_HOME=" + (dir_ / "xdg")};
    env.insert(env.end(), extraEnv.begin(), extraEnv.end());
    return test::runProgram(exe, std::move(args), scratch_, std::move(env));
  }
  test::ToolRun run(std::vector<std::string> args) { return run(std::move(args), exe_); }

  // A release of files, launching the stand-in game with the report path as its argument.
  nlohmann::json release(std::uint64_t sequence, const std::vector<GameFile>& files) {
    nlohmann::json r = {{"channel", kChannel}, {"sequence", sequence}, {"issued", "2026-01-01T00:00:00Z"}};
    r["files"] = nlohmann::json::array();
    for (const GameFile& f : files) {
      r["files"].push_back({{"path", f.path},
                            {"size", f.bytes.size()},
                            {"sha256", hashOf(f.bytes)},
                            {"critical", f.critical},
                            {"executable", f.executable}});
    }
    r["launch"] = {{"exe", "fake-game"}, {"args", {report()}}};
    return r;
  }

  void publishEnvelope(const std::string& envelopeJson) {
    server_.serve(std::string("/v1/") + kChannel + "/release", test::ok(envelopeJson));
  }

  // Serves the files and the signed release; edit may change the release before it is signed.
  nlohmann::json offer(std::uint64_t sequence, const std::vector<GameFile>& files,
                       const std::function<void(nlohmann::json&)>& edit = {}) {
    nlohmann::json r = release(sequence, files);
    if (edit) edit(r);
    for (const GameFile& f : files) {
      server_.serve(std::string("/files/") + kChannel + "/" + core::cleanRel(f.path), test::ok(f.bytes));
    }
    publishEnvelope(test::signEnvelopeJson(key_, r.dump()));
    return r;
  }

  // An empty file, the stand-in game, a critical data file and a plain one.
  std::vector<GameFile> gameFiles() const {
    return {{"blank.dat", ""},
            {"fake-game", test::readFile(VY_FAKE_GAME_EXE), true, true},
            {"data/core.pak", std::string(3000, 'c'), true, false},
            {"readme.txt", "welcome to the realm\n"}};
  }

  std::string report() const { return dir_ / "game-report"; }
  std::string folderLine(const std::string& folder) const { return "game folder: " + folder + "\n"; }

  test::TempDir dir_;
  test::TempDir scratch_;
  test::HttpServer server_{test::HttpServer::Options{.Port = VY_E2E_PORT}};
  sign::KeyPair key_;
  std::string game_;
  std::string exe_;
};

TEST_F(LauncherE2E, CommandWordsAndModes) {
  install(game_, "vylauncher");
  offer(1, gameFiles());
  ASSERT_EQ(run({"update"}).status, 0);

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // exactly, after the game folder line
    std::string err;
  };
  const Case cases[] = {
      {{"--console", "check"}, 0, "\n== checking ==\n", ""},
      {{"check", "--console"}, 0, "\n== checking ==\n", ""},
      {{"check"}, 0, "\n== checking ==\n", ""},
      {{"CHECK"}, 2, "", "unknown command \"CHECK\" (check | update | repair | verify | play)\n"},
      {{"frobnicate"}, 2, "", "unknown command \"frobnicate\" (check | update | repair | verify | play)\n"},
      {{"check\t"}, 2, "", "unknown command \"check\\t\" (check | update | repair | verify | play)\n"},
      {{"--HELP"}, 2, "", "unknown command \"--HELP\" (check | update | repair | verify | play)\n"},
      {{"help"}, 2, "", "unknown command \"help\" (check | update | repair | verify | play)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const test::ToolRun r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err, c.err);
    ASSERT_TRUE(r.out.starts_with(folderLine(game_))) << r.out;
    const std::string rest = r.out.substr(folderLine(game_).size());
    if (c.status == 0) {
      EXPECT_TRUE(rest.starts_with(c.out)) << rest;
      EXPECT_TRUE(rest.ends_with("\nup to date.\n")) << rest;
    } else {
      EXPECT_EQ(rest, c.out);
    }
  }

  // "--console" alone runs play: the game starts with its launch token.
  const test::ToolRun play = run({"--console"});
  EXPECT_EQ(play.status, 0) << play.err;
  EXPECT_TRUE(play.out.ends_with("\nlaunching fake-game ...\n")) << play.out;
  const auto started = test::awaitGameReport(report());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->args, std::vector<std::string>{report()});
  ASSERT_EQ(started->tokens.size(), 1u);
  EXPECT_EQ(test::readFile(game_ + "/.vylauncher/launch-token"), started->tokens.front());
}

TEST_F(LauncherE2E, NoArgumentsWithoutADisplayPointsAtTheConsole) {
  install(game_, "vylauncher");
  const test::ToolRun r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "there is no display to open the launcher window on; start it with a command word "
            "(check | update | repair | verify | play) or --console\n");
  EXPECT_EQ(server_.requests().size(), 0u);
}

TEST_F(LauncherE2E, ABuildWithoutKeysAnswersEveryWordWithStatus3) {
  install(game_, "vylauncher", VY_E2E_NOKEYS_LAUNCHER_EXE);
  offer(1, gameFiles());
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"check"}, {"update"}, {"verify"}, {"play"}, {"--console"}, {"CHECK"}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const test::ToolRun r = run(args);
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "this launcher was not built for release: this launcher ships no trusted signing keys; it was not "
              "built for release\ngenerate a key with vy-release-sign keygen and add it to core/trust, then "
              "rebuild.\n");
  }
  EXPECT_EQ(server_.requests().size(), 0u);
  EXPECT_FALSE(fs::exists(game_ + "/readme.txt"));
}

TEST_F(LauncherE2E, CheckUpdateVerifyAndPlay) {
  install(game_, "vylauncher");
  const std::vector<GameFile> files = gameFiles();
  offer(1, files);
  std::int64_t total = 0;
  for (const GameFile& f : files) total += static_cast<std::int64_t>(f.bytes.size());
  const std::string human = fmt::format("{:.1f} KB", static_cast<double>(total) / 1024.0);

  const test::ToolRun before = run({"check"});
  EXPECT_EQ(before.status, 0) << before.err;
  EXPECT_EQ(before.err, "");
  EXPECT_TRUE(before.out.starts_with(folderLine(game_))) << before.out;
  EXPECT_TRUE(before.out.ends_with("\nupdate available: 4 file(s), " + human + ".\n")) << before.out;
  EXPECT_FALSE(fs::exists(game_ + "/readme.txt"));

  const test::ToolRun update = run({"update"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.err, "");
  EXPECT_TRUE(update.out.ends_with("\nupdate complete.\n")) << update.out;
  // The bar's first state (drawn once the largest file, the first downloaded, is in) and its
  // last, which ends the line.
  const auto first = static_cast<std::int64_t>(files[1].bytes.size());
  const int filled = static_cast<int>(static_cast<double>(first) / static_cast<double>(total) * 34);
  const std::string firstBar = fmt::format("\r  [{}] {:5.1f}%  {:.1f} KB / {}", bar(filled),
                                           100.0 * static_cast<double>(first) / static_cast<double>(total),
                                           static_cast<double>(first) / 1024.0, human);
  EXPECT_EQ(update.out.substr(update.out.find('\r'), firstBar.size()), firstBar) << update.out;
  const std::string lastBar = "\r  [" + bar(34) + "] 100.0%  " + human + " / " + human + "\n";
  EXPECT_EQ(update.out.substr(update.out.rfind('\r'), lastBar.size()), lastBar) << update.out;
  for (const GameFile& f : files) EXPECT_EQ(test::readFile(game_ + "/" + f.path), f.bytes) << f.path;
  EXPECT_EQ(test::fileMode(game_ + "/fake-game"), 0755u);
  EXPECT_EQ(test::fileMode(game_ + "/readme.txt"), 0644u);

  const test::ToolRun after = run({"check"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(after.out.ends_with("\nup to date.\n")) << after.out;

  const test::ToolRun intact = run({"verify"});
  EXPECT_EQ(intact.status, 0) << intact.err;
  EXPECT_EQ(intact.out, folderLine(game_) + "all critical files match the signed release.\n");

  test::writeFile(game_ + "/data/core.pak", std::string(3000, 'x'));
  test::writeFile(game_ + "/readme.txt", "changed, but not critical\n");
  const test::ToolRun tampered = run({"verify"});
  EXPECT_EQ(tampered.status, 4);
  EXPECT_EQ(tampered.err, "");
  EXPECT_EQ(tampered.out, folderLine(game_) +
                              "TAMPERED \u2014 these critical files do not match the signed release:\n"
                              "  data/core.pak\n");

  // play repairs the folder first, then starts the game with a fresh token.
  const test::ToolRun play = run({"play"});
  EXPECT_EQ(play.status, 0) << play.err;
  EXPECT_TRUE(play.out.ends_with("\nlaunching fake-game ...\n")) << play.out;
  EXPECT_EQ(test::readFile(game_ + "/data/core.pak"), files[2].bytes);
  const auto started = test::awaitGameReport(report());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->program, game_ + "/fake-game");
  EXPECT_EQ(started->cwd, game_);
  ASSERT_EQ(started->tokens.size(), 1u);
  EXPECT_TRUE(started->tokens.front().find_first_not_of("0123456789abcdef") == std::string::npos &&
              started->tokens.front().size() == 32)
      << started->tokens.front();
  EXPECT_EQ(test::readFile(game_ + "/.vylauncher/launch-token"), started->tokens.front());
  EXPECT_EQ(test::fileMode(game_ + "/.vylauncher/launch-token"), 0600u);
}

// A release without piece indexes that renames one file and copies another: both come from
// the folder, and the console reports them as it reports installed files (their lines and the
// bar over the plan's bytes), telling once that nothing had to be downloaded.
TEST_F(LauncherE2E, ARenamedAndACopiedFileAreReportedLikeInstalledOnes) {
  install(game_, "vylauncher");
  const std::string pak(4000, 'p'), map(1000, 'm');
  const GameFile game{"fake-game", test::readFile(VY_FAKE_GAME_EXE), true, true};
  offer(1, {game, {"data/old.pak", pak}, {"maps/a.map", map}});
  ASSERT_EQ(run({"update"}).status, 0);

  offer(2, {game, {"data/new.pak", pak}, {"maps/a.map", map}, {"maps/b.map", map}});
  const std::size_t before = server_.requests().size();
  const test::ToolRun r = run({"update"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\n2 of 4 files need updating (4.9 KB)\n\n== downloading ==\n"
                       "  2 file(s), nothing to download: 4.9 KB is already on this computer\n"
                       "  [1/2] data/new.pak\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  [2/2] maps/b.map\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\r  [" + bar(34) + "] 100.0%  4.9 KB / 4.9 KB\n"), std::string::npos) << r.out;
  std::size_t told = 0;
  for (std::size_t at = r.out.find("already on this computer"); at != std::string::npos;
       at = r.out.find("already on this computer", at + 1)) {
    ++told;
  }
  EXPECT_EQ(told, 1u) << r.out;
  EXPECT_TRUE(r.out.ends_with("\nupdate complete.\n")) << r.out;
  // Only the release was asked for.
  EXPECT_EQ(server_.requests().size() - before, 1u);
  EXPECT_EQ(test::readFile(game_ + "/data/new.pak"), pak);
  EXPECT_EQ(test::readFile(game_ + "/maps/b.map"), map);
  EXPECT_FALSE(fs::exists(game_ + "/data/old.pak"));
}

// A game that cannot be started is reported once, naming the program as the release writes
// it and then what stood in the way: the working folder it names, or the program itself.
TEST_F(LauncherE2E, AGameThatCannotStartIsReportedOnceWithStatus5) {
  install(game_, "vylauncher");
  struct Case {
    const char* name;
    std::function<void(nlohmann::json&)> edit;
    std::function<void()> onDisk;  // after the first play installed the release
    std::string err;
  };
  const Case cases[] = {
      {"working folder missing", [](nlohmann::json& r) { r["launch"]["cwd"] = "run"; }, [] {},
       "launch failed: start fake-game: working folder " + game_ + "/run: No such file or directory\n"},
      {"program without its run bit",
       {},
       [&] { fs::permissions(game_ + "/fake-game", fs::perms(0644)); },
       "launch failed: start fake-game: " + game_ + "/fake-game: Permission denied\n"},
  };
  std::uint64_t sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    offer(sequence++, gameFiles(), c.edit);
    ASSERT_EQ(run({"update"}).status, 0);
    c.onDisk();
    const test::ToolRun play = run({"play"});
    EXPECT_EQ(play.status, 5) << play.out;
    EXPECT_EQ(play.err, c.err);
    EXPECT_TRUE(play.out.ends_with("\nlaunching fake-game ...\n")) << play.out;
    EXPECT_FALSE(fs::exists(report()));
  }
}

TEST_F(LauncherE2E, RefusedReleasesChangeNothing) {
  install(game_, "vylauncher");
  const std::vector<GameFile> files = gameFiles();
  const std::string doc = release(3, files).dump();
  const sign::KeyPair stranger = test::newKey();
  const auto edited = [&](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json e = nlohmann::json::parse(test::signEnvelopeJson(key_, doc));
    edit(e);
    return e.dump();
  };
  struct Case {
    const char* name;
    std::string envelope;
  };
  const Case cases[] = {
      {"bad signature", edited([&](nlohmann::json& e) {
         e["sig"] = nlohmann::json::parse(test::signEnvelopeJson(key_, doc + " "))["sig"];
       })},
      {"untrusted key", test::signEnvelopeJson(stranger, doc)},
      {"no signature", edited([](nlohmann::json& e) { e.erase("sig"); })},
  };
  for (const GameFile& f : files) {
    server_.serve(std::string("/files/") + kChannel + "/" + core::cleanRel(f.path), test::ok(f.bytes));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publishEnvelope(c.envelope);
    const test::ToolRun r = run({"update"});
    EXPECT_EQ(r.status, 6);
    EXPECT_EQ(r.err, kRefused);
    EXPECT_FALSE(fs::exists(game_ + "/readme.txt"));
    EXPECT_FALSE(fs::exists(game_ + "/.vylauncher/release.json"));
  }

  // Once sequence 3 is accepted, sequence 2 is a downgrade.
  offer(3, files);
  ASSERT_EQ(run({"update"}).status, 0);
  std::vector<GameFile> olderFiles = files;
  olderFiles.back().bytes = "older\n";
  offer(2, olderFiles);
  const test::ToolRun older = run({"check"});
  EXPECT_EQ(older.status, 6);
  EXPECT_EQ(older.err, "\nThe server offered an older release than you already have; it was refused as a downgrade.\n");
  EXPECT_EQ(test::readFile(game_ + "/readme.txt"), "welcome to the realm\n");

  offer(4, files, [](nlohmann::json& r) { r["min_launcher"] = 99; });
  const test::ToolRun tooOld = run({"play"});
  EXPECT_EQ(tooOld.status, 7);
  EXPECT_EQ(tooOld.err, "\nThis launcher is out of date. Please download the current launcher to continue.\n");
  EXPECT_FALSE(fs::exists(report()));
}

TEST_F(LauncherE2E, MoreForeignProgramsThanTheQuarantineTakesAreLeftInPlace) {
  install(game_, "vylauncher");
  offer(1, gameFiles());
  ASSERT_EQ(run({"update"}).status, 0);
  for (int i = 0; i < 21; ++i) test::writeFile(game_ + "/mods/tool" + std::to_string(i) + ".exe", "MZ");
  const test::ToolRun r = run({"update"});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err,
            "\nThe game folder holds many programs or files that are not part of the game, so nothing was moved or "
            "deleted.\nThe game needs a folder of its own: put the launcher in an empty folder and start it there.\n");
  for (int i = 0; i < 21; ++i) EXPECT_TRUE(fs::exists(game_ + "/mods/tool" + std::to_string(i) + ".exe")) << i;
  EXPECT_FALSE(fs::exists(game_ + "/.vylauncher/quarantine"));
}

// A release that lists the launcher itself with other bytes: the same build with a tail added.
TEST_F(LauncherE2E, SelfUpdateThroughTheConsole) {
  install(game_, "vylauncher");
  const std::string newer = test::readFile(VY_E2E_LAUNCHER_EXE) + std::string("\0newer launcher", 15);
  std::vector<GameFile> files = gameFiles();
  files.push_back({"vylauncher", newer, false, true});
  offer(1, files);

  const test::ToolRun update = run({"update"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_TRUE(
      update.out.ends_with("\nupdate complete.\nthe launcher updated itself; start it again to use the new version.\n"))
      << update.out;
  EXPECT_EQ(test::readFile(exe_), newer);
  EXPECT_EQ(test::fileMode(exe_), 0755u);
  // Only the launcher was replaced; the game comes with the next start.
  EXPECT_FALSE(fs::exists(game_ + "/readme.txt"));

  // Back to the old bytes, so that play replaces the launcher again and restarts it.
  install(game_, "vylauncher");
  const test::ToolRun play = run({"play"});
  EXPECT_EQ(play.status, 0) << play.err;
  // The restarted launcher writes to the same standard output and may already have begun.
  const std::string restarting = "\nthe launcher updated itself; restarting it.\n";
  const auto restartAt = play.out.find(restarting);
  ASSERT_NE(restartAt, std::string::npos) << play.out;
  // Everything before the restart line is the replaced launcher's own: it must not launch.
  EXPECT_EQ(play.out.substr(0, restartAt).find("launching"), std::string::npos) << play.out;
  // The restarted launcher completes the update and starts the game.
  const auto started = test::awaitGameReport(report());
  ASSERT_TRUE(started);
  EXPECT_EQ(test::readFile(exe_), newer);
  // The restart started the new launcher, which removed the old one it replaced at its start.
  EXPECT_FALSE(fs::exists(fs::symlink_status(exe_ + ".old")));
  EXPECT_EQ(test::readFile(game_ + "/readme.txt"), "welcome to the realm\n");
  ASSERT_EQ(started->tokens.size(), 1u);
  EXPECT_EQ(test::readFile(game_ + "/.vylauncher/launch-token"), started->tokens.front());
  const std::string out = test::readFile(scratch_ / "tool-stdout.txt");
  EXPECT_TRUE(out.ends_with("\nlaunching fake-game ...\n")) << out;
}

// A launcher started next to someone's files puts the game in a subfolder and runs its copy there.
class HandOff : public LauncherE2E {
 protected:
  void SetUp() override {
    LauncherE2E::SetUp();
    outer_ = dir_ / "downloads";
    test::writeFile(outer_ + "/holiday.jpg", "a picture");
    install(outer_, "vylauncher");
    sub_ = outer_ + "/BrimwalVy";
    copy_ = sub_ + "/BrimwalLauncher";
  }
  std::string intro() const {
    return "This folder holds other files, so the game lives in " + sub_ + "; starting the launcher there.\n";
  }

  std::string outer_, sub_, copy_;
};

TEST_F(HandOff, CopiesItselfAndPassesArgumentsAndStatusThrough) {
  offer(1, gameFiles());
  const test::ToolRun update = run({"update"}, outer_ + "/vylauncher");
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_TRUE(update.out.starts_with(intro() + folderLine(sub_))) << update.out;
  EXPECT_TRUE(update.out.ends_with("\nupdate complete.\n")) << update.out;
  ASSERT_TRUE(fs::exists(copy_));
  EXPECT_EQ(test::fileMode(copy_), 0755u);
  EXPECT_EQ(test::readFile(copy_), test::readFile(VY_E2E_LAUNCHER_EXE));
  EXPECT_EQ(test::readFile(sub_ + "/readme.txt"), "welcome to the realm\n");
  EXPECT_EQ(test::readFile(outer_ + "/holiday.jpg"), "a picture");
  EXPECT_FALSE(fs::exists(outer_ + "/readme.txt"));

  // The copy drops the first "--console" itself: had the parent dropped it, the second one
  // would have been dropped too and "play" would have run.
  const test::ToolRun twice = run({"--console", "--console"}, outer_ + "/vylauncher");
  EXPECT_EQ(twice.status, 2);
  EXPECT_EQ(twice.out, intro() + folderLine(sub_));
  EXPECT_EQ(twice.err, "unknown command \"--console\" (check | update | repair | verify | play)\n");

  test::writeFile(sub_ + "/data/core.pak", "tampered");
  const test::ToolRun verify = run({"verify"}, outer_ + "/vylauncher");
  EXPECT_EQ(verify.status, 4);
  EXPECT_EQ(verify.out, intro() + folderLine(sub_) +
                            "TAMPERED \u2014 these critical files do not match the signed release:\n"
                            "  data/core.pak\n");
}

TEST_F(HandOff, AnExistingCopyIsStartedAsItIs) {
  const std::string standIn = "#!/bin/sh\necho \"stand-in [$VY_LAUNCHER_HANDOFF] $*\"\nexit 4\n";
  test::writeFile(copy_, standIn);
  fs::permissions(copy_, fs::perms(0755));
  const test::ToolRun r = run({"--console", "check", "extra"}, outer_ + "/vylauncher");
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, intro() + "stand-in [1] --console check extra\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(test::readFile(copy_), standIn);
}

// A copy ended by a signal has no exit status of its own to pass on; the launcher reports 255.
TEST_F(HandOff, ACopyKilledByASignalGives255) {
  const std::string standIn = "#!/bin/sh\necho \"stand-in $*\"\nkill -KILL $$\nexit 4\n";
  test::writeFile(copy_, standIn);
  fs::permissions(copy_, fs::perms(0755));
  const test::ToolRun r = run({"check"}, outer_ + "/vylauncher");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_EQ(r.out, intro() + "stand-in check\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(HandOff, AMarkedLauncherDoesNotHandOverAgain) {
  offer(1, gameFiles());
  const test::ToolRun r = run({"check"}, outer_ + "/vylauncher", {"VY_LAUNCHER_HANDOFF=1"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, intro());
  EXPECT_EQ(r.err, "Could not start the launcher in the game folder " + sub_ +
                       ":\n\nthe launcher in the game folder handed over again; start it from the game folder\n");
  EXPECT_FALSE(fs::exists(copy_));
  EXPECT_EQ(server_.requests().size(), 0u);
}

// Asking for help or the version works where a player finds the launcher: a build without keys,
// in a folder full of other files, and touches no folder at all.
TEST_F(LauncherE2E, HelpAndVersionNeedNoKeysAndNoGameFolder) {
  const std::string downloads = dir_ / "Downloads";
  install(downloads, "vylauncher", VY_E2E_NOKEYS_LAUNCHER_EXE);
  test::writeFile(downloads + "/holiday.jpg", "a picture");
  const auto before = test::treeOf(dir_.path());
  struct Case {
    std::vector<std::string> args;
    std::string start;  // the output's first line
  };
  const Case cases[] = {
      {{"--help"}, "usage: BrimwalLauncher [--console] [command]\n"},
      {{"-h"}, "usage: BrimwalLauncher [--console] [command]\n"},
      {{"--console", "--help"}, "usage: BrimwalLauncher [--console] [command]\n"},
      {{"--version"}, "BrimwalLauncher launcher v2\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const test::ToolRun r = run(c.args, downloads + "/vylauncher");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with(c.start)) << r.out;
    EXPECT_EQ(r.out.find("game folder:"), std::string::npos) << r.out;
    if (c.args.back() == "--version") {
      EXPECT_NE(r.out.find(std::string("\nchannel: ") + kChannel + "\nbuild: "), std::string::npos) << r.out;
    } else {
      for (const char* word : {"  check ", "  update ", "  repair ", "  verify ", "  play ", "--console", "Exit"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
      }
    }
  }
  EXPECT_EQ(test::treeOf(dir_.path()), before) << "no folder was chosen, marked or tidied";
  for (const auto& [rel, bytes] : test::treeOf(scratch_.path())) {
    EXPECT_TRUE(rel.starts_with("tool-std")) << rel << " was written in the working folder";
  }
  EXPECT_EQ(server_.requests().size(), 0u);

  // Any other word still goes through start-up: without keys it ends with status 3.
  const test::ToolRun other = run({"--helpme"}, downloads + "/vylauncher");
  EXPECT_EQ(other.status, 3);
}

// A plain file damaged with its size and time kept: update trusts the hash cache and keeps it,
// repair measures every file from disk and downloads it again.
TEST_F(LauncherE2E, RepairFixesAFileThatTheUpdateMisses) {
  install(game_, "vylauncher");
  const std::vector<GameFile> files = gameFiles();
  offer(1, files);
  ASSERT_EQ(run({"update"}).status, 0);
  const std::string readme = game_ + "/readme.txt";
  struct stat st {};
  ASSERT_EQ(::stat(readme.c_str(), &st), 0);
  test::writeFile(readme, std::string(files[3].bytes.size(), '?'));
  const timespec times[2] = {{0, UTIME_OMIT}, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, readme.c_str(), times, 0), 0);

  const test::ToolRun update = run({"update"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_NE(update.out.find("all 4 files are current\n"), std::string::npos) << update.out;
  EXPECT_EQ(test::readFile(readme), std::string(files[3].bytes.size(), '?')) << "today's update misses it";

  const test::ToolRun repair = run({"repair"});
  EXPECT_EQ(repair.status, 0) << repair.err;
  EXPECT_EQ(repair.err, "");
  EXPECT_TRUE(repair.out.starts_with(folderLine(game_) + "\n== checking ==\n")) << repair.out;
  EXPECT_NE(repair.out.find("1 of 4 files need updating (21 B)\n"), std::string::npos) << repair.out;
  EXPECT_NE(repair.out.find("  [1/1] readme.txt\n"), std::string::npos) << repair.out;
  EXPECT_TRUE(repair.out.ends_with("\nupdate complete.\nrepaired 1 file(s) that did not match the signed release.\n"))
      << repair.out;
  EXPECT_EQ(test::readFile(readme), files[3].bytes);
  EXPECT_EQ(test::fileMode(readme), 0644u);

  // The cache now holds the repaired file: the next update finds everything current.
  const test::ToolRun after = run({"update"});
  EXPECT_NE(after.out.find("all 4 files are current\n"), std::string::npos) << after.out;
}

// A release whose largest file comes slowly, so that its turn lasts: the four files of
// gameFiles() and data/big.pak of size bytes, trickled in pieces of 64 KB every pieceMs.
class SlowFileE2E : public LauncherE2E {
 protected:
  std::vector<GameFile> offerSlow(std::size_t size, int pieceMs) {
    std::vector<GameFile> files = gameFiles();
    files.push_back({"data/big.pak", std::string(size, 'A')});
    offer(1, files);
    test::Reply slow;
    slow.FillTo = size;
    slow.PieceBytes = 64 << 10;
    slow.PieceDelay = std::chrono::milliseconds(pieceMs);
    server_.serve(std::string("/files/") + kChannel + "/data/big.pak", slow);
    return files;
  }
  std::vector<std::string> env() const {
    return {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home"), "TMPDIR=" + (dir_ / "tmp"),
            "XDG_CONFIG_HOME=" + (dir_ / "xdg"), "TERM=xterm"};
  }
  // The temporaries of downloads anywhere in the game folder.
  std::vector<std::string> temporaries(const std::string& folder) const {
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.path().filename().string().starts_with(".vydl-")) left.push_back(e.path().string());
    }
    return left;
  }
};

// Into a file, the console writes the bar of each installed file and nothing else: no redraw
// while the slow file arrives, no terminal control.
TEST_F(SlowFileE2E, RedirectedOutputHoldsOnlyTheBarOfEachInstalledFile) {
  install(game_, "vylauncher");
  offerSlow(std::size_t{3} << 20, 40);  // some 2 s
  const test::ToolRun r = run({"update"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\r'), 5) << "one bar for each of the five files: " << r.out;
  EXPECT_NE(r.out.find("  [3/5] data/big.pak\n\r  [" + bar(33) + "]  99.9%  3.1 MB / 3.1 MB\n  [4/5] readme.txt\n"),
            std::string::npos)
      << "the slow file's line, then its one bar: " << r.out;
}

// On a terminal of 40 and of 80 columns the slow file's bar is redrawn in place, every redraw
// fits in one row and clears what the one before left.
TEST_F(SlowFileE2E, OnATerminalEveryRedrawFitsItsRowAndClearsTheRest) {
  for (int columns : {40, 80}) {
    SCOPED_TRACE(columns);
    const std::string folder = dir_ / ("game-" + std::to_string(columns));
    install(folder, "vylauncher");
    offerSlow(std::size_t{3} << 20, 40);
    const test::TerminalRun t = test::runInTerminal(folder + "/vylauncher", {"update"}, env(), columns);
    ASSERT_EQ(t.status, 0) << t.text;
    // The terminal turns each line feed into a carriage return and a line feed.
    const std::string text = std::regex_replace(t.text, std::regex("\r\n"), "\n");
    int redraws = 0;
    std::size_t at = 0;
    for (std::size_t cr; (cr = text.find('\r', at)) != std::string::npos; at = cr + 1) {
      const std::size_t end = text.find_first_of("\r\n", cr + 1);
      const std::string draw = text.substr(cr + 1, end == std::string::npos ? std::string::npos : end - cr - 1);
      ++redraws;
      ASSERT_TRUE(draw.ends_with("\x1b[K")) << "a redraw that leaves the old one's end: " << draw;
      EXPECT_LT(draw.size() - 3, static_cast<std::size_t>(columns)) << "a redraw that wraps: " << draw;
    }
    EXPECT_GT(redraws, 5) << "the slow file's bar moved while it came: " << text;
    EXPECT_TRUE(text.ends_with("\nupdate complete.\n")) << text;
  }
}

// Ctrl-C or SIGTERM in the middle of a large download ends the update as a closed window does:
// every transfer stops, no temporary file stays, the files installed before stay, and one line
// says that the next run continues, which it does.
TEST_F(SlowFileE2E, ASignalDuringADownloadStopsTheUpdateAndTheNextRunContinues) {
  struct Case {
    const char* command;
    int signo;
  };
  const Case cases[] = {{"update", SIGINT}, {"update", SIGTERM}, {"play", SIGINT}, {"repair", SIGTERM}};
  for (const auto& [command, signo] : cases) {
    SCOPED_TRACE(std::string(command) + " " + std::to_string(signo));
    const std::string folder = dir_ / (std::string(command) + "-" + std::to_string(signo));
    install(folder, "vylauncher");
    const std::vector<GameFile> files = offerSlow(std::size_t{16} << 20, 20);  // some 5 s
    test::BackgroundProgram launcher(folder + "/vylauncher", {command}, scratch_ / "bg-out", scratch_ / "bg-err",
                                     env());
    ASSERT_TRUE(launcher.awaitOut("] data/big.pak\n")) << launcher.out() << launcher.err();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (temporaries(folder).empty() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(temporaries(folder).empty()) << "the download is under way";
    ASSERT_EQ(::kill(launcher.pid(), signo), 0);
    const test::ToolRun stopped = test::returnsWithin("the stopped launcher", [&] { return launcher.wait(); });
    EXPECT_FALSE(launcher.endedBySignal());
    EXPECT_EQ(stopped.status, 128 + signo);
    EXPECT_EQ(stopped.err, "\nthe update was stopped; the next run continues where it left off.\n");
    EXPECT_EQ(temporaries(folder), std::vector<std::string>{});
    EXPECT_EQ(test::readFile(folder + "/data/core.pak"), files[2].bytes) << "installed before the stop";
    EXPECT_FALSE(fs::exists(folder + "/data/big.pak"));
    EXPECT_FALSE(fs::exists(report())) << "no game started";

    server_.serve(std::string("/files/") + kChannel + "/data/big.pak", test::ok(files[4].bytes));
    const test::ToolRun next = run({"update"}, folder + "/vylauncher");
    EXPECT_EQ(next.status, 0) << next.err;
    EXPECT_NE(next.out.find("3 of 5 files need updating (16.0 MB)\n"), std::string::npos) << next.out;
    EXPECT_EQ(test::readFile(folder + "/data/big.pak"), files[4].bytes);
  }
}

// Ctrl-C typed on the terminal of a launcher that handed over to its copy reaches both: the
// copy stops its update and the launcher passes the copy's status on, instead of dying at once
// and leaving the terminal to a copy still writing.
TEST_F(SlowFileE2E, CtrlCDuringAHandOffStopsTheCopyAndPassesItsStatusOn) {
  const std::string outer = dir_ / "downloads";
  test::writeFile(outer + "/holiday.jpg", "a picture");
  install(outer, "vylauncher");
  offerSlow(std::size_t{16} << 20, 20);
  bool typed = false;
  const test::TerminalRun t = test::runInTerminal(outer + "/vylauncher", {"update"}, env(), 80,
                                                  [&](const std::string& received) -> std::string {
                                                    const std::size_t big = received.find("] data/big.pak");
                                                    if (typed || big == std::string::npos) return "";
                                                    // A redraw after the file's line: its bytes are coming.
                                                    if (received.find("\r  [", big) == std::string::npos) return "";
                                                    typed = true;
                                                    return "\x03";
                                                  });
  ASSERT_TRUE(typed) << t.text;
  EXPECT_FALSE(t.signaled) << t.text;
  EXPECT_EQ(t.status, 130) << t.text;
  EXPECT_TRUE(t.text.ends_with("\r\nthe update was stopped; the next run continues where it left off.\r\n")) << t.text;
  EXPECT_EQ(temporaries(outer), std::vector<std::string>{});
}

// --help, -h and --version whose text cannot be written say so and fail.
TEST_F(LauncherE2E, InfoWordsWithAFullOrClosedOutputFail) {
  install(game_, "vylauncher");
  struct Case {
    const char* out;  // nullptr: closed
    std::string err;
  };
  const Case cases[] = {
      {"/dev/full", "cannot write to standard output: No space left on device\n"},
      {nullptr, "cannot write to standard output: Bad file descriptor\n"},
  };
  for (const Case& c : cases) {
    for (const char* word : {"--help", "-h", "--version"}) {
      SCOPED_TRACE(std::string(c.out != nullptr ? c.out : "closed") + " " + word);
      const std::string errPath = scratch_ / "info-err";
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
      if (c.out != nullptr) {
        posix_spawn_file_actions_addopen(&actions, 1, c.out, O_WRONLY, 0);
      } else {
        posix_spawn_file_actions_addclose(&actions, 1);
      }
      posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      std::string exe = exe_, arg = word, envPath = "PATH=/usr/bin:/bin";
      char* argv[] = {exe.data(), arg.data(), nullptr};
      char* envp[] = {envPath.data(), nullptr};
      pid_t pid = 0;
      ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp), 0);
      posix_spawn_file_actions_destroy(&actions);
      int ws = 0;
      ASSERT_EQ(::waitpid(pid, &ws, 0), pid);
      ASSERT_TRUE(WIFEXITED(ws));
      EXPECT_EQ(WEXITSTATUS(ws), 1);
      EXPECT_EQ(test::readFile(errPath), c.err);
    }
  }
}

}  // namespace
}  // namespace vy::e2e
