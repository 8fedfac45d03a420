#include <chrono>
#include <filesystem>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/kinds.h"
#include "tests/support/engine_realm.h"
#include "tests/support/eventually.h"
#include "tests/support/file_record.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using enginetest::kChannel;
using enginetest::Realm;
using enginetest::RecordingProgress;
using nlohmann::json;
using test::readFile;
using test::writeFile;
namespace fs = std::filesystem;

constexpr const char* kRunning = "launcher v2";
// Twelve bytes against the eleven of kRunning, so the two differ in size as well as in content,
// and a full download is reported as 12/12.
constexpr const char* kNewer = "launcher v3!";
const std::string kTooOld = ErrLauncherTooOld.text() + ": release needs launcher v3, this is v2";

// The running launcher lives in the game folder as BrimwalLauncher, as the platform reports it.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    realm.mark();
    writeFile(launcher(), kRunning);
    realm.env.setExecutable(launcher());
  }
  // Built from the canonical root, so the path stays the same when the temporary folder is itself
  // reached through a link.
  std::string launcher() const { return (fs::canonical(realm.root.path()) / "BrimwalLauncher").string(); }
  // Asks a newly made engine, so the answer does not come from the memory of the one that ran the
  // update.
  bool accepted() { return realm.engine()->state().HighestAccepted(kChannel) != 0; }

  Realm realm;
};

TEST_F(SelfUpdateTest, ALauncherWithOtherBytesIsReplacedAndTheUpdateStops) {
  // The launcher is entry 1 of the file list, and its executable flag is what the 0755 check below
  // relies on. game.exe is offered too, to show that the update stops before installing it.
  realm.offer(7, {{"game.exe", "game"}, {"BrimwalLauncher", kNewer}},
              [](json& r) { r["files"][1]["executable"] = true; });
  auto engine = realm.engine();
  RecordingProgress progress;

  Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->SelfUpdated);
  EXPECT_EQ(r->Updated, 1);
  EXPECT_EQ(r->BytesMoved, 12);
  // updateSelf returned a result before planFor ran, so there is no plan to report.
  EXPECT_FALSE(r->Plan);
  EXPECT_EQ(r->Release.Sequence, 7u);
  const std::vector<std::string> want = {"Stage checking", "Stage downloading", "Message Updating the launcher",
                                         "File 1/1 BrimwalLauncher", "Bytes 12/12"};
  EXPECT_EQ(progress.calls, want);
  EXPECT_EQ(progress.received, std::vector<std::string>{"12/12"}) << "the launcher's bytes as they came";
  EXPECT_EQ(readFile(launcher()), kNewer);
  EXPECT_EQ(test::fileMode(launcher()), 0755u);
  EXPECT_EQ(readFile(launcher() + ".old"), kRunning);
  EXPECT_EQ(realm.fileRequests(), std::vector<std::string>{"BrimwalLauncher"});
  // A self-update must not raise the watermark or save the release: game.exe is still missing, and
  // the restarted launcher has to complete this same sequence 7 itself.
  EXPECT_EQ(engine->state().HighestAccepted(kChannel), 0u);
  EXPECT_FALSE(fs::exists(realm.root / ".vylauncher/release.json"));
  EXPECT_FALSE(fs::exists(realm.root / "game.exe"));

  // The restarted launcher is the release's own, so its update runs in full.
  auto restarted = realm.engine();
  // The launcher on disk now measures as FileOK, so updateSelf returns nothing and Update goes on
  // to plan, install and accept.
  r = restarted->Update(std::stop_token{}, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->SelfUpdated);
  EXPECT_EQ(readFile(realm.root / "game.exe"), "game");
  EXPECT_EQ(restarted->state().HighestAccepted(kChannel), 7u);
}

// Cancelled while the new launcher is held back by the server (past the client's timeout and
// retries): the update ends at once as cancelled and the running launcher stays as it was.
TEST_F(SelfUpdateTest, ACancelledSelfUpdateEndsAtOnceAndKeepsTheLauncher) {
  realm.offer(7, {{"game.exe", "game"}, {"BrimwalLauncher", kNewer}},
              [](json& r) { r["files"][1]["executable"] = true; });
  test::Reply held = test::ok(kNewer);
  // Longer than the 20 seconds allowed below, so the test cannot pass by waiting for the answer.
  held.StallBeforeHeaders = std::chrono::seconds(60);
  realm.serveFile("BrimwalLauncher", held);
  auto engine = realm.engine();
  std::stop_source stop;
  bool asked = false;
  // Stops only once the request has reached the server, so the cancellation meets a download in
  // flight and not the check before it. The request is made inside Update, which blocks this
  // thread, hence the second one.
  std::jthread closer([&] {
    asked = test::eventually([&] { return !realm.fileRequests().empty(); });
    stop.request_stop();
  });

  Result<EngineResult> r = test::returnsWithin(
      "a cancelled self-update", [&] { return engine->Update(stop.get_token(), nullptr); }, std::chrono::seconds(20));
  // Joined before asked is read, since the other thread writes it without a lock.
  closer.join();
  EXPECT_TRUE(asked);
  ASSERT_FALSE(r);
  // updateSelf looks at the stop token before it wraps an installation error, so the caller sees
  // plain ErrCancelled without the "updating the launcher" prefix.
  EXPECT_TRUE(is(r.error(), ErrCancelled)) << r.error().text();
  EXPECT_EQ(readFile(launcher()), kRunning);
  EXPECT_FALSE(fs::exists(launcher() + ".old"));
  EXPECT_EQ(realm.fileRequests(), std::vector<std::string>{"BrimwalLauncher"}) << "a stopped download is not retried";
}

// A release this launcher is too old for can still replace it; without that, it is refused.
TEST_F(SelfUpdateTest, TooOldForTheReleaseReplacesItselfOrIsRefused) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    bool selfUpdated;
  };
  const Case cases[] = {
      {"another launcher in the release", {{"game.exe", "game"}, {"BrimwalLauncher", kNewer}}, true},
      {"this very launcher in the release", {{"game.exe", "game"}, {"BrimwalLauncher", kRunning}}, false},
      {"no launcher in the release", {{"game.exe", "game"}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first case replaces the launcher, so each case puts the old bytes back. Sequence 8 can
    // be offered three times because none of the cases accepts it.
    writeFile(launcher(), kRunning);
    realm.offer(8, c.files, [](json& r) { r["min_launcher"] = 3; });
    auto engine = realm.engine();
    // The request log grows across the cases, so a refusal is checked against the count at this
    // point and not against zero.
    const std::size_t asked = realm.fileRequests().size();

    Result<EngineResult> r = engine->Update(std::stop_token{}, nullptr);
    if (c.selfUpdated) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE(r->SelfUpdated);
      EXPECT_EQ(readFile(launcher()), kNewer);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(is(r.error(), ErrLauncherTooOld));
      // With matching bytes or no launcher entry, updateSelf returns nothing and Update then
      // reports the error it had kept from Fetch.
      EXPECT_EQ(r.error().text(), kTooOld);
      EXPECT_EQ(realm.fileRequests().size(), asked);
      EXPECT_EQ(readFile(launcher()), kRunning);
    }
    EXPECT_FALSE(accepted());
    EXPECT_FALSE(fs::exists(realm.root / ".vylauncher/release.json"));
  }
}

// The running launcher is recognised however its path is spelled on the way.
TEST(SelfUpdateRecognition, OtherLetterCaseAndAFolderLinkStillCount) {
  struct Case {
    const char* name;
    bool reportedInCapitals;  // the platform reports the path in other letter case
    bool rootThroughLink;     // the engine reaches the game folder through a symbolic link
  };
  const Case cases[] = {
      {"reported in other letter case", true, false},
      {"the game folder through a link", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm;
    test::TempDir links;
    const std::string real = fs::canonical(realm.root.path()).string();
    writeFile(real + "/BrimwalLauncher", kRunning);
    realm.env.setExecutable(real + (c.reportedInCapitals ? "/BRIMWALLAUNCHER" : "/BrimwalLauncher"));
    Config cfg = realm.config();
    if (c.rootThroughLink) {
      cfg.InstallRoot = links / "game";
      fs::create_symlink(real, cfg.InstallRoot);
    }
    ASSERT_TRUE(MarkInstall(cfg.InstallRoot, cfg.Product, kChannel));
    realm.offer(2, {{"game.exe", "game"}, {"BrimwalLauncher", kNewer}});
    EngineOptions options;
    options.Env = &realm.env;
    // Built by hand because cfg may name the link as its InstallRoot, while the environment
    // reports the real path. The two spellings must still lead to the same file.
    auto engine = Engine::NewEngine(test::trustWith({realm.releaseKey}), cfg, std::move(options));
    ASSERT_TRUE(engine) << engine.error().text();

    Result<EngineResult> r = (*engine)->Update(std::stop_token{}, nullptr);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->SelfUpdated);
    EXPECT_EQ(readFile(real + "/BrimwalLauncher"), kNewer);
    EXPECT_EQ(readFile(real + "/BrimwalLauncher.old"), kRunning);
  }
}

// The update's walk of the folder tells which release paths are links: one of another name
// that leads to the running launcher still names it, and the self-update takes that path.
TEST(SelfUpdateRecognition, AReleasePathLinkedToTheLauncherStillCounts) {
  Realm realm;
  const std::string real = fs::canonical(realm.root.path()).string();
  writeFile(real + "/BrimwalLauncher", kRunning);
  fs::create_directories(real + "/bin");
  fs::create_symlink(real + "/BrimwalLauncher", real + "/bin/run");
  realm.env.setExecutable(real + "/BrimwalLauncher");
  Config cfg = realm.config();
  ASSERT_TRUE(MarkInstall(cfg.InstallRoot, cfg.Product, kChannel));
  realm.offer(2, {{"game.exe", "game"}, {"bin/run", kNewer}});
  EngineOptions options;
  options.Env = &realm.env;
  auto engine = Engine::NewEngine(test::trustWith({realm.releaseKey}), cfg, std::move(options));
  ASSERT_TRUE(engine) << engine.error().text();

  Result<EngineResult> r = (*engine)->Update(std::stop_token{}, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->SelfUpdated);
  EXPECT_EQ(r->Updated, 1);
  EXPECT_FALSE(fs::exists(real + "/game.exe")) << "the update stops after replacing the launcher";
}

// The first entry that names the running launcher decides, even when a later one also
// resolves to it.
TEST_F(SelfUpdateTest, TheFirstEntryOfTheRunningLauncherDecides) {
  // Entries 1 and 2 both resolve to the running launcher. Entry 1 has its exact bytes and entry 2
  // has others, so a search that went on to the later entry would start a download and show up in
  // the calls and requests below.
  fs::create_directories(realm.root / "bin");
  fs::create_symlink(launcher(), realm.root / "bin/launcher");
  Release release;
  release.Channel = kChannel;
  release.Files = {test::fileRecord("game.exe", "game"), test::fileRecord("BrimwalLauncher", kRunning),
                   test::fileRecord("bin/launcher", kNewer)};
  auto engine = realm.engine();
  RecordingProgress progress;
  // Called without Update around it, so even "Stage checking" is absent and the recorded calls
  // must be empty.
  Result<std::optional<EngineResult>> r = engine->updateSelf(release, progress);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(*r);
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_TRUE(realm.server.requests().empty());
}

// A self-update killed while it wrote the new launcher leaves its temporary file beside the
// running one. The release changes no other file in that folder, so only the next
// self-update can clear it.
TEST_F(SelfUpdateTest, TheNextSelfUpdateClearsATemporaryFileAKilledOneLeft) {
  // The name follows the installer's pattern, ".vydl-" and six characters. updateSelf clears such
  // files for the launcher's own entry just before it downloads.
  const std::string leftover = (fs::path(launcher()).parent_path() / ".vydl-Ab3xZ9").string();
  writeFile(leftover, "half a launcher");
  realm.offer(7, {{"game.exe", "game"}, {"BrimwalLauncher", kNewer}});
  Result<EngineResult> r = realm.engine()->Update(std::stop_token{}, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->SelfUpdated);
  EXPECT_EQ(readFile(launcher()), kNewer);
  EXPECT_FALSE(fs::exists(leftover));
}

TEST_F(SelfUpdateTest, AFailedReplacementKeepsTheRunningLauncher) {
  realm.offer(3, {{"BrimwalLauncher", kNewer}});
  realm.serveFile("BrimwalLauncher", test::status(503));
  auto engine = realm.engine();
  Result<EngineResult> r = engine->Update(std::stop_token{}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "updating the launcher: download BrimwalLauncher: HTTP 503");
  // Three attempts with pauses of one and two seconds between them; the last error is returned
  // with the prefix that updateSelf adds.
  EXPECT_EQ(realm.fileRequests().size(), 3u);
  EXPECT_EQ(realm.env.pauses(),
            (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2)}));
  EXPECT_EQ(readFile(launcher()), kRunning);
  // The running file is moved to .old only when a complete new one is ready, so a failed download
  // leaves no such copy.
  EXPECT_FALSE(fs::exists(launcher() + ".old"));
  EXPECT_EQ(engine->state().HighestAccepted(kChannel), 0u);
}

}  // namespace
}  // namespace vy::core
