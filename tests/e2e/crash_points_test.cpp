// Crash consistency through the launcher's crash-point build: an update of a small realm (a
// self-update of the launcher, changed files (one fetched as the pieces it lacks into an
// assembly), new, dropped and superseded files, a foreign program,
// new default settings for the player's config.ini, then the launch), and a first install, are
// killed right before their first file change, then their second, and so on until they get
// through unkilled. After every kill the folder is checked as the kill left it, the launcher is
// run again to completion, and the result must equal the one of a run that was never killed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/release/crypto.h"
#include "tests/support/delta_objects.h"
#include "tests/support/game_report.h"
#include "tests/support/http_server.h"
#include "tests/support/keys.h"
#include "tests/support/nginx_server.h"
#include "tests/support/piece_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/tool_run.h"
#include "tests/support/tools_on_path.h"
#include "tools/release-sign/signing.h"

namespace vy::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = VY_TEST_CHANNEL;
constexpr int kKilled = 128 + 9;  // runProgram's status for SIGKILL

std::string hashOf(std::string_view bytes) { return core::hexEncode(core::sha256(core::asBytes(bytes))); }

struct GameFile {
  std::string path;
  std::string bytes;
  bool critical = false;
  bool executable = false;
  bool chunked = false;  // served with a piece index and its pieces too
};

// A file that release two changes in its middle: with its piece index, the update fetches the
// changed pieces into an assembly and renames that over the old file.
std::string terrain(int release) {
  std::string bytes = test::noise(1 << 20, 21);
  if (release == 2) bytes.replace(512 * 1024, 64 * 1024, test::noise(64 * 1024, 22));
  return bytes;
}

// The player's own settings; every line must survive every crash.
constexpr std::string_view kPlayerIni =
    "[video]\nwidth=1920\nheight=1080\n\n[sound]\nvolume=20\nmusic=off\n; my own note\nvoice=whisper\n";
constexpr std::string_view kDefaultsV1 = "[video]\nwidth=1024\nheight=768\n\n[sound]\nvolume=50\n";
constexpr std::string_view kDefaultsV2 =
    "[video]\nwidth=1024\nheight=768\n; vertical sync\nvsync=1\n\n[sound]\nvolume=50\nmusic=on\n\n[chat]\n"
    "filter=on\n";

// Everything below folder: relative path -> "folder", or the mode and digest of a file.
std::map<std::string, std::string> snapshot(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    const std::string rel = fs::relative(e.path(), folder).string();
    if (e.is_symlink()) {
      out[rel] = "link";
    } else if (e.is_directory()) {
      out[rel] = "folder";
    } else {
      out[rel] = fmt::format("{:o} {}", test::fileMode(e.path()), hashOf(test::readFile(e.path())));
    }
  }
  return out;
}

// A copy that keeps modes and modification times, so the hash cache stays as valid as it was.
// Programs are linked, not copied: the launcher replaces files by renaming, never in place,
// and a program another thread still holds open for writing could not be started (ETXTBSY)
// by the runs of the other lanes. Other files are written through descriptors that no
// started program inherits.
void copyTree(const fs::path& from, const fs::path& to) {
  fs::create_directories(to);
  for (const auto& e : fs::recursive_directory_iterator(from)) {
    const fs::path target = to / fs::relative(e.path(), from);
    if (e.is_directory()) {
      fs::create_directory(target, e.path());
      continue;
    }
    const unsigned mode = test::fileMode(e.path());
    if ((mode & 0111) != 0) {
      fs::create_hard_link(e.path(), target);
      continue;
    }
    const std::string bytes = test::readFile(e.path());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << target;
    const bool whole = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ::close(fd);
    ASSERT_TRUE(whole) << target;
    fs::permissions(target, fs::perms(mode));
    fs::last_write_time(target, fs::last_write_time(e.path()));
  }
}

bool isTemporary(const std::string& name) {
  return name.starts_with(".vydl-") || name.ends_with(".tmp") || name.ends_with(".old");
}

std::vector<std::string> temporariesIn(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (isTemporary(e.path().filename().string())) out.push_back(fs::relative(e.path(), folder).string());
  }
  return out;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  if (start < text.size()) out.push_back(text.substr(start));
  return out;
}

// One folder an update runs in: the game folder, the launcher's home folders, the captured
// output and crash-point log of its runs, and the report of the game it started (the release
// names it relative to the game folder, so each lane gets its own).
struct Lane {
  test::TempDir dir;
  Lane() {
    for (const char* d : {"home", "tmp", "xdg"}) fs::create_directories(dir / d);
  }
  [[nodiscard]] std::string game() const { return dir / "game"; }
  [[nodiscard]] std::string report() const { return dir / "game-report"; }
};

// How the launcher reaches the release: the test server itself over HTTP/1.1, or nginx in
// front of it (the nginx-config caching front over TLS with HTTP/2), with the launcher build
// that trusts the build folder's test CA and pins its server key.
enum class Front { Plain, HttpsHttp2 };

class CrashPoints : public ::testing::TestWithParam<Front> {
 protected:
  void SetUp() override {
    if (auto why = test::missingTools({"nginx"})) GTEST_SKIP() << *why;
    auto key = sign::loadPrivateKey(VY_E2E_KEY_FILE);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    oldLauncher_ = test::readFile(GetParam() == Front::Plain ? VY_CRASH_LAUNCHER_EXE : VY_CRASH_TLS_LAUNCHER_EXE);
    newLauncher_ = oldLauncher_ + std::string("\0newer launcher", 15);
    if (GetParam() == Front::HttpsHttp2) {
      ASSERT_NO_FATAL_FAILURE(startFront());
    }
  }

  void TearDown() override {
    if (!front_) return;
    // Every request the launchers made reached nginx as HTTP/2.
    const std::vector<test::NginxRequest> served = front_->requests();
    EXPECT_FALSE(served.empty());
    for (const test::NginxRequest& r : served) EXPECT_EQ(r.protocol, "HTTP/2.0") << r.uri;
  }

  void startFront() {
    const test::TestCA ca = test::TestCA::load(VY_E2E_TLS_CA, VY_E2E_TLS_CA_KEY);
    const test::TlsIdentity id = ca.issueServerWithKey(VY_E2E_TLS_SERVER_KEY, "Brimwal Crash Realm");
    const std::string cert = frontDir_ / "tls/cert.pem", key = frontDir_ / "tls/key.pem";
    test::writeFile(cert, id.certPem);
    test::writeFile(key, id.keyPem);
    const test::ToolRun block =
        test::runProgram(VY_RELEASE_SIGN_EXE,
                         {"nginx-config", "--upstream", server_.url(), "--cache", frontDir_ / "cache", "--listen",
                          fmt::format("127.0.0.1:{}", VY_CRASH_TLS_PORT), "--tls-cert", cert, "--tls-key", key},
                         frontDir_);
    ASSERT_EQ(block.status, 0) << block.err;
    front_ = std::make_unique<test::Nginx>(frontDir_ / "nginx", block.out, VY_CRASH_TLS_PORT,
                                           test::NginxOptions{.https = true, .accessLog = true});
    ASSERT_TRUE(front_->up()) << "nginx did not start: " << front_->error();
  }

  // One run of the launcher in the lane's game folder with a clean environment, killed at
  // point killAt (0: never); the points it passes are logged to pointLog.
  static test::ToolRun run(const Lane& lane, const std::string& word, std::uint64_t killAt = 0,
                           const std::string& pointLog = {}) {
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (lane.dir / "home"), "TMPDIR=" + (lane.dir / "tmp"),
                                    "XDG_CONFIG_HOME=" + (lane.dir / "xdg")};
    if (killAt != 0) env.push_back(fmt::format("VY_FAULT_KILL_AT={}", killAt));
    if (!pointLog.empty()) env.push_back("VY_FAULT_LOG=" + pointLog);
    return test::runProgram(lane.game() + "/vylauncher", {word}, lane.dir, std::move(env));
  }

  std::string offer(std::uint64_t sequence, const std::vector<GameFile>& files) {
    nlohmann::json r = {{"channel", kChannel}, {"sequence", sequence}, {"issued", "2026-01-01T00:00:00Z"}};
    r["files"] = nlohmann::json::array();
    for (const GameFile& f : files) {
      r["files"].push_back({{"path", f.path},
                            {"size", f.bytes.size()},
                            {"sha256", hashOf(f.bytes)},
                            {"critical", f.critical},
                            {"executable", f.executable}});
      server_.serve(std::string("/files/") + kChannel + "/" + f.path, test::ok(f.bytes));
      // Where the caching front fetches a file asked for with its digest.
      server_.serve("/objects/" + hashOf(f.bytes), test::ok(f.bytes));
      if (f.chunked) {
        const test::DeltaObjects objects = test::deltaObjectsOf(f.bytes);
        objects.serve(server_);
        r["files"].back()["chunks"] = {{"sha256", objects.indexSha}, {"size", objects.indexDoc.size()}};
      }
    }
    // The game starts in its own folder: the report lands beside it, in the lane.
    r["launch"] = {{"exe", "fake-game"}, {"args", {"../game-report"}}};
    const std::string envelope = test::signEnvelopeJson(key_, r.dump());
    server_.serve(std::string("/v1/") + kChannel + "/release", test::ok(envelope));
    return envelope;
  }

  std::vector<GameFile> releaseOne() const {
    return {{"vylauncher", oldLauncher_, false, true},
            {"fake-game", test::readFile(VY_FAKE_GAME_EXE), true, true},
            {"readme.txt", "welcome to the realm\n"},
            {"config.ini", std::string(kDefaultsV1)},
            {"data/world.pak", std::string(3000, 'w'), true, false},
            {"data/maps/field.map", std::string(500, 'f')},
            {"legacy/old.pak", std::string(700, 'o')},
            {"textures/stone.ozj", std::string(400, 's')},
            {"data/terrain.pak", terrain(1), false, false, true}};
  }
  // The launcher replaced, files changed (a longer one, one of the same size), one new, one
  // dropped, a texture superseded by its new form, and new default settings.
  std::vector<GameFile> releaseTwo() const {
    return {{"vylauncher", newLauncher_, false, true},
            {"fake-game", test::readFile(VY_FAKE_GAME_EXE), true, true},
            {"readme.txt", "welcome to the realm\n"},
            {"config.ini", std::string(kDefaultsV2)},
            {"data/world.pak", std::string(4200, 'W'), true, false},
            {"data/maps/field.map", std::string(500, 'F')},
            {"data/sky.pak", std::string(900, 'k')},
            {"textures/stone.jpg.ozd", std::string(600, 'j')},
            {"data/terrain.pak", terrain(2), false, false, true}};
  }

  // The launcher alone in the folder it will put the game in.
  void placeLauncher() {
    const std::string game = template_.game();
    fs::create_directories(game);
    test::writeFile(game + "/vylauncher", oldLauncher_);
    fs::permissions(game + "/vylauncher", fs::perms(0755));
  }

  // Release one installed and played with, as the player left it before release two came.
  void makeTemplate() {
    const std::string game = template_.game();
    placeLauncher();
    envelopeOne_ = offer(1, releaseOne());
    const test::ToolRun first = run(template_, "update");
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    ASSERT_TRUE(first.out.ends_with("\nupdate complete.\n")) << first.out;
    ASSERT_EQ(test::readFile(game + "/config.ini"), kDefaultsV1);
    test::writeFile(game + "/config.ini", kPlayerIni);
    test::writeFile(game + "/mods/cheat.dll", "MZ not ours");
    test::writeFile(game + "/Screenshots/shot1.jpg", "a picture");
  }

  struct Step {
    const char* word;
    const char* ending;  // of its standard output
  };

  struct Scenario {
    bool killed = false;
    std::string point;  // the log line of the point it was killed at
    std::uint64_t passed = 0;
    std::string failure;  // a run that ended otherwise than expected
  };

  // The runs of steps in a fresh copy of the template; with killAt, the run that reaches that
  // point (counted over all the runs) dies there.
  Scenario scenario(const Lane& lane, const std::vector<Step>& steps, std::uint64_t killAt) const {
    fs::remove_all(lane.game());
    copyTree(template_.game(), lane.game());
    fs::remove(lane.report());
    Scenario out;
    for (std::size_t i = 0; i < steps.size(); ++i) {
      const Step& step = steps[i];
      const std::string log = lane.dir / "points.log";
      fs::remove(log);
      const std::uint64_t left = killAt == 0 ? 0 : killAt - out.passed;
      const test::ToolRun r = run(lane, step.word, left, log);
      const std::vector<std::string> passed = fs::exists(log) ? lines(test::readFile(log)) : std::vector<std::string>{};
      out.passed += passed.size();
      if (r.status == kKilled && killAt != 0) {
        out.killed = true;
        // Found by its number: with downloads on several threads, later points may be logged
        // before the signal lands.
        std::string point = "?";
        for (const std::string& line : passed) {
          if (line.starts_with(fmt::format("{} ", left))) point = line;
        }
        for (std::size_t at; (at = point.find(lane.game() + "/")) != std::string::npos;) {
          point.erase(at, lane.game().size() + 1);
        }
        if (point.ends_with(" " + lane.game())) {
          point.replace(point.size() - lane.game().size(), std::string::npos, ".");
        }
        out.point = fmt::format("run {} ({}) {}", i + 1, step.word, point);
        return out;
      }
      if (r.status != 0 || !r.out.ends_with(step.ending)) {
        out.failure = fmt::format("{} gave {}:\n{}{}", step.word, r.status, r.out, r.err);
        return out;
      }
    }
    return out;
  }

  // The launcher run again until the update is complete, then played; "" when all went well.
  static std::string recover(const Lane& lane) {
    for (int i = 0; i < 2; ++i) {
      const test::ToolRun r = run(lane, "update");
      if (r.status != 0) return fmt::format("update gave {}:\n{}{}", r.status, r.out, r.err);
      if (!r.out.ends_with("\nupdate complete.\n")) continue;  // it replaced itself first
      const test::ToolRun play = run(lane, "play");
      if (play.status != 0 || !play.out.ends_with("\nlaunching fake-game ...\n")) {
        return fmt::format("play gave {}:\n{}{}", play.status, play.out, play.err);
      }
      return "";
    }
    return "the update never completed";
  }

  // What must hold wherever the launcher stops: every file is as it was before the update or
  // as the update leaves it (gone counts as a content, a temporary name may come and go); the
  // player's settings keep every line; the hash cache, when there, is whole.
  std::vector<std::string> alwaysTrue(const Lane& lane) const {
    const std::string game = lane.game();
    std::vector<std::string> problems;
    const std::map<std::string, std::string> now = stateOf(game);
    std::set<std::string> paths;
    for (const auto* m : {&before_, &after_, &now}) {
      for (const auto& [rel, what] : *m) paths.insert(rel);
    }
    const auto at = [](const std::map<std::string, std::string>& m, const std::string& rel) {
      const auto it = m.find(rel);
      return it == m.end() ? std::string("gone") : it->second;
    };
    for (const std::string& rel : paths) {
      const std::string was = at(before_, rel), will = at(after_, rel), is = at(now, rel);
      if (was == "folder" || will == "folder" || is == "folder" || will == "(varies)") continue;
      if (is == was || is == will || isTemporary(fs::path(rel).filename().string())) continue;
      // A piece assembly may stay until an update completes (the final check finds it).
      if (rel.starts_with(".vylauncher/partial/")) continue;
      problems.push_back(is == "gone" ? rel + " is gone" : rel + " is neither as before nor as after the update");
    }
    if (before_.contains("config.ini") && fs::exists(game + "/config.ini")) {
      const std::string ini = test::readFile(game + "/config.ini");
      for (const std::string& line : lines(std::string(kPlayerIni))) {
        if (ini.find(line + "\n") == std::string::npos) problems.push_back("config.ini lost the player's line " + line);
      }
    }
    if (fs::exists(game + "/.vylauncher/hashes.json")) {
      try {
        if (!nlohmann::json::parse(test::readFile(game + "/.vylauncher/hashes.json")).is_object()) {
          problems.push_back("the hash cache is not a JSON object");
        }
      } catch (const std::exception& e) {
        problems.push_back(fmt::format("the hash cache: {}", e.what()));
      }
    }
    return problems;
  }

  // A game folder, comparable between runs: the quarantine's time stamp and the launch token
  // differ from run to run, the hash cache holds modification times.
  static std::map<std::string, std::string> stateOf(const fs::path& game) {
    std::map<std::string, std::string> out;
    for (const auto& [path, seen] : snapshot(game)) {
      std::string rel = path, what = seen;
      if (rel == ".vylauncher/hashes.json" || rel == ".vylauncher/launch-token") what = "(varies)";
      if (rel.starts_with(".vylauncher/quarantine/")) {
        // An interrupted quarantine may leave its time-stamped folder empty: only files count.
        if (what == "folder") continue;
        rel = ".vylauncher/quarantine/<stamp>" + rel.substr(rel.find('/', sizeof ".vylauncher/quarantine"));
      }
      if (!out.emplace(rel, what).second) out[rel] += " (twice)";
    }
    return out;
  }

  // After a run to completion: the folder of the update never killed, nothing temporary left,
  // and the game started with the token of the token file.
  std::vector<std::string> finalProblems(const Lane& lane) const {
    const std::string game = lane.game();
    std::vector<std::string> problems;
    for (const std::string& t : temporariesIn(game)) problems.push_back("left behind: " + t);
    const auto got = stateOf(game);
    for (const auto& [rel, what] : after_) {
      const auto it = got.find(rel);
      if (it == got.end()) {
        problems.push_back("missing: " + rel);
      } else if (it->second != what) {
        problems.push_back(fmt::format("{} is {}, not {}", rel, it->second, what));
      }
    }
    for (const auto& [rel, what] : got) {
      if (!after_.contains(rel)) problems.push_back("extra: " + rel);
    }
    const std::optional<test::GameReport> started = test::awaitGameReport(lane.report());
    if (!started || started->tokens.size() != 1 ||
        started->tokens.front() != test::readFile(game + "/.vylauncher/launch-token")) {
      problems.push_back("the game did not start with the token of the token file");
    }
    return problems;
  }

  // The steps never killed, from the template: what every recovery must reach.
  Scenario unkilled(const std::vector<Step>& steps) {
    before_ = stateOf(template_.game());
    const Scenario whole = scenario(golden_, steps, 0);
    after_ = stateOf(golden_.game());
    return whole;
  }

  // Kills the steps at k = 1, 2, ... until they get through unkilled; after each kill checks
  // the folder as it was left, runs the launcher again to completion and checks the result.
  // The points are shared out to a few lanes at once: the runs wait mostly on flushes. The
  // table of points and results goes to standard output.
  void killEverywhere(const std::vector<Step>& steps, std::uint64_t points) {
    const auto began = std::chrono::steady_clock::now();
    std::vector<std::string> rows(points + 1);
    std::atomic<std::uint64_t> next{1}, unkilledAt{points + 2};
    std::vector<std::jthread> workers;
    for (int w = 0; w < 3; ++w) {
      workers.emplace_back([&] {
        const Lane lane;
        for (std::uint64_t k; (k = next.fetch_add(1)) <= points + 1 && k < unkilledAt.load();) {
          const Scenario s = scenario(lane, steps, k);
          if (!s.killed && s.failure.empty()) {
            for (std::uint64_t seen = unkilledAt.load(); k < seen && !unkilledAt.compare_exchange_weak(seen, k);) {
            }
            continue;
          }
          std::vector<std::string> problems;
          if (!s.failure.empty()) {
            problems.push_back("the runs up to the point failed: " + s.failure);
          } else {
            problems = alwaysTrue(lane);
            if (const std::string failed = recover(lane); !failed.empty()) {
              problems.push_back("the launcher run again failed: " + failed);
            } else {
              for (std::string& p : finalProblems(lane)) problems.push_back(std::move(p));
            }
          }
          std::string row = fmt::format("{:3} {:<52} {}", k, s.point, problems.empty() ? "recovered" : "FAILED");
          for (const std::string& p : problems) row += "\n      " + p;
          if (k <= points) rows[k] = std::move(row);  // each k has one writer
        }
      });
    }
    workers.clear();  // joins
    EXPECT_EQ(unkilledAt.load(), points + 1) << "the update got through unkilled at another point than its last";
    std::string table;
    for (std::uint64_t k = 1; k <= points; ++k) {
      EXPECT_TRUE(rows[k].ends_with(" recovered")) << (rows[k].empty() ? fmt::format("{} never ran", k) : rows[k]);
      table += rows[k] + "\n";
    }
    std::printf("%s%llu points, %.1f s\n", table.c_str(), static_cast<unsigned long long>(points),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
  }

  test::HttpServer server_{test::HttpServer::Options{.Port = VY_CRASH_PORT}};
  test::TempDir frontDir_;
  std::unique_ptr<test::Nginx> front_;
  sign::KeyPair key_;
  Lane template_, golden_;
  std::string oldLauncher_, newLauncher_;
  std::string envelopeOne_, envelopeTwo_;
  // The template, and the folder after the update that was never killed.
  std::map<std::string, std::string> before_, after_;
};

TEST_P(CrashPoints, AnUpdateThatReplacesTheLauncherRecoversFromAKillAtAnyFileChange) {
  ASSERT_NO_FATAL_FAILURE(makeTemplate());
  envelopeTwo_ = offer(2, releaseTwo());
  const std::vector<Step> steps = {
      {"update", "\nupdate complete.\nthe launcher updated itself; start it again to use the new version.\n"},
      {"update", "\nupdate complete.\n"},
      {"play", "\nlaunching fake-game ...\n"},
  };

  // The update never killed, checked against the release first.
  const Scenario whole = unkilled(steps);
  ASSERT_EQ(whole.failure, "");
  ASSERT_GT(whole.passed, 0u) << "this launcher was built without crash points";
  const std::string game = golden_.game();
  for (const GameFile& f : releaseTwo()) {
    const std::string local = f.path == "config.ini" ? game + "/.vylauncher/defaults/config.ini" : game + "/" + f.path;
    EXPECT_EQ(test::readFile(local), f.bytes) << f.path;
    EXPECT_EQ(test::fileMode(local), f.executable ? 0755u : 0644u) << f.path;
  }
  for (const char* gone : {"legacy", "textures/stone.ozj", "mods/cheat.dll"}) {
    EXPECT_FALSE(fs::exists(game + "/" + gone)) << gone;
  }
  EXPECT_TRUE(after_.contains(".vylauncher/quarantine/<stamp>/mods/cheat.dll"));
  EXPECT_EQ(test::readFile(game + "/Screenshots/shot1.jpg"), "a picture");
  EXPECT_EQ(test::readFile(game + "/config.ini"),
            "[video]\nwidth=1920\nheight=1080\n; vertical sync\nvsync=1\n\n[sound]\nvolume=20\nmusic=off\n; my own "
            "note\nvoice=whisper\n\n[chat]\nfilter=on\n");
  EXPECT_EQ(test::readFile(game + "/.vylauncher/state.json"),
            fmt::format("{{\n  \"accepted\": {{\n    \"{}\": 2\n  }}\n}}", kChannel));
  EXPECT_EQ(test::readFile(template_.game() + "/.vylauncher/state.json"),
            fmt::format("{{\n  \"accepted\": {{\n    \"{}\": 1\n  }}\n}}", kChannel));
  EXPECT_EQ(test::readFile(game + "/.vylauncher/release.json"), envelopeTwo_);
  EXPECT_EQ(temporariesIn(game), std::vector<std::string>{});
  ASSERT_TRUE(test::awaitGameReport(golden_.report()));
  // The changed terrain came as pieces: its whole file only ever went to release one's install.
  // Through the caching front a whole file reaches this server as its object.
  const std::string terrainObjects[] = {"/objects/" + hashOf(terrain(1)), "/objects/" + hashOf(terrain(2))};
  std::size_t wholeTerrain = 0, pieces = 0;
  for (const test::SeenRequest& r : server_.requests()) {
    if (r.Path.ends_with("/data/terrain.pak") || r.Path == terrainObjects[0] || r.Path == terrainObjects[1]) {
      ++wholeTerrain;
    }
    if (r.Path.starts_with("/chunks/")) ++pieces;
  }
  EXPECT_EQ(wholeTerrain, 1u);
  EXPECT_GT(pieces, 0u);
  EXPECT_FALSE(fs::exists(game + "/.vylauncher/partial"));

  killEverywhere(steps, whole.passed);
}

// A first install into a folder that holds nothing but the launcher: the folder is marked, the
// defaults become the player's config.ini, the first watermark is written.
TEST_P(CrashPoints, AFirstInstallRecoversFromAKillAtAnyFileChange) {
  placeLauncher();
  std::vector<GameFile> files = releaseTwo();
  files.front().bytes = oldLauncher_;
  envelopeTwo_ = offer(2, files);
  const std::vector<Step> steps = {{"update", "\nupdate complete.\n"}, {"play", "\nlaunching fake-game ...\n"}};

  const Scenario whole = unkilled(steps);
  ASSERT_EQ(whole.failure, "");
  ASSERT_GT(whole.passed, 0u) << "this launcher was built without crash points";
  const std::string game = golden_.game();
  for (const GameFile& f : files) {
    const std::string local = f.path == "config.ini" ? game + "/.vylauncher/defaults/config.ini" : game + "/" + f.path;
    EXPECT_EQ(test::readFile(local), f.bytes) << f.path;
  }
  EXPECT_EQ(test::readFile(game + "/config.ini"), kDefaultsV2);
  EXPECT_TRUE(after_.contains(".vylauncher/install.json"));
  EXPECT_EQ(test::readFile(game + "/.vylauncher/release.json"), envelopeTwo_);
  EXPECT_EQ(temporariesIn(game), std::vector<std::string>{});
  ASSERT_TRUE(test::awaitGameReport(golden_.report()));

  killEverywhere(steps, whole.passed);
}

}  // namespace
INSTANTIATE_TEST_SUITE_P(Fronts, CrashPoints, ::testing::Values(Front::Plain, Front::HttpsHttp2),
                         [](const ::testing::TestParamInfo<Front>& front) {
                           return front.param == Front::Plain ? std::string("Plain") : std::string("HttpsHttp2");
                         });

}  // namespace vy::e2e
