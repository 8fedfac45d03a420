#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/human_bytes.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/platform/stat_time.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/release/state.h"
#include "launcher/core/store/hash_cache.h"
#include "launcher/core/store/paths.h"
#include "tests/support/engine_realm.h"
#include "tests/support/eventually.h"
#include "tests/support/release_fixture.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

using enginetest::kChannel;
using enginetest::Realm;
using enginetest::RecordingProgress;
using nlohmann::json;
using test::readFile;
using test::writeFile;
using Files = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

class UpdateTest : public ::testing::Test {
 protected:
  void SetUp() override { realm.mark(); }

  // Puts the files where an install of them would be.
  void lay(const Files& files) {
    for (const auto& [path, bytes] : files) writeFile(filePath(realm.root.str(), path), bytes);
  }
  // The entry of a release path in the saved hash cache, or an empty object.
  json cachedEntry(std::string_view releasePath) {
    const std::string text = readFile(realm.root / ".vylauncher/hashes.json");
    const json doc = json::parse(text);
    const std::string key = hashCache::keyOf(releasePath);
    return doc.contains(key) ? doc[key] : json::object();
  }
  std::uint64_t persistedWatermark() {
    return OpenState(realm.root / ".vylauncher/state.json")->HighestAccepted(kChannel);
  }
  bool savedCopyExists() { return fs::exists(realm.root / ".vylauncher/release.json"); }

  Realm realm;
};

std::vector<std::string> warningsOf(const RecordingProgress& p) {
  std::vector<std::string> out;
  std::copy_if(p.messages.begin(), p.messages.end(), std::back_inserter(out),
               [](const std::string& m) { return m.starts_with("warning: "); });
  return out;
}

// Nothing differs: no download stage or message, yet acceptance, the checks, every clean-up
// step and the saved copy all run.
TEST_F(UpdateTest, NothingToDownloadStillAcceptsChecksCleansAndSaves) {
  const Files files = {{"game.exe", "game"},
                       {"data/a.bin", "aaa"},
                       {"textures/a.jpg.ozd", "new texture"},
                       {"config.ini", "[video]\nwidth=1\n"}};
  lay(files);
  writeFile(realm.root / "textures/a.ozj", "old texture");
  writeFile(realm.root / "plugins/Hack.dll", "foreign");
  writeFile(realm.root / "old.bin", "dropped");
  test::saveRelease(realm.root.str(), realm.releaseKey,
                    test::releaseOf({test::fileOf("game.exe", "game"), test::fileOf("old.bin", "dropped")}, kChannel));
  realm.offer(5, files);
  auto engine = realm.engine();
  RecordingProgress progress;

  Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
  ASSERT_TRUE(r) << r.error().text();
  const std::string quarantine = realm.root / ".vylauncher/quarantine/20261221-120000";
  const std::vector<std::string> want = {
      "Stage checking",
      "Message Checking your files  \u2022  0 of 4",
      "Plan",
      "Stage verifying",
      "Message moved 1 file(s) that are not part of the game to " + quarantine + ": [plugins/Hack.dll]",
      "Message removed 1 texture file(s) the release replaced",
      "Message removed 1 file(s) the game no longer uses",
      "Message config.ini: 1 new setting(s) with their defaults",
      "Stage ready",
  };
  EXPECT_EQ(progress.calls, want);
  EXPECT_EQ(r->Updated, 0);
  EXPECT_EQ(r->BytesMoved, 0);
  EXPECT_TRUE(r->UpToDate);
  EXPECT_FALSE(r->SelfUpdated);
  ASSERT_TRUE(r->Plan);
  EXPECT_EQ(r->Plan->OK, 4);
  EXPECT_EQ(r->Release.Sequence, 5u);
  EXPECT_EQ(r->Quarantined, std::vector<std::string>{"plugins/Hack.dll"});
  EXPECT_EQ(r->QuarantineDir, quarantine);

  EXPECT_TRUE(realm.fileRequests().empty());
  EXPECT_EQ(persistedWatermark(), 5u);
  EXPECT_EQ(readFile(quarantine + "/plugins/Hack.dll"), "foreign");
  EXPECT_FALSE(fs::exists(realm.root / "textures/a.ozj"));
  EXPECT_FALSE(fs::exists(realm.root / "old.bin"));
  EXPECT_EQ(readFile(realm.root / "config.ini"), "[video]\nwidth=1\n");
  ASSERT_TRUE(engine->envelope());
  EXPECT_EQ(readFile(engine->ReleasePath()), encodeEnvelope(*engine->envelope()));
}

// The same release again: its saved copy stays the very file it was (same inode and time),
// while the checks and clean-up still run against it as the previous release.
TEST_F(UpdateTest, TheSameReleaseAgainKeepsItsSavedCopyAndStillCleansUp) {
  const Files files = {{"game.exe", "game"}, {"data/a.bin", "aaa"}, {"textures/a.jpg.ozd", "new texture"}};
  realm.offer(5, files);
  auto engine = realm.engine();
  Result<EngineResult> r = engine->Update(std::stop_token{});
  ASSERT_TRUE(r) << r.error().text();
  struct stat before {};
  ASSERT_EQ(::stat(engine->ReleasePath().c_str(), &before), 0);

  writeFile(realm.root / "textures/a.ozj", "old texture");
  writeFile(realm.root / "plugins/Hack.dll", "foreign");
  writeFile(realm.root / "notes.txt", "the player's");
  RecordingProgress progress;
  r = engine->Update(std::stop_token{}, &progress);
  ASSERT_TRUE(r) << r.error().text();
  struct stat after {};
  ASSERT_EQ(::stat(engine->ReleasePath().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(modifiedAt(after).tv_sec, modifiedAt(before).tv_sec);
  EXPECT_EQ(modifiedAt(after).tv_nsec, modifiedAt(before).tv_nsec);
  EXPECT_EQ(readFile(engine->ReleasePath()), encodeEnvelope(*engine->envelope()));

  EXPECT_TRUE(r->UpToDate);
  EXPECT_EQ(r->Quarantined, std::vector<std::string>{"plugins/Hack.dll"});
  EXPECT_FALSE(fs::exists(realm.root / "textures/a.ozj"));
  EXPECT_TRUE(fs::exists(realm.root / "data/a.bin"));
  EXPECT_EQ(readFile(realm.root / "notes.txt"), "the player's");
  EXPECT_TRUE(warningsOf(progress).empty());
}

// Three files: critical first, then the larger, each announced, installed and counted.
TEST_F(UpdateTest, DownloadsReportEveryFileAndTheRunningSum) {
  const Files files = {
      {"big.pak", std::string(1000, 'b')}, {"mid.dat", std::string(400, 'm')}, {"Game.exe", std::string(136, 'g')}};
  realm.offer(3, files, [](json& r) { r["files"][2]["critical"] = true; });
  auto engine = realm.engine();
  RecordingProgress progress;

  Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
  ASSERT_TRUE(r) << r.error().text();
  const std::vector<std::string> want = {
      "Stage checking",
      "Message Checking your files  \u2022  0 of 3",
      "Plan",
      "Stage downloading",
      "Message 3 file(s), 1.5 KB to download",
      "File 1/3 Game.exe",
      "Bytes 136/1536",
      "File 2/3 big.pak",
      "Bytes 1136/1536",
      "File 3/3 mid.dat",
      "Bytes 1536/1536",
      "Stage verifying",
      "Stage ready",
  };
  EXPECT_EQ(progress.calls, want);
  EXPECT_EQ(r->Updated, 3);
  EXPECT_EQ(r->BytesMoved, 1536);
  EXPECT_FALSE(r->UpToDate);
  // Each file asked for once; the downloads run at once, so the server sees them in any order.
  std::vector<std::string> asked = realm.fileRequests();
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"Game.exe", "big.pak", "mid.dat"}));
  for (const auto& [path, bytes] : files) {
    SCOPED_TRACE(path);
    EXPECT_EQ(readFile(realm.root / path), bytes);
    EXPECT_EQ(cachedEntry(path).value("h", ""), enginetest::hashOf(bytes));
  }
  EXPECT_EQ(persistedWatermark(), 3u);

  // The same release again finds everything in place.
  r = engine->Update(std::stop_token{}, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->UpToDate);
  EXPECT_EQ(realm.fileRequests().size(), 3u);
}

// The byte reports of an update in the order they came: "R done/total" and "B done/total".
struct ByteReports final : Progress {
  std::mutex mu;
  std::vector<std::pair<char, std::int64_t>> seen;
  std::int64_t total = -1;
  bool totalsAgree = true;

  void note(char kind, std::int64_t done, std::int64_t t) {
    std::lock_guard l(mu);
    seen.emplace_back(kind, done);
    if (total < 0) total = t;
    totalsAgree = totalsAgree && t == total;
  }
  void Bytes(std::int64_t done, std::int64_t t) override { note('B', done, t); }
  void Received(std::int64_t done, std::int64_t t) override { note('R', done, t); }
  void File(int, int, const ::vy::core::File&) override {}
  void Message(std::string_view) override {}
  void Plan(const ::vy::core::Plan&) override {}
  void Stage(::vy::core::Stage) override {}
};

// Large files trickled by the server: the bytes show while they arrive, before the first file
// is installed, counted over every download in flight.
TEST_F(UpdateTest, BytesShowWhileALargeFileArrives) {
  struct Case {
    const char* name;
    Files files;
    // Some report before the first installed file lies strictly between these.
    std::int64_t above, below;
  };
  const std::int64_t mib = 1 << 20;
  const Case cases[] = {
      {"one file, part of it", {{"world.pak", std::string(2 * mib, 'w')}}, 0, 2 * mib},
      {"two at once, more than the first",
       {{"a.pak", std::string(mib, 'a')}, {"b.pak", std::string(mib - 1, 'b')}},
       mib,
       2 * mib},
  };
  std::uint64_t sequence = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    realm.offer(sequence++, c.files);
    for (const auto& [path, bytes] : c.files) {
      test::Reply trickle = test::ok(bytes);
      trickle.PieceBytes = 64 << 10;
      trickle.PieceDelay = std::chrono::milliseconds(40);
      realm.serveFile(path, trickle);
    }
    ByteReports reports;
    const auto began = std::chrono::steady_clock::now();
    Result<EngineResult> r = realm.engine()->Update(std::stop_token{}, &reports);
    const auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r) << r.error().text();

    EXPECT_TRUE(reports.totalsAgree);
    std::int64_t total = 0;
    for (const auto& f : c.files) total += static_cast<std::int64_t>(f.second.size());
    EXPECT_EQ(reports.total, total);
    bool between = false, installed = false;
    std::int64_t last = 0;
    int received = 0;
    for (const auto& [kind, done] : reports.seen) {
      if (kind == 'B') {
        installed = true;
        continue;
      }
      ++received;
      EXPECT_GT(done, last) << "a report went back or repeated";
      EXPECT_LE(done, total);
      last = done;
      if (!installed && done > c.above && done < c.below) between = true;
    }
    EXPECT_TRUE(between) << received << " reports";
    // At most one report per 100 ms of the whole update, and one at its start.
    EXPECT_LE(received, std::chrono::duration_cast<std::chrono::milliseconds>(took).count() / 100 + 1);
    ASSERT_FALSE(reports.seen.empty());
    EXPECT_EQ(reports.seen.back(), std::make_pair('B', total)) << "the last word is the installed total";
  }
}

// An update that ends during its downloads keeps the files installed before, recorded in the
// saved hash cache, and accepts nothing.
TEST(UpdateDownloads, AnUpdateEndedDuringThemKeepsWhatItInstalled) {
  struct Case {
    const char* name;
    bool cancelAtFirstFile;  // stop is requested while the first file is announced
    bool secondFileMissing;  // the server has no second file
    std::optional<Error> kind;
    std::string text;
  };
  const Case cases[] = {
      {"cancelled before the second file", true, false, ErrCancelled, "the update was cancelled"},
      {"the second file fails to install", false, true, std::nullopt, "download big.pak: HTTP 404"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm;
    realm.mark();
    const Files files = {{"Game.exe", "game"}, {"big.pak", std::string(300, 'b')}, {"mid.dat", std::string(200, 'm')}};
    realm.offer(4, files, [](json& r) { r["files"][0]["critical"] = true; });
    if (c.secondFileMissing) realm.serveFile("big.pak", test::status(404));
    auto engine = realm.engine();
    std::stop_source stop;
    RecordingProgress progress;
    if (c.cancelAtFirstFile) {
      progress.onFile = [&](int index) {
        if (index == 1) stop.request_stop();
      };
    }

    Result<EngineResult> r = engine->Update(stop.get_token(), &progress);
    ASSERT_FALSE(r);
    if (c.kind) {
      EXPECT_TRUE(is(r.error(), *c.kind));
    }
    EXPECT_EQ(r.error().text(), c.text);

    // The first file stays, and so does its record.
    EXPECT_EQ(readFile(realm.root / "Game.exe"), "game");
    const json cache = json::parse(readFile(realm.root / ".vylauncher/hashes.json"));
    ASSERT_TRUE(cache.contains("game.exe")) << cache.dump();
    EXPECT_EQ(cache["game.exe"]["h"], enginetest::hashOf("game"));
    EXPECT_EQ(cache["game.exe"]["s"], 4);
    EXPECT_FALSE(fs::exists(realm.root / "big.pak"));
    EXPECT_FALSE(fs::exists(realm.root / "mid.dat"));
    EXPECT_EQ(engine->state().HighestAccepted(kChannel), 0u);
    EXPECT_FALSE(fs::exists(realm.root / ".vylauncher/state.json"));
    EXPECT_FALSE(fs::exists(realm.root / ".vylauncher/release.json"));
    EXPECT_EQ(std::count(progress.stages.begin(), progress.stages.end(), "verifying"), 0);
    if (c.cancelAtFirstFile) {
      EXPECT_EQ(realm.fileRequests(), std::vector<std::string>{"Game.exe"});
      EXPECT_EQ(progress.calls.back(), "Bytes 4/504");
    }
  }
}

// Critical files that change after planning are caught by the check after installing, and
// the sequence is accepted by then.
TEST_F(UpdateTest, CriticalFilesChangedAfterPlanningFailAfterAcceptance) {
  const Files files = {{"bin/Game.exe", "game"}, {"Data\\Main.bmd", "main"}, {"notes.txt", "notes"}};
  lay(files);
  realm.offer(6, files, [](json& r) {
    r["files"][0]["critical"] = true;
    r["files"][1]["critical"] = true;
  });
  auto engine = realm.engine();
  RecordingProgress progress;
  progress.onPlan = [&] {
    writeFile(realm.root / "bin/Game.exe", "patched");
    writeFile(realm.root / "Data/Main.bmd", "mine");
  };

  Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrTampered));
  EXPECT_EQ(r.error().text(), "a critical file does not match the signed release: [bin/Game.exe Data\\Main.bmd]");
  EXPECT_EQ(persistedWatermark(), 6u);
  EXPECT_EQ(progress.stages, (std::vector<std::string>{"checking", "verifying"}));
  EXPECT_FALSE(savedCopyExists());
}

// More foreign executables than are moved automatically end the update with nothing moved.
TEST_F(UpdateTest, TooManyForeignExecutablesEndTheUpdateWithNothingMoved) {
  const Files files = {{"game.exe", "game"}};
  lay(files);
  for (int i = 0; i < 25; ++i) writeFile(realm.root / fmt::format("mods/m{:02d}.dll", i), "mod");
  realm.offer(2, files);
  auto engine = realm.engine();

  Result<EngineResult> r = engine->Update(std::stop_token{}, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrTooManyForeign));
  EXPECT_EQ(r.error().text(), ErrTooManyForeign.text() + ": 21 executables (at most 20 are moved)");
  EXPECT_TRUE(fs::exists(realm.root / "mods/m24.dll"));
  EXPECT_FALSE(fs::exists(realm.root / ".vylauncher/quarantine"));
  EXPECT_EQ(persistedWatermark(), 2u);
  EXPECT_FALSE(savedCopyExists());
}

// Both removals compare with the release the previous update saved; the first update has none.
TEST_F(UpdateTest, RemovalsCompareWithTheReleaseOfThePreviousUpdate) {
  Files first = {{"game.exe", "game"},
                 {"keep.bin", "kept until dropped"},
                 {"edited.bin", "as shipped"},
                 {"textures/a.jpg.ozd", "new a"}};
  for (int i = 1; i <= 21; ++i) first.emplace_back(fmt::format("textures/s{:02d}.ozd", i), "shipped texture");
  writeFile(realm.root / "legacy.bin", "never part of a release");
  realm.offer(1, first);
  auto engine = realm.engine();
  RecordingProgress progress;
  Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
  ASSERT_TRUE(r) << r.error().text();
  for (const std::string& m : progress.messages) EXPECT_FALSE(m.starts_with("removed ")) << m;
  EXPECT_TRUE(fs::exists(realm.root / "legacy.bin"));

  // The next release drops all but two files; the player edited one of the dropped.
  writeFile(realm.root / "edited.bin", "edited by the player");
  writeFile(realm.root / "textures/a.ozj", "replaced by a.jpg.ozd");
  realm.offer(2, {{"game.exe", "game"}, {"textures/a.jpg.ozd", "new a"}});
  RecordingProgress second;
  r = engine->Update(std::stop_token{}, &second);
  ASSERT_TRUE(r) << r.error().text();
  // 21 textures the previous release shipped and one it did not: within the limit.
  const std::vector<std::string> removals = {"removed 22 texture file(s) the release replaced",
                                             "removed 1 file(s) the game no longer uses"};
  std::vector<std::string> removed;
  std::copy_if(second.messages.begin(), second.messages.end(), std::back_inserter(removed),
               [](const std::string& m) { return m.starts_with("removed "); });
  EXPECT_EQ(removed, removals);
  EXPECT_FALSE(fs::exists(realm.root / "keep.bin"));
  EXPECT_FALSE(fs::exists(realm.root / "textures/s01.ozd"));
  EXPECT_FALSE(fs::exists(realm.root / "textures/a.ozj"));
  EXPECT_EQ(readFile(realm.root / "edited.bin"), "edited by the player");
  EXPECT_TRUE(fs::exists(realm.root / "legacy.bin"));
  EXPECT_EQ(readFile(engine->ReleasePath()), encodeEnvelope(*engine->envelope()));
}

TEST_F(UpdateTest, SettingsMergeReportsTheSettingsAdded) {
  struct Step {
    const char* name;
    std::string defaults;
    std::optional<std::string> message;
  };
  const Step steps[] = {
      {"no player file: copied whole", "[video]\nwidth=1\n", "config.ini: 1 new setting(s) with their defaults"},
      {"two new settings", "[video]\nwidth=1\nheight=2\n[sound]\nvolume=3\n",
       "config.ini: 2 new setting(s) with their defaults"},
      {"nothing new", "[video]\nwidth=1\nheight=2\n[sound]\nvolume=3\n", std::nullopt},
  };
  auto engine = realm.engine();
  std::uint64_t sequence = 1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    realm.offer(sequence++, {{"game.exe", "game"}, {"config.ini", s.defaults}});
    RecordingProgress progress;
    Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
    ASSERT_TRUE(r) << r.error().text();
    std::vector<std::string> settings;
    std::copy_if(progress.messages.begin(), progress.messages.end(), std::back_inserter(settings),
                 [](const std::string& m) { return m.starts_with("config.ini"); });
    EXPECT_EQ(settings, s.message ? std::vector<std::string>{*s.message} : std::vector<std::string>{});
  }
  EXPECT_EQ(readFile(realm.root / "config.ini"), "[video]\nwidth=1\nheight=2\n\n[sound]\nvolume=3\n");
}

// A failure after the quarantine only warns, once, and the update still completes.
TEST(UpdateWarnings, EachLeavesTheUpdateSucceeding) {
  struct Case {
    const char* name;
    std::function<void(Realm&, const test::TempDir& outside)> arrange;
    std::function<std::string(const Realm&)> warning;
  };
  const Case cases[] = {
      {"the watermark cannot be persisted",
       [](Realm& realm, const test::TempDir&) { writeFile(realm.root / ".vylauncher/state.json.tmp/x", "in the way"); },
       [](const Realm& realm) {
         return "warning: could not persist the anti-downgrade watermark: remove " +
                (realm.root / ".vylauncher/state.json.tmp") + ": Directory not empty";
       }},
      {"too many replaced textures",
       [](Realm& realm, const test::TempDir&) {
         for (int i = 0; i < 21; ++i) writeFile(realm.root / fmt::format("textures/s{:02d}.ozd", i), "stray");
       },
       [](const Realm&) {
         return "warning: could not remove every replaced texture file: " + ErrTooManyForeign.text() +
                ": 21 replaced texture files the last release did not ship (at most 20 are deleted)";
       }},
      {"a dropped file behind a link",
       [](Realm& realm, const test::TempDir& outside) {
         writeFile(outside / "a.bin", "old");
         fs::create_symlink(outside.path(), realm.root / "old");
         test::saveRelease(
             realm.root.str(), realm.releaseKey,
             test::releaseOf({test::fileOf("game.exe", "game"), test::fileOf("old/a.bin", "old")}, kChannel));
       },
       [](const Realm& realm) {
         return "warning: could not remove every file the game no longer uses: remove " + (realm.root / "old/a.bin") +
                ": " + (realm.root / "old") + " is a symbolic link";
       }},
      {"the player's settings cannot be read",
       [](Realm& realm, const test::TempDir&) { fs::create_directories(realm.root / "config.ini"); },
       [](const Realm& realm) {
         return "warning: could not update config.ini with the new default settings: read " +
                (realm.root / "config.ini") + ": Is a directory";
       }},
      {"the release cannot be saved",
       [](Realm& realm, const test::TempDir&) {
         writeFile(realm.root / ".vylauncher/release.json.tmp/x", "in the way");
       },
       [](const Realm& realm) {
         return "warning: could not save the release for the game's own check: remove " +
                (realm.root / ".vylauncher/release.json.tmp") + ": Directory not empty";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm;
    test::TempDir outside;
    realm.mark();
    c.arrange(realm, outside);
    realm.offer(3, {{"game.exe", "game"}, {"textures/a.jpg.ozd", "a"}, {"config.ini", "[video]\nwidth=1\n"}});
    auto engine = realm.engine();
    RecordingProgress progress;
    Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(warningsOf(progress), std::vector<std::string>{c.warning(realm)});
    EXPECT_EQ(progress.stages.back(), "ready");
    EXPECT_EQ(r->Updated, 3);
    EXPECT_EQ(engine->state().HighestAccepted(kChannel), 3u);
  }
}

TEST_F(UpdateTest, WithoutTheInstallMarkerNothingIsAskedOrChanged) {
  fs::remove_all(realm.root / ".vylauncher");
  realm.offer(1, {{"game.exe", "game"}});
  auto engine = realm.engine();
  RecordingProgress progress;
  Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrNotInstall));
  EXPECT_EQ(r.error().text(), ErrNotInstall.text() + ": " + realm.root.str());
  EXPECT_TRUE(realm.server.requests().empty());
  EXPECT_TRUE(progress.calls.empty());
  EXPECT_TRUE(test::treeOf(realm.root.path()).empty());
}

// Temporaries left by an interrupted installation go before the next downloads, in the
// folders they install into; other folders and other names are not touched.
TEST_F(UpdateTest, LeftoverTemporariesOfAnInterruptedInstallAreRemoved) {
  writeFile(realm.root / "data/.vydl-Ab12Cd", "half of an earlier download");
  writeFile(realm.root / ".vydl-x0x0x0", "half of an earlier download");
  writeFile(realm.root / "saves/.vydl-Ab12Cd", "not where the update installs");
  writeFile(realm.root / "data/.vydl-notours", "not the installer's naming");
  realm.offer(1, {{"game.exe", "game"}, {"data/a.bin", "a"}});
  auto engine = realm.engine();
  Result<EngineResult> r = engine->Update(std::stop_token{}, nullptr);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(fs::exists(realm.root / "data/.vydl-Ab12Cd"));
  EXPECT_FALSE(fs::exists(realm.root / ".vydl-x0x0x0"));
  EXPECT_TRUE(fs::exists(realm.root / "saves/.vydl-Ab12Cd"));
  EXPECT_TRUE(fs::exists(realm.root / "data/.vydl-notours"));
}

// The sizes of the installer's temporary files under root.
std::multiset<std::uintmax_t> temporarySizes(const fs::path& root) {
  std::multiset<std::uintmax_t> sizes;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename().string().starts_with(".vydl-")) sizes.insert(it->file_size(ec));
  }
  return sizes;
}

std::vector<std::string> temporariesUnder(const fs::path& root) {
  std::vector<std::string> found;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().filename().string().starts_with(".vydl-")) found.push_back(e.path().string());
  }
  return found;
}

using test::eventually;

// Files whose sizes fall with their number, so that the plan keeps this order.
Files numberedFiles(int n) {
  Files files;
  for (int i = 1; i <= n; ++i)
    files.emplace_back(fmt::format("data/f{:02d}.bin", i), std::string(1000 - 37 * i, static_cast<char>('a' + i)));
  return files;
}

// The second of five files fails while the last three are still waiting for the server: the
// first stays installed, the others are stopped without waiting them out and leave nothing.
TEST_F(UpdateTest, AFailedFileStopsTheDownloadsInFlightBehindIt) {
  const Files files = numberedFiles(5);
  realm.offer(7, files);
  realm.serveFile("data/f02.bin", test::status(404));
  for (int i = 2; i < 5; ++i) {
    test::Reply held = test::ok(files[static_cast<std::size_t>(i)].second);
    held.StallBeforeHeaders = std::chrono::seconds(25);
    realm.serveFile(files[static_cast<std::size_t>(i)].first, held);
  }
  auto engine = realm.engine();
  RecordingProgress progress;
  bool inFlight = false;
  progress.onFile = [&](int index) {
    if (index != 2) return;
    inFlight = eventually([&] {
      const std::vector<std::string> asked = realm.fileRequests();
      std::set<std::string> seen(asked.begin(), asked.end());
      return seen.contains("data/f03.bin") && seen.contains("data/f04.bin") && seen.contains("data/f05.bin");
    });
  };

  // Waiting out the held answers would take longer than the limit.
  Result<EngineResult> r = test::returnsWithin(
      "an update whose later downloads are held back", [&] { return engine->Update(std::stop_token{}, &progress); },
      std::chrono::seconds(15));
  EXPECT_TRUE(inFlight);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "download data/f02.bin: HTTP 404");
  EXPECT_EQ(progress.calls.back(), "File 2/5 data/f02.bin");
  EXPECT_EQ(readFile(realm.root / "data/f01.bin"), files[0].second);
  for (int i = 1; i < 5; ++i) EXPECT_FALSE(fs::exists(realm.root / files[static_cast<std::size_t>(i)].first)) << i;
  EXPECT_EQ(temporariesUnder(realm.root.path()), std::vector<std::string>{});
  EXPECT_EQ(cachedEntry("data/f01.bin").value("h", ""), enginetest::hashOf(files[0].second));
  EXPECT_TRUE(cachedEntry("data/f03.bin").empty());
  // Three attempts of the failing file, one of each held one: a stopped download is not retried.
  std::map<std::string, int> asked;
  for (const std::string& f : realm.fileRequests()) ++asked[f];
  EXPECT_EQ(
      asked,
      (std::map<std::string, int>{
          {"data/f01.bin", 1}, {"data/f02.bin", 3}, {"data/f03.bin", 1}, {"data/f04.bin", 1}, {"data/f05.bin", 1}}));
  EXPECT_EQ(engine->state().HighestAccepted(kChannel), 0u);
}

// Cancelled at the turn of the third of ten files, when all the later ones have arrived: the
// two before stay installed, none after is installed and none is left behind.
TEST_F(UpdateTest, CancellationDiscardsTheFilesDownloadedAhead) {
  const Files files = numberedFiles(10);
  realm.offer(8, files);
  auto engine = realm.engine();
  std::stop_source stop;
  RecordingProgress progress;
  bool downloadedAhead = false;
  progress.onFile = [&](int index) {
    if (index != 2) return;
    std::multiset<std::uintmax_t> later;
    for (std::size_t i = 2; i < files.size(); ++i) later.insert(files[i].second.size());
    downloadedAhead = eventually([&] {
      const std::multiset<std::uintmax_t> sizes = temporarySizes(realm.root.path());
      return std::includes(sizes.begin(), sizes.end(), later.begin(), later.end());
    });
    stop.request_stop();
  };

  Result<EngineResult> r = engine->Update(stop.get_token(), &progress);
  EXPECT_TRUE(downloadedAhead);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrCancelled));
  const std::int64_t firstTwo = static_cast<std::int64_t>(files[0].second.size() + files[1].second.size());
  std::int64_t total = 0;
  for (const auto& f : files) total += static_cast<std::int64_t>(f.second.size());
  EXPECT_EQ(progress.calls.back(), fmt::format("Bytes {}/{}", firstTwo, total));
  for (std::size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i].first);
    if (i < 2) {
      EXPECT_EQ(readFile(realm.root / files[i].first), files[i].second);
      EXPECT_EQ(cachedEntry(files[i].first).value("h", ""), enginetest::hashOf(files[i].second));
    } else {
      EXPECT_FALSE(fs::exists(realm.root / files[i].first));
      EXPECT_TRUE(cachedEntry(files[i].first).empty());
    }
  }
  EXPECT_EQ(temporariesUnder(realm.root.path()), std::vector<std::string>{});
  EXPECT_EQ(realm.fileRequests().size(), files.size());
  EXPECT_EQ(engine->state().HighestAccepted(kChannel), 0u);
}

// Answers held back for random times finish in any order; the progress calls and the
// installs still follow the plan, each Bytes with the running sum of the files before.
TEST_F(UpdateTest, ProgressKeepsThePlanOrderWhateverOrderDownloadsFinishIn) {
  const Files files = numberedFiles(24);
  realm.offer(9, files);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(fmt::format("seed {}", seed));
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delayMs(0, 40);
  for (const auto& [path, bytes] : files) {
    test::Reply r = test::ok(bytes);
    r.StallBeforeHeaders = std::chrono::milliseconds(delayMs(random));
    realm.serveFile(path, r);
  }
  auto engine = realm.engine();
  RecordingProgress progress;
  std::vector<std::string> installedAtTurn;
  progress.onFile = [&](int index) {
    // When a file's turn comes every file before it is in place, it and the later ones not.
    for (int i = 0; i < static_cast<int>(files.size()); ++i) {
      const std::string& path = files[static_cast<std::size_t>(i)].first;
      const bool present = fs::exists(realm.root / path);
      if (present != (i + 1 < index))
        installedAtTurn.push_back(fmt::format("turn {}: {} present {}", index, path, present));
    }
  };

  Result<EngineResult> r = engine->Update(std::stop_token{}, &progress);
  ASSERT_TRUE(r) << r.error().text();
  std::int64_t total = 0;
  for (const auto& f : files) total += static_cast<std::int64_t>(f.second.size());
  std::vector<std::string> want = {"Stage checking", "Message Checking your files  \u2022  0 of 24", "Plan",
                                   "Stage downloading", "Message 24 file(s), " + humanBytes(total) + " to download"};
  std::int64_t sum = 0;
  for (std::size_t i = 0; i < files.size(); ++i) {
    sum += static_cast<std::int64_t>(files[i].second.size());
    want.push_back(fmt::format("File {}/24 {}", i + 1, files[i].first));
    want.push_back(fmt::format("Bytes {}/{}", sum, total));
  }
  want.insert(want.end(), {"Stage verifying", "Stage ready"});
  EXPECT_EQ(progress.calls, want);
  EXPECT_EQ(installedAtTurn, std::vector<std::string>{});
  for (const auto& [path, bytes] : files) EXPECT_EQ(readFile(realm.root / path), bytes) << path;
  EXPECT_EQ(r->Updated, 24);
  EXPECT_EQ(temporariesUnder(realm.root.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace vy::core
