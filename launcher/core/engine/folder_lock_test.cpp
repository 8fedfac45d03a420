/*
 * Tests lockGameFolder alone, then the way Update and Launch use it. A second holder inside the
 * test process plays the other launcher. The busy message is the signal the tests build on: it is
 * reported on the waiting thread after the first failed try and before the first pause, so a hook
 * on it can free the lock or request a stop at a known point. Calls that could wait without limit
 * run inside returnsWithin, so that they cannot hang the test run unnoticed.
 */
#include "launcher/core/engine/folder_lock.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/state.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/engine_realm.h"
#include "tests/support/game_report.h"
#include "tests/support/release_fixture.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using enginetest::kChannel;
using enginetest::Realm;
using enginetest::RecordingProgress;

// Records messages and runs a hook after each, on the reporting thread.
struct MessageProgress final : Progress {
  // Guards messages during a call; the tests read the list without it once the call has returned.
  std::mutex mu;
  std::vector<std::string> messages;
  std::function<void()> onMessage;

  void Bytes(std::int64_t, std::int64_t) override {}
  // The methods File, Plan and Stage hide the types of the same names inside this struct, so the
  // parameter types have to be written out in full.
  void File(int, int, const ::vy::core::File&) override {}
  void Plan(const ::vy::core::Plan&) override {}
  void Stage(::vy::core::Stage) override {}
  void Message(std::string_view text) override {
    {
      std::lock_guard l(mu);
      // Copied, because the view need not outlive the call.
      messages.emplace_back(text);
    }
    // Runs with the mutex released, so a hook may take time or lock mu itself without blocking on
    // its own thread.
    if (onMessage) onMessage();
  }
};

std::string lockPathOf(const Realm& realm) { return realm.root / ".vylauncher/lock"; }

// Another launcher's hold on the folder.
heldLock holdFolder(const Realm& realm) {
  auto held = tryLockFile(lockPathOf(realm));
  // ASSERT macros work only in functions that return void, so a helper with a result throws
  // instead, and GoogleTest reports the exception as a failure.
  if (!held || !*held) throw std::runtime_error("the test could not take the folder lock");
  return std::move(**held);
}

// Whether anyone holds the folder's lock at this moment.
bool folderHeld(const Realm& realm) {
  // An empty result means that someone else has the lock. A free lock is taken here and let go on
  // return, so this must not run while another thread is trying for it: that thread could find the
  // folder busy because of the probe.
  auto probe = tryLockFile(lockPathOf(realm));
  if (!probe) throw std::runtime_error(probe.error().text());
  return !probe->has_value();
}

// The options point at the realm's environment, so the realm must outlive the engine. The lock is
// waited for in real time whatever that environment says, so a limit of 200 ms costs the test 200
// ms.
std::unique_ptr<Engine> engineWithWait(Realm& realm, std::optional<std::chrono::milliseconds> wait) {
  Config cfg = realm.config();
  cfg.LockWait = wait;
  EngineOptions options;
  options.Env = &realm.env;
  auto e = Engine::NewEngine(test::trustWith({realm.releaseKey}, {}), cfg, std::move(options));
  if (!e) throw std::runtime_error(e.error().text());
  return std::move(*e);
}

TEST(LockGameFolder, AFreeFolderIsTakenAtOnceWithoutAMessage) {
  Realm realm;
  realm.mark();
  MessageProgress p;
  // A limit of zero is enough, since the first try comes before any waiting.
  auto held = lockGameFolder(realm.root.str(), std::chrono::milliseconds(0), {}, p);
  ASSERT_TRUE(held) << held.error().text();
  EXPECT_TRUE(p.messages.empty());
  EXPECT_EQ(test::fileMode(lockPathOf(realm)), 0600u);
  EXPECT_TRUE(folderHeld(realm));
  *held = heldLock();
  // Assigning an empty heldLock let go of the lock.
  EXPECT_FALSE(folderHeld(realm));
  // If the file were deleted, one launcher could hold the old file while another created and
  // locked a new one, and both would have "the" lock.
  EXPECT_TRUE(fs::is_regular_file(lockPathOf(realm))) << "the lock file is never removed";
}

TEST(LockGameFolder, AHeldFolderIsWaitedForWithOneMessage) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> wait;
    bool releaseOnMessage;  // the other launcher finishes once this one says it waits
    bool stopOnMessage;     // the window is closed while it waits
    const Error* wantKind;  // nullptr: the lock is taken
    std::string wantText;
  } cases[] = {
      {"released while waiting without limit", std::nullopt, true, false, nullptr, ""},
      {"released within the limit", std::chrono::milliseconds(30000), true, false, nullptr, ""},
      {"held past the limit", std::chrono::milliseconds(250), false, false, &ErrFolderBusy,
       "another launcher is using this game folder: gave up after waiting 250 ms"},
      {"stopped while waiting without limit", std::nullopt, false, true, &ErrCancelled, "the update was cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm;
    realm.mark();
    heldLock other = holdFolder(realm);
    std::stop_source stop;
    // Declared after other and so destroyed, which joins it, before other: its thread writes to
    // that lock.
    std::jthread releaser;
    MessageProgress p;
    p.onMessage = [&] {
      if (c.stopOnMessage) stop.request_stop();
      if (c.releaseOnMessage) {
        // Needs a thread of its own, because a sleep in the hook would hold up the waiting call
        // itself.
        releaser = std::jthread([&] {
          // Longer than the 100 ms between tries: the try near 100 ms still fails and the one near
          // 200 ms succeeds, so the loop goes round more than once.
          std::this_thread::sleep_for(std::chrono::milliseconds(150));
          other = heldLock();
        });
      }
    };
    const auto start = std::chrono::steady_clock::now();
    auto held =
        test::returnsWithin(c.name, [&] { return lockGameFolder(realm.root.str(), c.wait, stop.get_token(), p); });
    const auto waited = std::chrono::steady_clock::now() - start;
    // Joins the releasing thread before anything is checked.
    releaser = {};
    EXPECT_EQ(p.messages, std::vector<std::string>{std::string(kFolderBusyMessage)});
    if (c.wantKind == nullptr) {
      ASSERT_TRUE(held) << held.error().text();
      EXPECT_TRUE(held->held());
      continue;
    }
    ASSERT_FALSE(held);
    EXPECT_TRUE(is(held.error(), *c.wantKind));
    // 250 is not a whole number of seconds, so the text keeps milliseconds; a limit of 30000 would
    // read "30 s".
    EXPECT_EQ(held.error().text(), c.wantText);
    if (c.wait) {
      // Giving up early would be wrong. For 250 ms the naps are about 100, 100 and 50, with one
      // last try after the third.
      EXPECT_GE(waited, *c.wait);
    }
  }
}

TEST(LockGameFolder, AFolderWithoutItsLauncherFolderIsNoInstall) {
  test::TempDir root;
  MessageProgress p;
  // No limit is given, and the call still returns at once: a missing folder is an error, not a
  // lock to wait for.
  auto held = lockGameFolder(root.str(), std::nullopt, {}, p);
  ASSERT_FALSE(held);
  EXPECT_TRUE(isNotExist(held.error()));
  // The error names the folder and not the lock file, because the folder is opened first.
  EXPECT_EQ(held.error().text(), "lock the game folder: open " + (root / ".vylauncher") + ": " + std::strerror(ENOENT));
  EXPECT_FALSE(fs::exists(root / ".vylauncher"));
}

TEST(FolderLockOfUpdate, HeldFromTheFetchToTheEndAndReleasedAfter) {
  Realm realm;
  realm.mark();
  realm.offer(1, {{"game", "game bytes"}, {"data/a.bin", "aaaa"}});
  auto engine = realm.engine();
  RecordingProgress p;
  std::vector<bool> heldDuringFiles;
  // Samples the lock in the middle of the update. Two files give two samples, and both must find
  // it held.
  p.onFile = [&](int) { heldDuringFiles.push_back(folderHeld(realm)); };
  auto r = engine->Update({}, &p);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(heldDuringFiles, (std::vector<bool>{true, true}));
  EXPECT_FALSE(folderHeld(realm));
  // The lock comes before the fetch, so a busy message would be the first one; other messages are
  // allowed.
  EXPECT_TRUE(p.messages.empty() || p.messages.front() != kFolderBusyMessage);
}

TEST(FolderLockOfUpdate, GivingUpFetchesNothingAndChangesNothing) {
  Realm realm;
  realm.mark();
  realm.offer(1, {{"game", "game bytes"}});
  auto engine = engineWithWait(realm, std::chrono::milliseconds(200));
  heldLock other = holdFolder(realm);
  RecordingProgress p;
  auto r = engine->Update({}, &p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrFolderBusy));
  EXPECT_EQ(r.error().text(), "another launcher is using this game folder: gave up after waiting 200 ms");
  // The complete list of reports: the stage is told before the lock is tried, and nothing follows
  // the busy message.
  EXPECT_EQ(p.calls, (std::vector<std::string>{"Stage checking", "Message " + std::string(kFolderBusyMessage)}));
  // Not even the release was asked for, so the lock comes before the network.
  EXPECT_TRUE(realm.server.requests().empty());
  EXPECT_FALSE(fs::exists(realm.root / "game"));
  EXPECT_FALSE(fs::exists(realm.root / ".vylauncher/state.json"));
}

// A launcher that waited checks the release against what the other one accepted meanwhile,
// not against the watermark it read when it started.
TEST(FolderLockOfUpdate, AfterTheWaitTheWatermarkOnDiskDecides) {
  Realm realm;
  realm.mark();
  realm.offer(3, {{"game", "older game"}});
  auto engine = realm.engine();  // reads the state now: nothing accepted yet
  heldLock other = holdFolder(realm);
  // While this one waits, the other accepts a newer release and lets go.
  std::jthread otherLauncher;
  MessageProgress p;
  p.onMessage = [&] {
    // Later messages run this hook too, and the other launcher must act only once.
    if (otherLauncher.joinable()) return;
    otherLauncher = std::jthread([&] {
      // Goes through a state object of its own, as another process would, so the engine's copy in
      // memory stays behind. Accepting comes before letting go: the other way round, the waiting
      // launcher could take the lock and still read the old watermark.
      EXPECT_TRUE(OpenState(realm.root / ".vylauncher/state.json")->Accept(kChannel, 5));
      other = heldLock();
    });
  };
  auto r = test::returnsWithin("Update", [&] { return engine->Update({}, &p); });
  otherLauncher = {};
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrDowngrade));
  // Against the watermark of 0 read at the start, release #3 would have passed.
  EXPECT_EQ(r.error().text(), ErrDowngrade.text() + ": release #3, already accepted #5");
  EXPECT_EQ(p.messages.front(), kFolderBusyMessage);
  EXPECT_FALSE(fs::exists(realm.root / "game"));
  EXPECT_EQ(OpenState(realm.root / ".vylauncher/state.json")->HighestAccepted(kChannel), 5u);
}

// The launch keeps the folder from the checks to the start of the game, and the game keeps
// nothing of it.
TEST(FolderLockOfLaunch, HeldUntilTheGameRunsAndNotByTheGame) {
  Realm realm;
  realm.mark();
  test::TempDir out;
  const std::string game = test::readFile(VY_FAKE_GAME_EXE);
  test::writeFile(realm.root / "bin/game", game);
  // The game has to be executable, since it is really started.
  fs::permissions(realm.root / "bin/game", fs::perms(0755));
  Release release = test::releaseOf({test::fileOf("bin/game", game)});
  const std::string go = out / "go";
  // The game keeps running until the file go exists, which leaves time to look at the lock
  // meanwhile.
  release.Launch.Args = {out / "report", "--hold=" + go};
  // A real process is needed: only a real child could inherit the open lock file and keep the
  // folder locked.
  realm.env.startForReal();
  auto engine = realm.engine();
  std::vector<bool> heldAtStart;
  realm.env.onStart([&](const ProcessSpec&) { heldAtStart.push_back(folderHeld(realm)); });
  auto s = test::returnsWithin("Launch", [&] { return engine->Launch(release); });
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_EQ(heldAtStart, std::vector<bool>{true});
  // The game still runs (it waits for go), and the folder is free.
  EXPECT_FALSE(folderHeld(realm));
  // Lets the game go on; waiting for its report keeps the folder out in place until it has been
  // written.
  test::writeFile(go, "");
  EXPECT_TRUE(test::awaitGameReport(out / "report"));
}

TEST(FolderLockOfLaunch, GivingUpStartsNothing) {
  Realm realm;
  realm.mark();
  test::writeFile(realm.root / "bin/game", "game");
  // The file on disk matches the release, so the lock is what stops this launch.
  Release release = test::releaseOf({test::fileOf("bin/game", "game")});
  auto engine = engineWithWait(realm, std::chrono::milliseconds(200));
  heldLock other = holdFolder(realm);
  MessageProgress p;
  auto s = engine->Launch(release, {}, &p);
  ASSERT_FALSE(s);
  EXPECT_TRUE(is(s.error(), ErrFolderBusy));
  EXPECT_EQ(s.error().text(), "another launcher is using this game folder: gave up after waiting 200 ms");
  EXPECT_EQ(p.messages, std::vector<std::string>{std::string(kFolderBusyMessage)});
  EXPECT_TRUE(realm.env.started().empty());
  // The refusal comes before the launch leaves anything in the folder.
  EXPECT_FALSE(fs::exists(realm.root / ".vylauncher/launch-token"));
}

}  // namespace
}  // namespace vy::core
