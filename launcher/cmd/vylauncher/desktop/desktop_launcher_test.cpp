#include "launcher/cmd/vylauncher/desktop/desktop_launcher.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "launcher/cmd/vylauncher/desktop/desktop_progress.h"
#include "launcher/cmd/vylauncher/desktop/frame_for.h"
#include "launcher/core/engine/folder_lock.h"
#include "launcher/core/engine/human_bytes.h"
#include "launcher/core/platform/stat_time.h"
#include "launcher/core/release/base64.h"
#include "tests/support/background_program.h"
#include "tests/support/delta_objects.h"
#include "tests/support/engine_realm.h"
#include "tests/support/eventually.h"
#include "tests/support/keys.h"
#include "tests/support/scripted_source.h"
#include "tests/support/temp_dir.h"
#include "tests/support/watchdog.h"

namespace vy::app {
namespace {

namespace fs = std::filesystem;
using core::enginetest::hashOf;
using core::enginetest::Realm;
using nlohmann::json;
using namespace std::chrono_literals;

// The window as the behaviour sees it: posted functions wait until the test runs them on its
// own thread; frames, opened links, heroes and quits are recorded.
class RecorderUi final : public desktopUi {
 public:
  // Called from the render loop and from the worker while the test thread drains the queue, hence
  // the lock.
  void runOnUiThread(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    posted_.push_back(std::move(fn));
  }
  void applyFrame(const desktopFrame& frame) override { frames.push_back(frame); }
  // The content loader may call this off the test thread, so the copy is made under the lock. The
  // result is whatever the test chose in heroDecodes; the bytes are recorded either way.
  bool showHero(const std::vector<std::uint8_t>& bytes) override {
    std::lock_guard lock(mu_);
    heroes.emplace_back(bytes.begin(), bytes.end());
    return heroDecodes;
  }
  bool openUrl(const std::string& url) override {
    opened.push_back(url);
    return opens;
  }
  void quit() override { ++quits; }

  // Runs what was posted so far; how many.
  int runPosted() {
    std::deque<std::function<void()>> now;
    {
      std::lock_guard lock(mu_);
      // The queue is emptied in one step and the functions run without the lock. One that posts
      // again would otherwise deadlock on mu_; this way its post waits for the next runPosted()
      // and is not in this count.
      now.swap(posted_);
    }
    for (auto& fn : now) fn();
    return static_cast<int>(now.size());
  }

  // Touched on the test thread only, except heroes (under the lock).
  std::vector<desktopFrame> frames;
  std::vector<std::string> opened;
  std::vector<std::string> heroes;
  bool opens = true;
  bool heroDecodes = true;
  int quits = 0;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

// A clock that ticks only when the test says, and returns once the loop has handled the tick.
class ManualTicker {
 public:
  tickSource source() {
    return [this](std::stop_token stop) { return wait(stop); };
  }
  // A handshake in two halves. It first waits until the loop is inside wait(), then grants one
  // tick and waits until the loop has entered wait() again. With entered_ at 1 the grant lets the
  // loop run its body, and tick() returns when entered_ reaches 2, so whatever that turn posted is
  // already in the ui's queue. A loop that has ended would leave tick() waiting, so it must not be
  // called after close().
  void tick() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return waiting_; });
    const int entered = entered_;
    ++granted_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return entered_ > entered; });
  }

 private:
  bool wait(std::stop_token stop) {
    std::unique_lock lock(mu_);
    // entered_ is raised before the wait, which is what tells tick() that the previous turn is
    // over. waiting_ alone could not: it may still be true from before the grant.
    ++entered_;
    waiting_ = true;
    cv_.notify_all();
    // Grants are compared with the number taken and not held in a flag, so a grant given before
    // this wait begins is still honoured. The stop token overload also wakes on a stop request and
    // then yields the predicate's value, false when no grant is outstanding.
    const bool ticked = cv_.wait(lock, stop, [this] { return granted_ > taken_; });
    waiting_ = false;
    if (!ticked) return false;
    ++taken_;
    return true;
  }

  std::mutex mu_;
  // The plain condition_variable has no wait that takes a stop token; without it a close would
  // leave the loop asleep.
  std::condition_variable_any cv_;
  bool waiting_ = false;
  int entered_ = 0, granted_ = 0, taken_ = 0;
};

using test::eventually;

// A release source whose release fetch waits until the test opens it, so that the test can
// act while an update is certainly running.
class GatedSource final : public core::assetSource {
 public:
  explicit GatedSource(test::ScriptedSource& inner) : inner_(inner) {}
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void shut() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  core::Result<core::Envelope> FetchRelease() override {
    ++arrived;
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return open_; });
    return inner_.FetchRelease();
  }
  core::Result<core::ContentEnvelope> FetchContent() override { return inner_.FetchContent(); }
  core::Result<core::Bytes> FetchContentAsset(std::string_view path, std::int64_t size) override {
    return inner_.FetchContentAsset(path, size);
  }
  core::Status Fetch(std::string_view path, std::string_view sha256, std::int64_t size, core::Writer& out) override {
    return inner_.Fetch(path, sha256, size, out);
  }
  // Release fetches that have reached the gate.
  std::atomic<int> arrived{0};

 private:
  test::ScriptedSource& inner_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Two files of 512 bytes each, so a full install is 1024 bytes and reads "1.0 KB" in the detail
// line. The game's program comes first: tests that edit files[0] in the release are editing
// bin/game.
const std::vector<std::pair<std::string, std::string>> kTwoFiles = {{"bin/game", std::string(512, 'g')},
                                                                    {"data/a.pak", std::string(512, 'a')}};
const std::string kContentPath = "/v1/launcher-pc/content";

// A loopback realm, its engine, a recording window and the launcher between them.
class DesktopRun : public ::testing::Test {
 protected:
  Config config() const {
    Config c;
    c.Product = "BrimwalVy";
    c.AssetURL = realm.server.url();
    c.Channel = core::enginetest::kChannel;
    c.ContentChannel = "launcher-pc";
    c.InstallRoot = realm.root.str();
    c.WebsiteURL = "https://brimwal.example/";
    c.DiscordURL = "https://community.brimwal.example/invite";
    c.RankingsURL = "https://brimwal.example/rankings";
    return c;
  }
  desktopHooks hooks() {
    desktopHooks h;
    h.Exit = [this] { ++exits; };
    h.Tick = ticker.source();
    h.Now = [this] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(nowMs.load())); };
    return h;
  }
  desktopLauncher& launcher() {
    if (!engine) engine = realm.engine();
    if (!launcher_) launcher_ = std::make_unique<desktopLauncher>(config(), *engine, ui, hooks());
    return *launcher_;
  }
  void waitForUpdate() {
    ASSERT_TRUE(eventually([&] { return !launcher().snapshot().busy; })) << "the update did not end";
  }
  // The launch runs on the worker: it has ended once it failed or cancelled the run.
  void waitForLaunch() {
    ASSERT_TRUE(eventually([&] {
      return !launcher().snapshot().launching || launcher().cancellation().stop_requested();
    })) << "the launch did not end";
  }
  desktopSnapshot updated() {
    launcher().startUpdate();
    waitForUpdate();
    return launcher().snapshot();
  }
  void serveContent(const json& doc) {
    realm.server.serve(kContentPath, test::ok(test::signContentEnvelopeJson(realm.contentKey, doc.dump())));
  }
  static json content(json news) {
    return {{"schema", 1},
            {"channel", "launcher-pc"},
            {"sequence", 1},
            {"issued", "2026-12-01T00:00:00Z"},
            {"website_url", "https://content.brimwal.example/"},
            {"community_url", "https://content.brimwal.example/community"},
            {"rankings_url", "https://content.brimwal.example/rankings"},
            {"news", std::move(news)}};
  }

  Realm realm;
  std::unique_ptr<core::Engine> engine;
  RecorderUi ui;
  ManualTicker ticker;
  std::atomic<int> exits{0};
  std::atomic<std::int64_t> nowMs{0};  // the launcher's clock
  std::unique_ptr<desktopLauncher> launcher_;
};

// The render loop runs on its own thread; each tick is taken only when the test calls tick().
class DesktopRender : public DesktopRun {
 protected:
  void SetUp() override {
    desktopLauncher& l = launcher();  // made here, not on the loop's thread
    // Runs the loop's body directly instead of start(), which would also begin an update and load
    // content; their changes would add frames the tests do not expect.
    loop_ = std::jthread([&l] { l.renderLoop(l.cancellation()); });
  }
  void TearDown() override {
    // The loop is normally asleep in the ticker. The stop request makes that wait return false,
    // which ends the loop; joining first would block for ever.
    launcher().close();
    loop_.join();
  }
  // One tick; the frames it rendered.
  std::vector<desktopFrame> tick() {
    // By the time this returns the loop is waiting for its next tick, so the render is either
    // queued or was not made. Clearing the old frames then leaves only what this tick produced.
    ticker.tick();
    ui.frames.clear();
    ui.runPosted();
    return ui.frames;
  }
  std::jthread loop_;
};

TEST_F(DesktopRender, TheFirstTickRendersThenOnlyChangesDo) {
  launcher();
  EXPECT_EQ(tick().size(), 1u) << "the first tick renders even without a change";
  EXPECT_TRUE(tick().empty());
  EXPECT_TRUE(tick().empty());

  // Changes only raise a flag, and the loop copies the state once per tick. The single frame
  // therefore carries the last value, 100 percent, which is the full width of 700.
  for (int i = 1; i <= 100; ++i) launcher().change([i](desktopState& s) { s.percent = i; });
  const std::vector<desktopFrame> frames = tick();
  ASSERT_EQ(frames.size(), 1u) << "a hundred changes between two ticks cost one render";
  EXPECT_EQ(frames[0].FillWidth, 700);
  EXPECT_TRUE(tick().empty());

  launcher().signal();
  launcher().signal();  // the queue already holds a signal: nothing happens, nothing blocks
  EXPECT_EQ(tick().size(), 1u);
  EXPECT_TRUE(tick().empty());
}

// The offset grows by 11 on a tick where the marquee runs: 11, 22, 33. Early in its path the
// visible width equals the offset and the left edge stays at 42. The two ticks with the marquee
// off do not advance it, so the next one shows 44.
TEST_F(DesktopRender, TheMarqueeRendersEveryTickAndResumesWhereItStopped) {
  launcher().change([](desktopState& s) {
    s.marquee = true;
    s.percent = 40;
  });
  std::vector<int> widths;
  for (int i = 0; i < 3; ++i) {
    const std::vector<desktopFrame> frames = tick();
    ASSERT_EQ(frames.size(), 1u) << "tick " << i;
    EXPECT_EQ(frames[0].FillX, 42);
    widths.push_back(frames[0].FillWidth);
  }
  EXPECT_EQ(widths, (std::vector<int>{11, 22, 33}));

  launcher().change([](desktopState& s) { s.marquee = false; });
  std::vector<desktopFrame> frames = tick();
  ASSERT_EQ(frames.size(), 1u);
  // The percentage was kept while the marquee ran: 40 percent at 7 units for each percent is 280.
  EXPECT_EQ(frames[0].FillWidth, 280) << "the bar again";
  // With the marquee off and nothing changed, no frame is due, so the loop has returned to
  // rendering on change only.
  EXPECT_TRUE(tick().empty());

  launcher().change([](desktopState& s) { s.marquee = true; });
  frames = tick();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].FillWidth, 44) << "the offset went on from 33";
}

TEST_F(DesktopRender, ARenderIsHandedOverWithoutWaitingForTheGuiThread) {
  // Nothing runs the posted renders: the loop must go on ticking regardless.
  launcher().change([](desktopState& s) { s.marquee = true; });
  // Uses the ticker directly, because the fixture's tick() would run the posted functions. Each
  // post carries its own copy of the offset, so the fifth still shows 5 times 11, which is 55.
  for (int i = 0; i < 5; ++i) ticker.tick();
  EXPECT_EQ(ui.runPosted(), 5);
  ASSERT_EQ(ui.frames.size(), 5u);
  EXPECT_EQ(ui.frames.back().FillWidth, 55);
}

TEST_F(DesktopRun, ProgressSinkEffects) {
  // Each row starts from the same state; fields the row does not name must stay.
  struct Case {
    const char* name;
    std::function<void(desktopProgress&)> call;
    std::string status, detail;
    int percent;
    bool marquee;
  };
  core::Plan plan;
  plan.Download = {core::File{"a", 1000, ""}, core::File{"b", 536, ""}};
  plan.Bytes = 1536;
  core::Plan reusing = plan;
  reusing.Reused = 1024;
  const core::File file{"data/a.pak", 512, ""};
  const Case cases[] = {
      {"stage checking", [](desktopProgress& p) { p.Stage(core::Stage::Checking); }, "Checking the realm files",
       "before", 37, true},
      {"stage downloading", [](desktopProgress& p) { p.Stage(core::Stage::Downloading); }, "Forging your update",
       "before", 0, false},
      {"stage verifying", [](desktopProgress& p) { p.Stage(core::Stage::Verifying); }, "Preparing the final files",
       "before", 37, true},
      {"stage ready", [](desktopProgress& p) { p.Stage(core::Stage::Ready); }, "The realm is ready", "before", 37,
       false},
      {"plan", [&](desktopProgress& p) { p.Plan(plan); }, "Status", "2 file(s) queued  \u2022  1.5 KB", 37, true},
      {"plan with part of it on this computer", [&](desktopProgress& p) { p.Plan(reusing); }, "Status",
       "2 file(s) queued  \u2022  downloading 512 B of 1.5 KB; the rest is already on this computer", 37, true},
      {"empty plan", [](desktopProgress& p) { p.Plan(core::Plan{}); }, "Status",
       "Your realm client is already up to date.", 37, true},
      {"file", [&](desktopProgress& p) { p.File(2, 7, file); }, "Status", "Updating 2 of 7  \u2022  data/a.pak", 37,
       true},
      {"bytes", [](desktopProgress& p) { p.Bytes(512, 1024); }, "Status", "before", 50, false},
      {"bytes rounded down", [](desktopProgress& p) { p.Bytes(2, 3); }, "Status", "before", 66, false},
      {"bytes over the total", [](desktopProgress& p) { p.Bytes(3000, 1000); }, "Status", "before", 300, false},
      {"bytes of a huge file", [](desktopProgress& p) { p.Bytes(std::int64_t{1} << 61, std::int64_t{1} << 62); },
       "Status", "before", 50, false},
      {"bytes without a total", [](desktopProgress& p) { p.Bytes(512, 0); }, "Status", "before", 37, false},
      {"message", [](desktopProgress& p) { p.Message("warning: cannot save the release copy"); }, "Status",
       "warning: cannot save the release copy", 37, true},
      {"received", [](desktopProgress& p) { p.Received(512, 1024); }, "Status", "before", 50, false},
      {"received behind the bar", [](desktopProgress& p) { p.Received(100, 1000); }, "Status", "before", 37, false},
      {"received over the total", [](desktopProgress& p) { p.Received(3000, 1000); }, "Status", "before", 100, false},
      {"received without a total", [](desktopProgress& p) { p.Received(512, 0); }, "Status", "before", 37, true},
      // The plan's saving stays on the file lines that replace its own line.
      {"file while the plan saves",
       [&](desktopProgress& p) {
         p.Plan(reusing);
         p.File(2, 7, file);
       },
       "Status", "Updating 2 of 7  \u2022  data/a.pak  \u2022  512 B of 1.5 KB to fetch", 37, true},
      {"a file counted as here that came whole",
       [&](desktopProgress& p) {
         p.Plan(reusing);
         p.Bytes(0, 1300);
         p.File(2, 7, file);
       },
       "Status", "Updating 2 of 7  \u2022  data/a.pak  \u2022  1.3 KB of 1.5 KB to fetch", 0, false},
      {"a new check forgets the saving",
       [&](desktopProgress& p) {
         p.Plan(reusing);
         p.Stage(core::Stage::Checking);
         p.File(2, 7, file);
       },
       "Checking the realm files", "Updating 2 of 7  \u2022  data/a.pak", 37, true},
  };
  desktopProgress progress(launcher());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    launcher().change([](desktopState& s) {
      s.status = "Status";
      s.detail = "before";
      s.percent = 37;
      s.received = false;
      s.marquee = true;
      s.busy = true;
      s.saving = {};
    });
    c.call(progress);
    const desktopSnapshot s = launcher().snapshot();
    EXPECT_EQ(s.status, c.status);
    EXPECT_EQ(s.detail, c.detail);
    EXPECT_EQ(s.percent, c.percent);
    EXPECT_EQ(s.marquee, c.marquee);
    EXPECT_TRUE(s.busy);
    EXPECT_FALSE(s.ready || s.failed);
  }
}

// Files downloaded ahead are shown as received before they are installed: the installed sum
// that follows must not pull the bar back. A new download starts from the specified bar again.
TEST_F(DesktopRun, TheBarNeverMovesBackDuringADownload) {
  struct Step {
    std::function<void(desktopProgress&)> call;
    int percent;
  };
  // Received takes the bar to 80. Bytes(100, 1000) alone would be 10 and is held at 80, until 900
  // of 1000 passes it with 90. Verifying keeps the 100. The second Downloading stage goes back to
  // 0 and forgets what was received, so the same Bytes(100, 1000) now shows 10.
  const Step steps[] = {
      {[](desktopProgress& p) { p.Stage(core::Stage::Downloading); }, 0},
      {[](desktopProgress& p) { p.Received(300, 1000); }, 30},
      {[](desktopProgress& p) { p.Received(800, 1000); }, 80},
      {[](desktopProgress& p) { p.Bytes(100, 1000); }, 80},
      {[](desktopProgress& p) { p.Bytes(900, 1000); }, 90},
      {[](desktopProgress& p) { p.Bytes(1000, 1000); }, 100},
      {[](desktopProgress& p) { p.Stage(core::Stage::Verifying); }, 100},
      {[](desktopProgress& p) { p.Stage(core::Stage::Downloading); }, 0},
      {[](desktopProgress& p) { p.Bytes(100, 1000); }, 10},
  };
  desktopProgress progress(launcher());
  int i = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(++i);
    step.call(progress);
    EXPECT_EQ(launcher().snapshot().percent, step.percent);
  }
}

TEST_F(DesktopRun, ASuccessfulUpdateIsReadyAndTheButtonLaunchesAndQuits) {
  // The first file is bin/game, the one the launch starts.
  realm.offer(1, kTwoFiles, [](json& r) { r["files"][0]["executable"] = true; });
  // Marks the folder as the game's own; without the mark the update refuses to touch it, as a test
  // below shows.
  realm.mark();
  launcher().startUpdate();
  waitForUpdate();
  const desktopSnapshot s = launcher().snapshot();
  EXPECT_TRUE(s.ready);
  EXPECT_FALSE(s.failed || s.marquee);
  EXPECT_EQ(s.status, "The realm is ready");
  EXPECT_EQ(s.percent, 100);
  // Two files of 512 bytes make the 1.0 KB.
  EXPECT_EQ(s.detail, "Updated 2 file(s)  \u2022  1.0 KB  \u2022  game folder: " + realm.root.str());
  EXPECT_EQ(s.newsLabel, "REALM STATUS") << "a release without notes leaves the card";
  EXPECT_EQ(s.newsFooter, "LINUX-TEST CLIENT");

  launcher().onPrimary();
  // onPrimary() returns before the launch has run, so the started processes are read only after
  // this wait.
  waitForLaunch();
  const std::vector<core::ProcessSpec> started = realm.env.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Program, realm.root / "bin/game");
  ui.runPosted();  // the quit is handed to the GUI thread
  EXPECT_EQ(ui.quits, 1);
  EXPECT_TRUE(launcher().cancellation().stop_requested()) << "the render loop stops";
}

TEST_F(DesktopRun, AFailedLaunchOffersARetry) {
  realm.offer(1, kTwoFiles);  // not executable: installed 0644, so the start fails
  realm.mark();
  // Has the environment try the start on the system, so that the refusal shown to the player is
  // the system's own "Permission denied".
  realm.env.startForReal();
  updated();
  launcher().onPrimary();
  waitForLaunch();
  ui.runPosted();  // a quit would have been handed to the GUI thread
  const desktopSnapshot s = launcher().snapshot();
  EXPECT_TRUE(s.failed);
  EXPECT_FALSE(s.ready);
  EXPECT_EQ(s.status, "The game could not be started");
  const std::string program = realm.root / "bin/game";
  EXPECT_EQ(s.detail, "start bin/game: " + program + ": Permission denied");
  // No quit and no stop request: the window has to stay usable for the retry that the button now
  // offers.
  EXPECT_EQ(ui.quits, 0);
  EXPECT_FALSE(launcher().cancellation().stop_requested());
  EXPECT_EQ(frameFor(0, s).PrimaryText, "TRY AGAIN");
}

// The realm's server down after an install: the installed release is offered and the button
// plays it; F5 (startUpdate) goes back to the update.
TEST_F(DesktopRun, AnUnreachableRealmOffersTheInstalledReleaseOffline) {
  realm.offer(3, kTwoFiles, [](json& r) {
    r["files"][0]["executable"] = true;
    r["files"][0]["critical"] = true;
    r["version"] = "0.9";
  });
  realm.mark();
  ASSERT_TRUE(updated().ready);
  const std::string releaseURL = realm.server.url() + "/v1/" + core::enginetest::kChannel + "/release";
  realm.server.stop();

  desktopSnapshot s = updated();
  EXPECT_TRUE(s.ready && s.offline);
  EXPECT_FALSE(s.failed || s.busy || s.marquee);
  EXPECT_EQ(s.status, "The realm could not be reached");
  EXPECT_TRUE(
      s.detail.starts_with("The installed version 0.9 (release #3) can be played offline; press F5 to try "
                           "again  \u2022  Error: fetch release: Get \"" +
                           releaseURL + "\": "))
      << s.detail;
  EXPECT_EQ(s.detail.find('\n'), std::string::npos);
  // The whole error stays behind the line, which may cut it.
  EXPECT_TRUE(
      s.detailMore.starts_with("The installed version 0.9 (release #3) can be played offline; press F5 to try "
                               "again.\nError: fetch release: Get \"" +
                               releaseURL + "\": "))
      << s.detailMore;
  desktopFrame f = frameFor(0, s);
  EXPECT_EQ(f.PrimaryText, "PLAY OFFLINE");
  EXPECT_TRUE(f.PrimaryEnabled);
  EXPECT_EQ(f.StatusColour, kFailedRed);
  EXPECT_EQ(f.RealmText, "BRIMWAL REALM  \u2022  UNREACHABLE");
  EXPECT_EQ(f.RealmDot, kFailedRed);
  EXPECT_EQ(f.DetailMore, s.detailMore);

  // Trying again runs a whole update, which ends in the same offer.
  launcher().startUpdate();
  waitForUpdate();
  s = launcher().snapshot();
  EXPECT_TRUE(s.ready && s.offline);

  launcher().onPrimary();
  waitForLaunch();
  const std::vector<core::ProcessSpec> started = realm.env.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Program, realm.root / "bin/game");
  ui.runPosted();  // the quit is handed to the GUI thread
  EXPECT_EQ(ui.quits, 1);
}

// Offline no update repairs the folder first: a listed library replaced since the last
// update (not critical, so the offer stands) starts nothing, and the window says which.
TEST_F(DesktopRun, OfflineAReplacedLibraryStartsNothing) {
  auto files = kTwoFiles;
  files.emplace_back("bin/game.dll", std::string(256, 'l'));
  realm.offer(3, files, [](json& r) { r["files"][0]["executable"] = true; });
  realm.mark();
  ASSERT_TRUE(updated().ready);
  realm.server.stop();
  test::writeFile(realm.root / "bin/game.dll", std::string(256, 'x'));
  ASSERT_TRUE(updated().offline);

  launcher().onPrimary();
  waitForLaunch();
  ui.runPosted();
  const desktopSnapshot s = launcher().snapshot();
  EXPECT_TRUE(realm.env.started().empty());
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.status, "The game could not be started");
  EXPECT_EQ(s.detail,
            "bin/game.dll does not match the installed release, and it cannot be repaired while the realm is out of "
            "reach");
  EXPECT_EQ(ui.quits, 0);
}

// An answer of the realm, or a folder that no longer holds the accepted release, keeps the
// failure and its retry.
TEST_F(DesktopRun, NoOfflineOfferWhenTheRealmAnswersOrTheFolderChanged) {
  realm.offer(3, kTwoFiles, [](json& r) { r["files"][0]["critical"] = true; });
  realm.mark();
  ASSERT_TRUE(updated().ready);
  realm.server.serve(std::string("/v1/") + core::enginetest::kChannel + "/release", test::status(500));
  desktopSnapshot s = updated();
  EXPECT_TRUE(s.failed);
  EXPECT_FALSE(s.ready || s.offline);
  EXPECT_EQ(s.detail, "The update stopped on an error; press TRY AGAIN  \u2022  Error: fetch release: HTTP 500");
  EXPECT_EQ(frameFor(0, s).PrimaryText, "TRY AGAIN");
  EXPECT_EQ(frameFor(0, s).RealmText, "BRIMWAL REALM  \u2022  ONLINE") << "the realm answered";

  test::writeFile(realm.root / "bin/game", std::string(512, 'x'));
  realm.server.stop();
  s = updated();
  EXPECT_TRUE(s.failed);
  EXPECT_FALSE(s.ready || s.offline);
  EXPECT_EQ(s.status, "The update could not be completed");
  EXPECT_TRUE(
      s.detail.starts_with("The Brimwal realm could not be reached; check your internet connection, then "
                           "press TRY AGAIN  \u2022  Error: fetch release: "))
      << s.detail;
  EXPECT_EQ(frameFor(0, s).PrimaryText, "TRY AGAIN");
  EXPECT_EQ(frameFor(0, s).RealmText, "BRIMWAL REALM  \u2022  UNREACHABLE");
}

// Shift+F5's update measures every file: a plain file damaged behind the hash cache is found.
TEST_F(DesktopRun, TheRepairDownloadsAFileTheCacheVouchedFor) {
  realm.offer(1, kTwoFiles);
  realm.mark();
  ASSERT_TRUE(updated().ready);
  const std::string damaged = realm.root / "data/a.pak";
  struct stat st {};
  ASSERT_EQ(::stat(damaged.c_str(), &st), 0);
  const std::string good = test::readFile(damaged);
  test::writeFile(damaged, std::string(good.size(), '?'));
  const timespec times[2] = {{0, UTIME_OMIT}, core::modifiedAt(st)};
  ASSERT_EQ(::utimensat(AT_FDCWD, damaged.c_str(), times, 0), 0);

  EXPECT_EQ(updated().detail, "Your realm client is already up to date.  \u2022  game folder: " + realm.root.str());
  launcher().startUpdate(core::CacheUse::Remeasure);
  waitForUpdate();
  desktopSnapshot s = launcher().snapshot();
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.status, "The realm is ready");
  EXPECT_EQ(s.detail, "Repaired 1 file(s): data/a.pak  \u2022  512 B  \u2022  game folder: " + realm.root.str());
  EXPECT_EQ(test::readFile(damaged), good);

  // Nothing left to repair: the repair says so; a plain update after it speaks as an update.
  launcher().startUpdate(core::CacheUse::Remeasure);
  waitForUpdate();
  EXPECT_EQ(launcher().snapshot().detail,
            "Repair finished: every file matches the signed release.  \u2022  game "
            "folder: " +
                realm.root.str());
  EXPECT_EQ(updated().detail, "Your realm client is already up to date.  \u2022  game folder: " + realm.root.str());
}

// From the key on, the window says that the repair runs, in its status line and its stages.
TEST_F(DesktopRun, TheRepairSaysItRuns) {
  realm.mark();
  test::ScriptedSource scripted;
  core::EngineOptions options;
  options.Env = &realm.env;
  auto gated = std::make_unique<GatedSource>(scripted);
  GatedSource* gate = gated.get();
  options.Source = std::move(gated);
  auto made = core::Engine::NewEngine(test::trustWith({realm.releaseKey}), realm.config(), std::move(options));
  ASSERT_TRUE(made) << made.error().text();
  engine = std::move(*made);

  launcher().startUpdate(core::CacheUse::Remeasure);
  desktopSnapshot s = launcher().snapshot();
  // The worker may have reached its checking stage already: both say repair.
  EXPECT_TRUE(frameFor(0, s).Status.starts_with("REPAIRING")) << s.status;
  EXPECT_EQ(s.detail, "Measuring every game file from disk\u2026");
  // Held at the release fetch: past its own checking stage, which the calls below follow.
  ASSERT_TRUE(eventually([&] { return gate->arrived.load() == 1; }));
  EXPECT_EQ(launcher().snapshot().status, "Repairing: measuring every file");
  desktopProgress progress(launcher());
  progress.Stage(core::Stage::Downloading);
  EXPECT_EQ(launcher().snapshot().status, "Repairing: replacing damaged files");
  progress.File(1, 1, core::File{"data/a.pak", 512, ""});
  EXPECT_EQ(launcher().snapshot().detail, "Repairing 1 of 1  \u2022  data/a.pak");
  gate->open();
  waitForUpdate();
  // The next plain update is no repair.
  gate->shut();
  launcher().startUpdate();
  s = launcher().snapshot();
  EXPECT_EQ(s.detail, "Contacting the Brimwal realm\u2026");
  ASSERT_TRUE(eventually([&] { return gate->arrived.load() == 2; }));
  EXPECT_EQ(launcher().snapshot().status, "Checking the realm files");
  progress.Stage(core::Stage::Downloading);
  EXPECT_EQ(launcher().snapshot().status, "Forging your update");
  progress.File(1, 1, core::File{"data/a.pak", 512, ""});
  EXPECT_EQ(launcher().snapshot().detail, "Updating 1 of 1  \u2022  data/a.pak");
  gate->open();
  waitForUpdate();
}

// A changed file of which the folder holds most: while it downloads the line keeps the saving,
// and the ready line says what came over the network, not the file's size.
TEST_F(DesktopRun, ADeltaUpdateShowsWhatItFetches) {
  std::string old(2 * 1024 * 1024, '\0');
  std::mt19937_64 random(7);
  for (char& c : old) c = static_cast<char>(random());
  realm.offer(1, {{"game.exe", "game"}, {"data/big.pak", old}});
  realm.mark();
  ASSERT_TRUE(updated().ready);

  std::string next = old;
  for (std::size_t i = 512 * 1024; i < 640 * 1024; ++i) next[i] = static_cast<char>(random());
  const test::DeltaObjects d = test::deltaObjectsOf(next);
  d.serve(realm.server);
  realm.offer(2, {{"game.exe", "game"}, {"data/big.pak", next}}, [&](json& r) {
    r["files"][1]["chunks"] = {{"sha256", d.indexSha}, {"size", d.indexDoc.size()}};
  });
  const std::size_t seen = realm.server.requests().size();
  const desktopSnapshot s = updated();
  ASSERT_TRUE(s.ready) << s.detail;
  std::int64_t fetched = 0;
  const std::vector<test::SeenRequest> asked = realm.server.requests();
  for (std::size_t i = seen; i < asked.size(); ++i) {
    const std::string& path = asked[i].Path;
    if (path.starts_with("/chunks/")) fetched += static_cast<std::int64_t>(d.stored.at(path.substr(8)).size());
  }
  ASSERT_GT(fetched, 0);
  ASSERT_LT(fetched, static_cast<std::int64_t>(next.size()) / 4);
  EXPECT_EQ(s.detail, "Updated 1 file(s)  \u2022  " + core::humanBytes(fetched) +
                          " downloaded  \u2022  game folder: " + realm.root.str());
}

TEST_F(DesktopRun, AnUpdateErrorShowsItsUserTextOnOneLine) {
  realm.offer(1, kTwoFiles);  // the folder is not marked as the game's
  const desktopSnapshot s = updated();
  EXPECT_TRUE(s.failed);
  EXPECT_FALSE(s.ready || s.busy || s.marquee);
  EXPECT_EQ(s.status, "The update could not be completed");
  EXPECT_EQ(s.detail,
            "This folder was not prepared as the game's folder, so nothing was changed in it. Start the launcher "
            "again; it installs the game into a folder of its own.");
  const desktopFrame f = frameFor(0, s);
  EXPECT_EQ(f.PrimaryText, "TRY AGAIN");
  EXPECT_TRUE(f.PrimaryEnabled);
  EXPECT_EQ(f.StatusColour, kFailedRed);
}

// The release source waits for the test, so these taps certainly fall into a running update.
TEST_F(DesktopRun, TapsDuringAnUpdateDoNothingAndTryAgainStartsExactlyOne) {
  realm.mark();
  test::ScriptedSource scripted;  // its release fails: every update ends Failed
  core::EngineOptions options;
  options.Env = &realm.env;
  auto gated = std::make_unique<GatedSource>(scripted);
  GatedSource* gate = gated.get();
  options.Source = std::move(gated);
  auto made = core::Engine::NewEngine(test::trustWith({realm.releaseKey}), realm.config(), std::move(options));
  ASSERT_TRUE(made) << made.error().text();
  engine = std::move(*made);

  launcher().startUpdate();
  launcher().onPrimary();
  launcher().startUpdate();
  launcher().onPrimary();
  {
    const desktopSnapshot s = launcher().snapshot();
    EXPECT_TRUE(s.busy && s.marquee);
    EXPECT_EQ(s.percent, 0);
    const desktopFrame f = frameFor(0, s);
    EXPECT_EQ(f.Status, "CHECKING THE REALM FILES");
    EXPECT_EQ(f.Detail, "Contacting the Brimwal realm\u2026");
    EXPECT_EQ(f.PrimaryText, "UPDATING");
    EXPECT_FALSE(f.PrimaryEnabled);
  }
  gate->open();
  waitForUpdate();
  EXPECT_EQ(scripted.releaseCalls.load(), 1) << "one update for four taps";
  EXPECT_TRUE(launcher().snapshot().failed);

  gate->shut();
  launcher().onPrimary();  // TRY AGAIN
  launcher().onPrimary();  // during the retry
  EXPECT_TRUE(launcher().snapshot().busy);
  gate->open();
  waitForUpdate();
  EXPECT_EQ(scripted.releaseCalls.load(), 2);
  const desktopSnapshot s = launcher().snapshot();
  EXPECT_TRUE(s.failed);
  EXPECT_EQ(s.detail, "The update stopped on an error; press TRY AGAIN  \u2022  Error: no release scripted");
}

TEST_F(DesktopRun, ReleaseNotesReplaceOnlyThePlaceholderCard) {
  realm.offer(1, kTwoFiles, [](json& r) {
    r["notes"] = "Frost giants walk again.";
    // Longer than the footer allows: it is cut to its first 16 characters and put in capitals,
    // 1.2.3-RELEASE-CA.
    r["version"] = "1.2.3-release-candidate-7";
  });
  realm.mark();
  serveContent(content(json::array({{{"label", "Event"}, {"title", "Winter"}, {"body", "Snow."}}})));

  // Notes first: they take the card; content arriving later replaces them.
  desktopSnapshot s = updated();
  EXPECT_EQ(s.newsLabel, "RELEASE NOTES");
  EXPECT_EQ(s.newsTitle, "CLIENT UPDATE");
  EXPECT_EQ(s.newsBody, "Frost giants walk again.");
  EXPECT_EQ(s.newsFooter, "CLIENT BUILD  1.2.3-RELEASE-CA");
  // Runs on the test thread and returns when done, so no waiting is needed before the snapshot.
  launcher().loadContent();
  s = launcher().snapshot();
  EXPECT_EQ(s.newsLabel, "Event");
  EXPECT_EQ(s.newsTitle, "Winter");
  EXPECT_EQ(s.newsBody, "Snow.");
  EXPECT_EQ(s.newsFooter, "LATEST REALM NEWS");

  // Content first: a later update's notes leave the news.
  s = updated();
  EXPECT_TRUE(s.ready);
  EXPECT_EQ(s.newsLabel, "Event");
  EXPECT_EQ(s.newsBody, "Snow.");
}

TEST_F(DesktopRun, BlankNotesLeaveThePlaceholder) {
  // U+3000 is the ideographic space, which a check for ASCII blanks alone would take for text.
  realm.offer(1, kTwoFiles, [](json& r) { r["notes"] = " \n\u3000 "; });
  realm.mark();
  EXPECT_EQ(updated().newsLabel, "REALM STATUS");
}

TEST_F(DesktopRun, ContentWithoutNewsChangesOnlyTheLinks) {
  serveContent(content(json::array()));
  const desktopSnapshot before = launcher().snapshot();
  launcher().loadContent();
  // The snapshot does not contain the links, so it stays equal although they have changed; the
  // buttons below show the change.
  EXPECT_EQ(launcher().snapshot(), before);
  launcher().openLink("Website");
  launcher().openLink("Community");
  launcher().openLink("Rankings");
  EXPECT_EQ(ui.opened,
            (std::vector<std::string>{"https://content.brimwal.example/", "https://content.brimwal.example/community",
                                      "https://content.brimwal.example/rankings"}));
  EXPECT_TRUE(ui.heroes.empty());
}

TEST_F(DesktopRun, ANewsLabelOfSpacesShowsRealmNewsAndTheHeroGoesToTheWindow) {
  // The bytes begin like a PNG file but hold no picture. That is enough, because the recording ui
  // keeps them without decoding.
  const std::string hero = "\x89PNG\r\n\x1a\n-a tiny hero-";
  // Two items, of which only the first belongs on the card. Its label is not empty but blank,
  // which has to count as missing.
  json doc = content(json::array({{{"label", "   "}, {"title", "First"}, {"body", "One."}},
                                  {{"label", "Second"}, {"title", "Second"}, {"body", "Two."}}}));
  // Size and hash are computed from the very bytes served below, so the asset matches its
  // description.
  doc["hero"] = {{"path", "img/hero.png"}, {"size", hero.size()}, {"sha256", hashOf(hero)}};
  serveContent(doc);
  realm.server.serve("/files/launcher-pc/img/hero.png", test::ok(hero));
  ui.heroDecodes = false;  // a picture that does not decode changes nothing
  launcher().loadContent();
  const desktopSnapshot s = launcher().snapshot();
  EXPECT_EQ(s.newsLabel, "REALM NEWS");
  EXPECT_EQ(s.newsTitle, "First");
  EXPECT_EQ(s.newsBody, "One.");
  EXPECT_EQ(s.newsFooter, "LATEST REALM NEWS");
  // No update has run, and loading content must not write to the status line.
  EXPECT_EQ(s.status, "");
  EXPECT_EQ(ui.heroes, std::vector<std::string>{hero});
}

TEST_F(DesktopRun, ContentThatCannotBeLoadedChangesNothing) {
  realm.server.serve(kContentPath, test::status(500));
  const desktopSnapshot before = launcher().snapshot();
  launcher().loadContent();
  EXPECT_EQ(launcher().snapshot(), before);
  // With no content delivered, the button still opens the link from the configuration.
  launcher().openLink("Community");
  EXPECT_EQ(ui.opened, std::vector<std::string>{"https://community.brimwal.example/invite"});
}

TEST_F(DesktopRun, LinkButtons) {
  struct Case {
    const char* name;
    std::string link;
    bool opens;
    std::string detail;  // empty: opened, the detail line stays
  };
  const Case cases[] = {
      {"Website", "https://brimwal.example/", true, ""},
      {"Rankings", "HTTPS://brimwal.example/rankings?season=3", true, ""},
      {"Community", "", true, "Community link is not available right now."},
      {"Community", "https://community.brimwal.example/", false, "Could not open the community link."},
      {"Rankings", "http://brimwal.example/rankings", true, "Rankings link is not configured correctly."},
      {"Website", "https://", true, "Website link is not configured correctly."},
      {"Website", "https:", true, "Website link is not configured correctly."},
      {"Website", "brimwal.example", true, "Website link is not configured correctly."},
      {"Website", "ftp://brimwal.example/", true, "Website link is not configured correctly."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.link);
    launcher().change([&](desktopState& s) {
      // All three links get the same value, so a row proves the check and the wording, not which
      // link a button uses; the content test with three different links covers that.
      s.websiteURL = s.community = s.rankings = c.link;
      s.status = "The realm is ready";
      s.detail = "before";
      s.ready = true;
      s.percent = 100;
    });
    ui.opened.clear();
    ui.opens = c.opens;
    const desktopSnapshot before = launcher().snapshot();
    launcher().openLink(c.name);
    // Comparing the whole snapshot shows that a bad link disturbs neither the status nor ready, so
    // the player can still launch.
    desktopSnapshot expected = before;
    if (!c.detail.empty()) expected.detail = c.detail;
    EXPECT_EQ(launcher().snapshot(), expected) << "only the detail line changes";
    // A link reaches the ui when it passes the check, even if opening it then fails. The fourth
    // row has a message and opens set to false, so it was tried; the third has a message with
    // opens true, so it was refused before the ui was called.
    const bool tried = c.detail.empty() || !c.opens;
    EXPECT_EQ(ui.opened, tried ? std::vector<std::string>{c.link} : std::vector<std::string>{});
  }
}

// A link's message covers the detail line only for a while; then the line comes back, unless
// something else took the line meanwhile.
TEST_F(DesktopRender, ALinkMessageGivesTheDetailLineBackAfterAFewSeconds) {
  const std::string folder = "Your realm client is already up to date.  \u2022  game folder: /games/brimwal";
  launcher().change([&](desktopState& s) {
    s.ready = true;
    s.status = "The realm is ready";
    setDetail(s, folder);
  });
  ui.opens = false;
  tick();
  const auto detailAt = [&](std::int64_t ms) {
    nowMs = ms;
    const std::vector<desktopFrame> frames = tick();
    return frames.empty() ? std::string("(no render)") : frames.back().Detail;
  };

  nowMs = 10000;
  launcher().openLink("Website");
  EXPECT_EQ(detailAt(10000), "Could not open the website link.");
  EXPECT_EQ(detailAt(13999), "(no render)") << "still the message, unchanged";
  // A second tap keeps the message up from its own time and still covers the folder line.
  nowMs = 14000;
  launcher().openLink("Community");
  EXPECT_EQ(detailAt(14000), "Could not open the community link.");
  EXPECT_EQ(detailAt(17999), "(no render)");
  EXPECT_EQ(detailAt(18000), folder);
  EXPECT_EQ(detailAt(30000), "(no render)");

  // A progress line that came after the message stays when the message's time is up.
  launcher().openLink("Rankings");
  EXPECT_EQ(detailAt(30000), "Could not open the rankings link.");
  desktopProgress(launcher()).Message("Checking your files  \u2022  0 of 3");
  EXPECT_EQ(detailAt(30001), "Checking your files  \u2022  0 of 3");
  EXPECT_EQ(detailAt(40000), "(no render)");
  EXPECT_EQ(launcher().snapshot().detail, "Checking your files  \u2022  0 of 3");
}

TEST_F(DesktopRun, ContentWithAnEmptyCommunityLinkDisablesTheConfiguredOne) {
  json doc = content(json::array());
  // Content that leaves the link out replaces the configured one with nothing; it does not fall
  // back to it. The realm can thus withdraw a link.
  doc.erase("community_url");
  serveContent(doc);
  launcher().loadContent();
  launcher().openLink("Community");
  EXPECT_EQ(launcher().snapshot().detail, "Community link is not available right now.");
  EXPECT_TRUE(ui.opened.empty());
}

// Ready to launch while another process holds the game folder's lock, as a second launcher
// that is updating or starting the game in the same folder does.
class DesktopHeldFolder : public DesktopRun {
 protected:
  void SetUp() override {
    realm.offer(1, kTwoFiles, [](json& r) { r["files"][0]["executable"] = true; });
    realm.mark();
    // The install has to finish before the holder starts, because the holder keeps the folder's
    // lock until the file named by until appears.
    ASSERT_TRUE(updated().ready);
    holder = std::make_unique<test::BackgroundProgram>(
        VY_LOCK_TOOL_EXE, std::vector<std::string>{"hold", realm.root / ".vylauncher/lock", until},
        scratch / "holder.out", scratch / "holder.err");
    // The holder prints this once it has the lock. Tapping earlier could let the launch take the
    // lock first, and nothing would be left to wait for.
    ASSERT_TRUE(holder->awaitOut("held\n")) << holder->err();
  }
  // Creating the file lets the holder go even when an assertion ended the test early; writing it a
  // second time does no harm.
  void TearDown() override { test::writeFile(until, ""); }
  // The tap as the GUI thread makes it: it must come back while the folder is still held.
  void tap() {
    test::returnsWithin(
        "the tap on ENTER THE REALM", [&] { launcher().onPrimary(); }, 5s);
  }
  // The busy message in the detail line is the sign that the launch has reached the lock and is
  // waiting there, not merely that the tap was taken.
  bool waiting() { return launcher().snapshot().detail == core::kFolderBusyMessage; }

  // until is built from scratch, and holder writes its output there, so scratch comes first and is
  // destroyed last.
  test::TempDir scratch;
  const std::string until = scratch / "release-the-folder";
  std::unique_ptr<test::BackgroundProgram> holder;
};

TEST_F(DesktopHeldFolder, TheLaunchWaitsOffTheGuiThreadAndStartsTheGameOnceTheFolderIsFree) {
  tap();
  // Without this wait the checks below could pass simply because the launch had not yet got as far
  // as the lock.
  ASSERT_TRUE(eventually([&] { return waiting(); })) << launcher().snapshot().detail;
  const desktopSnapshot s = launcher().snapshot();
  EXPECT_TRUE(s.ready && s.launching);
  EXPECT_EQ(s.status, "The realm is ready");
  const desktopFrame f = frameFor(0, s);
  EXPECT_EQ(f.PrimaryText, "ENTER THE REALM");
  EXPECT_FALSE(f.PrimaryEnabled) << "the tap was taken";
  tap();                     // a second tap while it waits starts nothing more
  // The launch occupies the worker, so the update is refused and busy stays false.
  launcher().startUpdate();  // nor does an update start beside the launch
  EXPECT_FALSE(launcher().snapshot().busy);
  EXPECT_TRUE(realm.env.started().empty());
  EXPECT_FALSE(launcher().cancellation().stop_requested());

  test::writeFile(until, "");
  ASSERT_TRUE(eventually([&] { return !realm.env.started().empty(); })) << launcher().snapshot().detail;
  waitForLaunch();
  // Two taps, one process: the second tap was dropped and not kept for later.
  EXPECT_EQ(realm.env.started().size(), 1u);
  EXPECT_TRUE(launcher().cancellation().stop_requested());
  ui.runPosted();
  EXPECT_EQ(ui.quits, 1);
  EXPECT_EQ(holder->wait().status, 0);
}

TEST_F(DesktopHeldFolder, ClosingTheWindowEndsTheWaitingLaunch) {
  tap();
  ASSERT_TRUE(eventually([&] { return waiting(); }));
  // The launch waits for the lock and not for the network, so it has to notice the stop request
  // itself. True means that it did so within the grace, while the holder still had the folder.
  EXPECT_TRUE(launcher().shutdown()) << "the launch was still waiting after the grace";
  EXPECT_TRUE(realm.env.started().empty());
  ui.runPosted();
  // A quit is posted only after a successful start; here the window is already closing.
  EXPECT_EQ(ui.quits, 0);
  EXPECT_FALSE(launcher().snapshot().failed) << "a closed window has nothing to report";
}

// The running launcher is listed by the release with other bytes, so the update replaces it
// and then restarts it.
class DesktopSelfUpdate : public DesktopRun {
 protected:
  void SetUp() override {
    realm.mark();
    // Resolved first, because a temporary folder may lie behind a symbolic link and the test
    // compares this path as text with the program that is started.
    launcherPath = (fs::canonical(realm.root.path()) / "BrimwalLauncher").string();
    test::writeFile(launcherPath, "launcher v2");
    // Makes the environment report this file as the running program, which is how the engine can
    // tell that the release replaces the launcher itself.
    realm.env.setExecutable(launcherPath);
    // Index 1 in the edit below is the launcher, which needs the executable flag to be started
    // again. Its content, v3 against the v2 on disk, is what makes the update replace it.
    realm.offer(3, {{"game.exe", "game"}, {"BrimwalLauncher", "launcher v3"}},
                [](json& r) { r["files"][1]["executable"] = true; });
  }
  std::string launcherPath;
};

TEST_F(DesktopSelfUpdate, ARestartEndsTheProcess) {
  launcher().startUpdate();
  // Waits for the exit and not for the end of busy: the real hook would never return, so nothing
  // after it can be relied on.
  ASSERT_TRUE(eventually([&] { return exits.load() == 1; }));
  EXPECT_EQ(test::readFile(launcherPath), "launcher v3");
  const std::vector<core::ProcessSpec> started = realm.env.started();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].Program, launcherPath);
  EXPECT_TRUE(started[0].Args.empty());
  // Neither result is shown, since the process is about to end and the restarted launcher takes
  // over.
  EXPECT_FALSE(launcher().snapshot().failed);
  EXPECT_FALSE(launcher().snapshot().ready);
}

TEST_F(DesktopSelfUpdate, ARestartThatFailsAsksThePlayerToStartTheLauncherAgain) {
  realm.env.setReportedExecutable("");  // the system reported no path: the restart fails
  const desktopSnapshot s = updated();
  EXPECT_EQ(exits.load(), 0);
  // The replacement itself succeeded. Only the restart failed, which is why the message asks for a
  // new start and not for another update.
  EXPECT_EQ(test::readFile(launcherPath), "launcher v3");
  EXPECT_TRUE(s.failed);
  EXPECT_FALSE(s.ready || s.busy || s.marquee);
  EXPECT_EQ(s.status, "The update could not be completed");
  EXPECT_EQ(s.detail,
            "The launcher was updated but could not restart itself; start the launcher again: cannot find "
            "executable path");
  EXPECT_TRUE(realm.env.started().empty());
}

// The installer's temporary files in folder; none when there is no folder.
std::vector<std::string> temporariesIn(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms keep this from throwing. It is polled before the update has made the
  // folder, and entries can vanish during the listing; an error simply ends it.
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(".vydl-")) names.push_back(it->path().filename().string());
  }
  return names;
}

// The window's run minus the window, in a process of its own that this test binary is started
// as: start, close once the big file's download has begun, shut down as the window's run does.
// The realm comes from the parent in VY_DESKTOP_CLOSE_RUN: "fd|url|root|public key".
TEST(DesktopCloseRun, DISABLED_ClosesInMidDownload) {
  const char* given = std::getenv("VY_DESKTOP_CLOSE_RUN");
  // The test is disabled as well, so it is passed over in an ordinary run, and a run that includes
  // disabled tests without the variable ends here.
  if (given == nullptr) GTEST_SKIP() << "only run by ClosingDuringASlowDownloadEndsTheProcessAtOnce";
  std::vector<std::string> parts;
  for (std::string_view rest = given;;) {
    // For "7|u|r|k" this yields four parts: the last search finds no bar, substr then takes the
    // whole rest, and the loop ends. A bar inside the root's path would give a fifth part and fail
    // the count.
    const std::size_t bar = rest.find('|');
    parts.emplace_back(rest.substr(0, bar));
    if (bar == std::string_view::npos) break;
    rest.remove_prefix(bar + 1);
  }
  ASSERT_EQ(parts.size(), 4u);
  const int fd = std::stoi(parts[0]);
  // Only the public half is filled in: this process verifies what the parent has signed and signs
  // nothing itself.
  sign::KeyPair key;
  const core::Result<core::Bytes> publicKey = core::base64Decode(parts[3]);
  ASSERT_TRUE(publicKey && publicKey->size() == key.publicKey.size());
  std::copy(publicKey->begin(), publicKey->end(), key.publicKey.begin());

  Config cfg;
  cfg.Product = "BrimwalVy";
  cfg.AssetURL = parts[1];
  cfg.Channel = core::enginetest::kChannel;
  cfg.InstallRoot = parts[2];
  test::FakeEnvironment env{std::chrono::sys_days{std::chrono::year{2026} / 12 / 21}};
  core::EngineOptions options;
  options.Env = &env;
  auto made = core::Engine::NewEngine(test::trustWith({key}), engineConfig(cfg), std::move(options));
  ASSERT_TRUE(made) << made.error().text();
  RecorderUi ui;
  // Exit is left empty on purpose, so the default hook really ends this process.
  desktopHooks hooks;
  hooks.Tick = steadyTicker();
  // Never deleted: the destructor would join the threads, and this run has to end the way the real
  // one does when it does not wait.
  auto* launcher = new desktopLauncher(cfg, **made, ui, std::move(hooks));  // the exit ends it
  launcher->start();
  ASSERT_TRUE(eventually([&] { return launcher->snapshot().detail.find("big.pak") != std::string::npos; }));
  // Its temporary file is there once the download has begun.
  ASSERT_TRUE(eventually([&] { return !temporariesIn(fs::path(cfg.InstallRoot) / "data").empty(); }));
  // One byte tells the parent that the download is under way and starts its clock. It is sent just
  // before close(), so the parent's measurement covers the whole shutdown.
  ASSERT_EQ(::write(fd, "c", 1), 1);
  launcher->close();
  // The stop reaches the transfer itself, so the worker ends within the grace; giving up on
  // it would mean that the close waited for the download.
  if (!launcher->shutdown()) std::_Exit(8);
  // Ends with status 0 without returning to the test framework. The parent can therefore tell it
  // from the 8 above, from 127 for a failed exec and from the status of a failed assertion.
  launcher->exitProcess();
}

// Closing during a download that takes many seconds: the download is stopped, not waited for.
TEST_F(DesktopRun, ClosingDuringASlowDownloadEndsTheProcessAtOnce) {
  // 4 MiB in pieces of 16 KiB are 256 pieces; at 50 ms each that is 12.8 s, far beyond the 2 s
  // allowed below. Waiting for the transfer would therefore be noticed.
  const std::string big(4 << 20, 'b');
  realm.offer(1, {{"game", "g"}, {"data/big.pak", big}});
  test::Reply trickle = test::ok(big);
  trickle.PieceDelay = 50ms;  // 16 KiB each: some 13 s for the file
  realm.serveFile("data/big.pak", trickle);
  realm.mark();

  int ready[2];
  // A plain pipe has no close-on-exec flag, so the write end survives the exec and the child can
  // use it by the number passed in the variable.
  ASSERT_EQ(::pipe(ready), 0);
  // Everything the child needs is made before the fork: between fork and exec only exec runs.
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) envText.emplace_back(*e);
  envText.push_back(fmt::format("VY_DESKTOP_CLOSE_RUN={}|{}|{}|{}", ready[1], realm.server.url(), realm.root.str(),
                                realm.releaseKey.publicBase64()));
  std::vector<char*> envp;
  // Pointers are taken only when envText is complete, since a later push_back could move the
  // strings and leave them dangling.
  for (std::string& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  // The child is this same binary, run with a filter that selects the one disabled test.
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=DesktopCloseRun.DISABLED_ClosesInMidDownload";
  std::string disabled = "--gtest_also_run_disabled_tests";
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the byte arrives or the pipe closes. The parent has closed its own write end, so
  // a child that dies early gives 0 here instead of a read that never returns.
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  // Taken when the byte arrives, so the child's start and the beginning of the download are not
  // counted.
  const auto closed = std::chrono::steady_clock::now();
  int status = 0;
  // Polls without blocking, because a hung child would hang the test too. The 20 s only bound the
  // wait; the real limit is checked on took.
  const bool ended = eventually([&] { return ::waitpid(child, &status, WNOHANG) == child; }, 20s);
  // Killed and reaped before the assertion below can return, so that a failed test leaves no
  // process behind.
  if (!ended) ::kill(child, SIGKILL), ::waitpid(child, &status, 0);
  ASSERT_TRUE(ended) << "the closed run did not end";
  ASSERT_EQ(got, 1) << "the run never saw the download start; its status: " << status;
  const auto took = std::chrono::steady_clock::now() - closed;
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // Zero also rules out the 8 that the child returns when its shutdown() gave up on the worker.
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_LT(took, 2s);

  // The stopped download took its temporary file with it; the next update starts afresh.
  const auto leftovers = [&] { return temporariesIn(realm.root / "data"); };
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  // Served again without the delay, so the second update takes no longer than an ordinary one.
  realm.serveFile("data/big.pak", test::ok(big));
  // A new engine in this process, as after a real restart: nothing in memory is left from the run
  // that was closed.
  auto again = realm.engine()->Update({});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_THAT(leftovers(), ::testing::IsEmpty());
  EXPECT_EQ(test::readFile(realm.root / "data/big.pak"), big);
}

TEST(DesktopTicker, TicksUntilStopIsRequested) {
  tickSource tick = steadyTicker(1ms);
  std::stop_source stop;
  EXPECT_TRUE(tick(stop.get_token()));
  EXPECT_TRUE(tick(stop.get_token()));
  // A stop during the wait ends it long before the next tick.
  tickSource slow = steadyTicker(std::chrono::hours(1));
  std::jthread stopper([&] {
    // The pause lets the wait below begin first in the usual case. Should the stop come earlier,
    // the ticker must still return false, so the result does not depend on the timing.
    std::this_thread::sleep_for(20ms);
    stop.request_stop();
  });
  EXPECT_FALSE(slow(stop.get_token()));
  // The token is already stopped, so even the ticker that worked before must refuse to tick.
  EXPECT_FALSE(tick(stop.get_token()));
}

TEST_F(DesktopRun, ShutdownWithoutTasksLeftReturnsTrue) {
  realm.offer(1, kTwoFiles);
  realm.mark();
  // The full start, with render loop, content loader and update. The manual ticker is never
  // advanced, so the render loop sleeps throughout; shutdown() can still return true because that
  // loop is not among the tasks it waits for.
  launcher().start();
  waitForUpdate();
  EXPECT_TRUE(launcher().snapshot().ready);
  EXPECT_TRUE(launcher().shutdown());
  EXPECT_TRUE(launcher().cancellation().stop_requested());
  // shutdown() only reports. Ending the process is left to the caller, who needs it only after a
  // false.
  EXPECT_EQ(exits.load(), 0);
}

}  // namespace
}  // namespace vy::app
