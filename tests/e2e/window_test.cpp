// The built launcher started without arguments, as a player double-clicks it, on a virtual X
// display against a loopback realm: the window is found, measured and clicked from outside with
// the X tools, and its state is read from the pixels of window dumps.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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
#include "tests/support/png_write.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tests/support/tools_on_path.h"
#include "tests/support/x_display.h"
#include "tools/release-sign/signing.h"

namespace vy::e2e {

bool requestWindowClose(const std::string& display, unsigned long window);

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kChannel = VY_TEST_CHANNEL;
constexpr const char* kTitle = "Brimwal Launcher";

std::string hashOf(std::string_view bytes) { return core::hexEncode(core::sha256(core::asBytes(bytes))); }

// A launcher process that runs while the test drives its window.
class Running {
 public:
  Running(const std::string& exe, const std::vector<std::string>& env, const std::string& logs) {
    std::vector<std::string> args = {exe};
    std::vector<char*> argv = {args[0].data(), nullptr};
    std::vector<std::string> envCopy = env;
    std::vector<char*> envp;
    for (std::string& e : envCopy) envp.push_back(e.data());
    envp.push_back(nullptr);
    outPath_ = logs + "/window-stdout.txt";
    errPath_ = logs + "/window-stderr.txt";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Running() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      int ws = 0;
      waitpid(pid_, &ws, 0);
    }
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  [[nodiscard]] pid_t pid() const { return pid_; }
  // The exit status (128 + signal when killed) once the process ended within limit.
  std::optional<int> waitFor(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!status_) {
      int ws = 0;
      const pid_t r = waitpid(pid_, &ws, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
        break;
      }
      if (Clock::now() >= end) break;
      std::this_thread::sleep_for(10ms);
    }
    return status_;
  }
  [[nodiscard]] bool running() {
    waitFor(0ms);
    return !status_;
  }
  [[nodiscard]] std::string output() const { return test::readFile(outPath_) + test::readFile(errPath_); }

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::string outPath_, errPath_;
};

bool near(std::uint32_t rgb, int r, int g, int b, int tolerance = 8) {
  const int pr = static_cast<int>(rgb >> 16 & 0xff), pg = static_cast<int>(rgb >> 8 & 0xff),
            pb = static_cast<int>(rgb & 0xff);
  return std::abs(pr - r) <= tolerance && std::abs(pg - g) <= tolerance && std::abs(pb - b) <= tolerance;
}

// Whether any pixel of the box has the colour.
bool boxHas(const test::XwdImage& img, int x, int y, int w, int h, int r, int g, int b) {
  for (int yy = y; yy < y + h && yy < img.height; ++yy) {
    for (int xx = x; xx < x + w && xx < img.width; ++xx) {
      if (near(img.at(xx, yy), r, g, b)) return true;
    }
  }
  return false;
}

class WindowE2E : public ::testing::Test {
 protected:
  // The virtual screen, in pixels.
  explicit WindowE2E(int width = 1280, int height = 1024) : display_(width, height) {}
  void SetUp() override {
    if (auto why = test::missingTools({"Xvfb", "xdotool", "xwd"})) GTEST_SKIP() << *why;
    ASSERT_TRUE(display_.ok()) << "Xvfb did not start";
    for (const char* d : {"home", "tmp", "xdg", "game"}) fs::create_directories(dir_ / d);
    auto key = sign::loadPrivateKey(VY_E2E_KEY_FILE);
    ASSERT_TRUE(key) << key.error().text();
    key_ = *key;
    exe_ = dir_ / "game/vylauncher";
    fs::copy_file(VY_E2E_LAUNCHER_EXE, exe_);
    fs::permissions(exe_, fs::perms(0755));
  }

  std::vector<std::string> environment() const {
    return {"PATH=/usr/bin:/bin",         "HOME=" + (dir_ / "home"),
            "TMPDIR=" + (dir_ / "tmp"),   "XDG_CONFIG_HOME=" + (dir_ / "xdg"),
            "DISPLAY=" + display_.name(), "QT_QPA_PLATFORM=xcb"};
  }

  // Signs and serves a release of the stand-in game and a data file served by dataReply.
  void offer(const std::string& data, test::Reply dataReply) {
    const std::string game = test::readFile(VY_FAKE_GAME_EXE);
    nlohmann::json r = {{"channel", kChannel}, {"sequence", 1}, {"issued", "2026-01-01T00:00:00Z"}};
    r["files"] = nlohmann::json::array({{{"path", "fake-game"},
                                         {"size", game.size()},
                                         {"sha256", hashOf(game)},
                                         {"critical", true},
                                         {"executable", true}},
                                        {{"path", "data/world.pak"}, {"size", data.size()}, {"sha256", hashOf(data)}}});
    r["launch"] = {{"exe", "fake-game"}, {"args", {report()}}};
    server_.serve(fmt::format("/files/{}/fake-game", kChannel), test::ok(game));
    server_.serve(fmt::format("/files/{}/data/world.pak", kChannel), std::move(dataReply));
    envelope_ = test::signEnvelopeJson(key_, r.dump());
    server_.serve(fmt::format("/v1/{}/release", kChannel), test::ok(envelope_));
  }

  // The launcher's top-level window, once it is mapped.
  std::string findWindow(Running& launcher) {
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end && launcher.running()) {
      const auto found =
          display_.run({"xdotool", "search", "--onlyvisible", "--name", fmt::format("^{}$", kTitle)}, scratch_);
      if (found.status == 0 && !found.out.empty()) return found.out.substr(0, found.out.find('\n'));
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

  std::optional<test::XwdImage> dump(const std::string& window) {
    const auto r = display_.run({"xwd", "-silent", "-id", window}, scratch_);
    if (r.status != 0) return std::nullopt;
    return test::parseXwd(r.out);
  }

  // Waits until a dump of the window satisfies the check.
  bool awaitPixels(const std::string& window, const std::function<bool(const test::XwdImage&)>& check,
                   std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (auto img = dump(window); img && img->width == 1040 && img->height == 640 && check(*img)) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string report() const { return dir_ / "game-report"; }

  // Clicks the primary button and expects the launcher to start the test game once and end.
  void clickPrimaryAndExpectTheGame(Running& launcher, const std::string& window) {
    const auto click = display_.run({"xdotool", "mousemove", "--window", window, "894", "561", "click", "1"}, scratch_);
    ASSERT_EQ(click.status, 0) << click.err;
    const auto status = launcher.waitFor(15s);
    ASSERT_TRUE(status) << "the launcher did not end after the click";
    EXPECT_EQ(*status, 0) << launcher.output();
    const auto started = test::awaitGameReport(report());
    ASSERT_TRUE(started);
    EXPECT_EQ(started->args, std::vector<std::string>{report()});
    EXPECT_EQ(started->tokens.size(), 1u);
  }

  // Saves a dump of the window as VY_WINDOW_PICTURES/name, for people to look at; false when no
  // dump or file could be made.
  bool keepPicture(const std::string& window, const std::string& name) {
    const auto img = dump(window);
    if (!img) return false;
    fs::create_directories(VY_WINDOW_PICTURES);
    return test::writePng(std::string(VY_WINDOW_PICTURES) + "/" + name, *img);
  }

  test::XDisplay display_;
  test::TempDir dir_;
  test::TempDir scratch_;
  test::HttpServer server_{test::HttpServer::Options{.Port = VY_E2E_PORT}};
  sign::KeyPair key_;
  std::string exe_;
  std::string envelope_;  // the last release offered
};

TEST_F(WindowE2E, OpensFixedAndCentredUpdatesAndEntersTheRealm) {
  offer(std::string(200000, 'w'), test::ok(std::string(200000, 'w')));
  Running launcher(exe_, environment(), scratch_.path());
  ASSERT_GT(launcher.pid(), 0);
  const std::string window = findWindow(launcher);
  ASSERT_FALSE(window.empty()) << launcher.output();

  const auto geometry =
      test::parseShellGeometry(display_.run({"xdotool", "getwindowgeometry", "--shell", window}, scratch_).out);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 1040);
  EXPECT_EQ(geometry->height, 640);
  EXPECT_EQ(geometry->x, (1280 - 1040) / 2);
  EXPECT_EQ(geometry->y, (1024 - 640) / 2);
  // A window manager offers no resizing when the smallest and largest sizes are the window's.
  const std::string hints = display_.run({"xprop", "-id", window, "WM_NORMAL_HINTS"}, scratch_).out;
  EXPECT_NE(hints.find("program specified minimum size: 1040 by 640"), std::string::npos) << hints;
  EXPECT_NE(hints.find("program specified maximum size: 1040 by 640"), std::string::npos) << hints;

  // Ready: the status line in the success green, the primary button in the enabled gold.
  ASSERT_TRUE(awaitPixels(
      window,
      [](const test::XwdImage& img) {
        return boxHas(img, 42, 512, 700, 28, 117, 220, 164) && near(img.at(800, 540), 206, 154, 57) &&
               near(img.at(44, 584), 211, 158, 58) && near(img.at(740, 584), 211, 158, 58);
      },
      30s))
      << launcher.output();

  clickPrimaryAndExpectTheGame(launcher, window);
}

TEST_F(WindowE2E, ClosingDuringASlowDownloadExitsPromptly) {
  const std::string data(4 << 20, 'd');
  test::Reply slow = test::ok(data);
  slow.StallBeforeHeaders = 60s;
  offer(data, slow);
  Running launcher(exe_, environment(), scratch_.path());
  ASSERT_GT(launcher.pid(), 0);
  const std::string window = findWindow(launcher);
  ASSERT_FALSE(window.empty()) << launcher.output();
  const std::string path = fmt::format("/files/{}/data/world.pak", kChannel);
  const auto end = Clock::now() + 20s;
  while (server_.count(path) == 0 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_.count(path), 1u) << launcher.output();

  ASSERT_TRUE(requestWindowClose(display_.name(), std::stoul(window)));
  const auto closedAt = Clock::now();
  const auto status = launcher.waitFor(10s);
  ASSERT_TRUE(status) << "the launcher was still running 10 s after its window was closed";
  EXPECT_EQ(*status, 0) << launcher.output();
  EXPECT_LT(Clock::now() - closedAt, 2s);
  EXPECT_FALSE(fs::exists(report()));
}

// Closed while several downloads wait for the server: the stop reaches each transfer, so the
// process ends well before shutdown's grace (kShutdownGrace, 500 ms), which a close that
// waited for the transfers would always take; it is measured at some 50 ms.
TEST_F(WindowE2E, ClosingWithSeveralDownloadsInFlightEndsAtOnce) {
  const std::string game = test::readFile(VY_FAKE_GAME_EXE);
  nlohmann::json r = {{"channel", kChannel}, {"sequence", 1}, {"issued", "2026-01-01T00:00:00Z"}};
  r["files"] = nlohmann::json::array({{{"path", "fake-game"},
                                       {"size", game.size()},
                                       {"sha256", hashOf(game)},
                                       {"critical", true},
                                       {"executable", true}}});
  r["launch"] = {{"exe", "fake-game"}, {"args", {report()}}};
  server_.serve(fmt::format("/files/{}/fake-game", kChannel), test::ok(game));
  std::vector<std::string> held;
  for (int i = 0; i < 4; ++i) {
    const std::string data(1 << 20, static_cast<char>('a' + i));
    const std::string path = fmt::format("data/part{}.pak", i);
    r["files"].push_back({{"path", path}, {"size", data.size()}, {"sha256", hashOf(data)}});
    test::Reply stalled = test::ok(data);
    stalled.StallBeforeHeaders = 60s;
    held.push_back(fmt::format("/files/{}/{}", kChannel, path));
    server_.serve(held.back(), stalled);
  }
  server_.serve(fmt::format("/v1/{}/release", kChannel), test::ok(test::signEnvelopeJson(key_, r.dump())));

  Running launcher(exe_, environment(), scratch_.path());
  ASSERT_GT(launcher.pid(), 0);
  const std::string window = findWindow(launcher);
  ASSERT_FALSE(window.empty()) << launcher.output();
  const auto allAsked = [&] {
    return std::all_of(held.begin(), held.end(), [&](const std::string& p) { return server_.count(p) == 1; });
  };
  const auto end = Clock::now() + 20s;
  while (!allAsked() && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(allAsked()) << launcher.output();

  ASSERT_TRUE(requestWindowClose(display_.name(), std::stoul(window)));
  const auto closedAt = Clock::now();
  const auto status = launcher.waitFor(10s);
  ASSERT_TRUE(status) << "the launcher was still running 10 s after its window was closed";
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - closedAt);
  std::printf("closed to exited with %zu downloads in flight: %lld ms\n", held.size(),
              static_cast<long long>(took.count()));
  EXPECT_EQ(*status, 0) << launcher.output();
  EXPECT_LT(took, 400ms);
  // The stopped downloads took their temporary files with them.
  std::vector<std::string> left;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "game")) {
    if (e.path().filename().string().starts_with(".vydl-")) left.push_back(e.path().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(report()));
}

// One update as a player watches it, each state held long enough to be seen and kept as a picture:
// checking (the release is slow to come), downloading (the data file is slow to come), ready.
TEST_F(WindowE2E, ShowsCheckingDownloadingAndReady) {
  const std::string data(300000, 'w');
  test::Reply slowData = test::ok(data);
  slowData.StallBeforeHeaders = 3s;
  offer(data, slowData);
  const std::string releasePath = fmt::format("/v1/{}/release", kChannel);
  const std::string dataPath = fmt::format("/files/{}/data/world.pak", kChannel);
  // The release that offer() signed, now slow to come.
  test::Reply slowRelease = test::ok(envelope_);
  slowRelease.StallBeforeHeaders = 4s;
  server_.serve(releasePath, slowRelease);
  Running launcher(exe_, environment(), scratch_.path());
  ASSERT_GT(launcher.pid(), 0);
  const std::string window = findWindow(launcher);
  ASSERT_FALSE(window.empty()) << launcher.output();

  // Checking: the moving block somewhere on the track, past its left end, the button disabled.
  ASSERT_TRUE(awaitPixels(
      window,
      [](const test::XwdImage& img) {
        return !near(img.at(44, 584), 211, 158, 58) && boxHas(img, 100, 583, 640, 2, 211, 158, 58) &&
               near(img.at(800, 540), 45, 51, 61);
      },
      10s))
      << launcher.output();
  EXPECT_EQ(server_.count(dataPath), 0u);
  EXPECT_TRUE(keepPicture(window, "window-checking.png"));

  // Downloading: the data file was asked for and has not come; the bar stands at the share of the
  // bytes installed so far.
  const auto end = Clock::now() + 20s;
  while (server_.count(dataPath) == 0 && Clock::now() < end && launcher.running()) std::this_thread::sleep_for(20ms);
  ASSERT_EQ(server_.count(dataPath), 1u) << launcher.output();
  std::this_thread::sleep_for(500ms);  // some renders
  const auto downloading = dump(window);
  ASSERT_TRUE(downloading);
  EXPECT_TRUE(near(downloading->at(800, 540), 45, 51, 61)) << "the button is disabled while downloading";
  EXPECT_TRUE(keepPicture(window, "window-downloading.png"));

  ASSERT_TRUE(awaitPixels(
      window,
      [](const test::XwdImage& img) {
        return boxHas(img, 42, 512, 700, 28, 117, 220, 164) && near(img.at(800, 540), 206, 154, 57) &&
               near(img.at(740, 584), 211, 158, 58);
      },
      30s))
      << launcher.output();
  EXPECT_TRUE(keepPicture(window, "window-ready.png"));
}

// The realm cannot be reached: the failure in red, its real text, "TRY AGAIN", and the realm's
// dot in red too.
TEST_F(WindowE2E, ShowsAFailureToReachTheRealm) {
  server_.stop();
  Running launcher(exe_, environment(), scratch_.path());
  ASSERT_GT(launcher.pid(), 0);
  const std::string window = findWindow(launcher);
  ASSERT_FALSE(window.empty()) << launcher.output();
  ASSERT_TRUE(awaitPixels(
      window,
      [](const test::XwdImage& img) {
        return boxHas(img, 42, 512, 700, 28, 239, 120, 112) && near(img.at(800, 540), 206, 154, 57) &&
               near(img.at(47, 155), 239, 120, 112);
      },
      30s))
      << launcher.output();
  EXPECT_TRUE(keepPicture(window, "window-failed.png"));
}

// The icon the window system gets: the usual square sizes, not the whole launcher picture (which
// put 6 MB into every window's icon property).
TEST_F(WindowE2E, TheWindowIconIsTheUsualSquares) {
  offer("w", test::ok("w"));
  Running launcher(exe_, environment(), scratch_.path());
  ASSERT_GT(launcher.pid(), 0);
  const std::string window = findWindow(launcher);
  ASSERT_FALSE(window.empty()) << launcher.output();
  // xprop draws each icon of the property and heads it "Icon (W x H):".
  const test::ToolRun icon = display_.run({"xprop", "-len", "100000000", "-id", window, "_NET_WM_ICON"}, scratch_);
  ASSERT_EQ(icon.status, 0) << icon.err;
  std::vector<std::pair<int, int>> sizes;
  std::size_t cardinals = 0;
  for (std::size_t at = icon.out.find("Icon ("); at != std::string::npos; at = icon.out.find("Icon (", at + 1)) {
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(icon.out.c_str() + at, "Icon (%d x %d)", &w, &h), 2);
    sizes.emplace_back(w, h);
    cardinals += 2 + static_cast<std::size_t>(w) * h;
  }
  const std::vector<std::pair<int, int>> want = {{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}};
  EXPECT_EQ(sizes, want);
  EXPECT_LT(cardinals * 4, 400u * 1024) << "bytes in _NET_WM_ICON";
}

// A display that no server answers ends the window's start with the line that points at the
// console, as no display at all does, and not with the toolkit's abort.
TEST(WindowStart, AnUnreachableDisplayPointsAtTheConsole) {
  test::TempDir dir, scratch;
  const std::string game = dir / "game";
  for (const char* d : {"game", "home", "tmp", "xdg"}) fs::create_directories(dir / d);
  fs::copy_file(VY_E2E_LAUNCHER_EXE, game + "/vylauncher");
  fs::permissions(game + "/vylauncher", fs::perms(0755));
  // A display number with no server socket on this machine.
  int number = 4711;
  while (fs::exists(fmt::format("/tmp/.X11-unix/X{}", number))) ++number;
  const std::string absent = fmt::format("DISPLAY=:{}", number);
  struct Case {
    const char* what;
    std::vector<std::string> env;
  } cases[] = {
      {"a display nobody serves", {absent}},
      {"the same, with the X platform named", {absent, "QT_QPA_PLATFORM=xcb"}},
      {"the X platform named and no display", {"QT_QPA_PLATFORM=xcb"}},
      {"a display name that does not parse", {"DISPLAY=not a display"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + (dir / "home"), "TMPDIR=" + (dir / "tmp"),
                                    "XDG_CONFIG_HOME=" + (dir / "xdg")};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const test::ToolRun r = test::runProgram(game + "/vylauncher", {}, scratch, env);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "there is no display to open the launcher window on; start it with a command word "
              "(check | update | repair | verify | play) or --console\n");
  }
}

// A large file that takes seconds to arrive: the bar fills while it comes, not only once it is
// installed. The filled stretch is wider than the moving block of the checking stages.
TEST_F(WindowE2E, TheBarMovesDuringALargeDownload) {
  const std::string data(4 << 20, 'd');
  test::Reply slow = test::ok(data);
  slow.PieceBytes = 64 << 10;
  slow.PieceDelay = 100ms;  // some 6 s for the file
  offer(data, slow);
  Running launcher(exe_, environment(), scratch_.path());
  ASSERT_GT(launcher.pid(), 0);
  const std::string window = findWindow(launcher);
  ASSERT_FALSE(window.empty()) << launcher.output();
  const auto gold = [](const test::XwdImage& img, int x) { return near(img.at(x, 584), 211, 158, 58); };
  // Past a quarter, short of nine tenths.
  EXPECT_TRUE(awaitPixels(
      window,
      [&](const test::XwdImage& img) { return gold(img, 44) && gold(img, 130) && gold(img, 217) && !gold(img, 672); },
      20s))
      << launcher.output();
  ASSERT_TRUE(requestWindowClose(display_.name(), std::stoul(window)));
  EXPECT_TRUE(launcher.waitFor(10s)) << launcher.output();
}

// Ready, then ENTER THE REALM pressed while another process holds the game folder's lock, as a
// second launcher updating the same folder does: the launch waits, and the window goes on.
class HeldFolderWindow : public WindowE2E {
 protected:
  // Up to the press; false (with a failure) when a step did not happen.
  bool pressWhileHeld() {
    offer(std::string(2000, 'w'), test::ok(std::string(2000, 'w')));
    launcher_ = std::make_unique<Running>(exe_, environment(), scratch_.path());
    window_ = findWindow(*launcher_);
    if (window_.empty()) return fail("no window");
    if (!awaitPixels(
            window_, [](const test::XwdImage& img) { return enabledGold(img); }, 30s))
      return fail("not ready");
    holder_ = std::make_unique<test::BackgroundProgram>(
        VY_LOCK_TOOL_EXE, std::vector<std::string>{"hold", dir_ / "game/.vylauncher/lock", until()},
        scratch_ / "holder.out", scratch_ / "holder.err");
    if (!holder_->awaitOut("held\n")) return fail("the holder never took the lock: " + holder_->err());
    const auto click =
        display_.run({"xdotool", "mousemove", "--window", window_, "894", "561", "click", "1"}, scratch_);
    if (click.status != 0) return fail("click: " + click.err);
    // Drawn again after the press: the button is greyed out while the launch waits.
    if (!awaitPixels(
            window_, [](const test::XwdImage& img) { return !enabledGold(img) && near(img.at(800, 540), 45, 51, 61); },
            5s)) {
      return fail("the window did not draw the pressed button");
    }
    return true;
  }
  void TearDown() override { test::writeFile(until(), ""); }

  static bool enabledGold(const test::XwdImage& img) { return near(img.at(800, 540), 206, 154, 57); }
  bool fail(const std::string& what) {
    ADD_FAILURE() << what << "\n" << (launcher_ ? launcher_->output() : "");
    return false;
  }
  std::string until() const { return scratch_ / "release-the-folder"; }

  std::unique_ptr<Running> launcher_;
  std::unique_ptr<test::BackgroundProgram> holder_;
  std::string window_;
};

TEST_F(HeldFolderWindow, TheWindowStillClosesWhileTheLaunchWaits) {
  ASSERT_TRUE(pressWhileHeld());
  ASSERT_TRUE(launcher_->running()) << launcher_->output();
  ASSERT_TRUE(requestWindowClose(display_.name(), std::stoul(window_)));
  const auto closedAt = Clock::now();
  const auto status = launcher_->waitFor(10s);
  ASSERT_TRUE(status) << "the launcher was still running 10 s after its window was closed";
  EXPECT_EQ(*status, 0) << launcher_->output();
  EXPECT_LT(Clock::now() - closedAt, 2s);
  EXPECT_FALSE(fs::exists(report()));
}

TEST_F(HeldFolderWindow, TheGameStartsOnceTheOtherLauncherLetsGo) {
  ASSERT_TRUE(pressWhileHeld());
  EXPECT_FALSE(fs::exists(report())) << "started while the folder was held";
  test::writeFile(until(), "");
  const auto status = launcher_->waitFor(15s);
  ASSERT_TRUE(status) << "the launcher did not end once the folder was free";
  EXPECT_EQ(*status, 0) << launcher_->output();
  const auto started = test::awaitGameReport(report());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->tokens.size(), 1u);
}

// The realm's server down after the console installed the game: the window says so in the
// failure red and offers the installed release; its button starts the game.
class WindowOffline : public WindowE2E {
 protected:
  void SetUp() override {
    WindowE2E::SetUp();
    if (!HasFatalFailure()) installThenGoOffline();
  }
  void installThenGoOffline() {
    offer("world", test::ok("world"));
    const test::ToolRun installed = test::runProgram(exe_, {"update"}, scratch_, environment());
    ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
    server_.stop();
  }
  // The launcher's window once it shows the offline offer: the status line red, the button
  // enabled, the progress track empty.
  std::string openOffer(Running& launcher) {
    EXPECT_GT(launcher.pid(), 0);
    const std::string window = findWindow(launcher);
    EXPECT_FALSE(window.empty()) << launcher.output();
    EXPECT_TRUE(!window.empty() && awaitOffer(window)) << launcher.output();
    return window;
  }
  bool awaitOffer(const std::string& window) {
    return awaitPixels(
        window,
        [](const test::XwdImage& img) {
          // The realm's dot in the failure red, no longer the online green.
          return boxHas(img, 42, 512, 700, 28, 239, 120, 112) && near(img.at(800, 540), 206, 154, 57) &&
                 !near(img.at(44, 584), 211, 158, 58) && near(img.at(47, 155), 239, 120, 112);
        },
        30s);
  }
};

TEST_F(WindowOffline, ThePlayOfflineButtonStartsTheInstalledRelease) {
  Running launcher(exe_, environment(), scratch_.path());
  const std::string window = openOffer(launcher);
  if (HasFailure()) return;

  clickPrimaryAndExpectTheGame(launcher, window);
}

// F5 leaves the offer for a new update: with the realm back, the window is ready again.
TEST_F(WindowOffline, FiveTriesTheUpdateAgain) {
  Running launcher(exe_, environment(), scratch_.path());
  const std::string window = openOffer(launcher);
  if (HasFailure()) return;

  test::HttpServer back{test::HttpServer::Options{.Port = VY_E2E_PORT}};
  back.serve(fmt::format("/v1/{}/release", kChannel), test::ok(envelope_));
  // Keys reach the window that has the focus (an event sent to a window is ignored by Qt).
  const auto key = display_.run({"xdotool", "windowfocus", "--sync", window, "key", "F5"}, scratch_);
  ASSERT_EQ(key.status, 0) << key.err;
  ASSERT_TRUE(awaitPixels(
      window, [](const test::XwdImage& img) { return boxHas(img, 42, 512, 700, 28, 117, 220, 164); }, 30s))
      << launcher.output();
  EXPECT_EQ(back.count(fmt::format("/v1/{}/release", kChannel)), 1u);
  EXPECT_FALSE(fs::exists(report())) << "F5 starts no game";
}

// The window at two device pixels a unit (2080 x 1280 pixels): centred where the screen holds it,
// and at the top-left corner of one that does not (at 1920 x 1200 it was placed at -80, -40).
struct ScreenCase {
  const char* what;
  int width, height;
  int x, y;
};

void PrintTo(const ScreenCase& c, std::ostream* os) { *os << c.width << " x " << c.height; }

class WindowAtTwoDevicePixels : public WindowE2E, public ::testing::WithParamInterface<ScreenCase> {
 protected:
  WindowAtTwoDevicePixels() : WindowE2E(GetParam().width, GetParam().height) {}
  std::vector<std::string> scaled() const {
    std::vector<std::string> env = environment();
    env.push_back("QT_SCALE_FACTOR=2");
    return env;
  }
};

TEST_P(WindowAtTwoDevicePixels, IsPlacedOnTheScreen) {
  const ScreenCase& c = GetParam();
  offer("w", test::ok("w"));
  Running launcher(exe_, scaled(), scratch_.path());
  ASSERT_GT(launcher.pid(), 0);
  const std::string window = findWindow(launcher);
  ASSERT_FALSE(window.empty()) << launcher.output();
  const auto geometry =
      test::parseShellGeometry(display_.run({"xdotool", "getwindowgeometry", "--shell", window}, scratch_).out);
  ASSERT_TRUE(geometry);
  EXPECT_EQ(geometry->width, 2080);
  EXPECT_EQ(geometry->height, 1280);
  EXPECT_EQ(geometry->x, c.x);
  EXPECT_EQ(geometry->y, c.y);
  ASSERT_TRUE(requestWindowClose(display_.name(), std::stoul(window)));
  EXPECT_TRUE(launcher.waitFor(10s)) << launcher.output();
}

INSTANTIATE_TEST_SUITE_P(Screens, WindowAtTwoDevicePixels,
                         ::testing::Values(ScreenCase{"SmallerThanTheWindow", 1920, 1200, 0, 0},
                                           ScreenCase{"LargerThanTheWindow", 2560, 1600, 240, 160}),
                         [](const ::testing::TestParamInfo<ScreenCase>& p) { return p.param.what; });

}  // namespace
}  // namespace vy::e2e
