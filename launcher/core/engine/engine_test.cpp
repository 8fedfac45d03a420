#include "launcher/core/engine/engine.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/store/path_limits.h"
#include "tests/support/engine_realm.h"
#include "tests/support/scripted_source.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using enginetest::Realm;
using enginetest::RecordingProgress;
using nlohmann::json;

TEST(NewEngine, ConstructionRulesAndDefaults) {
  Realm realm;
  Config c = realm.config();
  c.InstallRoot.clear();
  EXPECT_TRUE(is(Engine::NewEngine(test::trustWith({realm.releaseKey}), c).error(), ErrNoInstallDir));
  EXPECT_TRUE(is(Engine::NewEngine(Trust{}, realm.config()).error(), ErrNoTrustedKeys));

  c = realm.config();
  c.AssetURL = "ftp://127.0.0.1";
  EXPECT_EQ(Engine::NewEngine(test::trustWith({realm.releaseKey}), c).error().text(),
            "asset URL must be http or https, got \"ftp\"");

  auto e = Engine::NewEngine(test::trustWith({realm.releaseKey}, {realm.contentKey}), realm.config());
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ((*e)->config().Timeout, std::chrono::seconds(60));
  EXPECT_EQ((*e)->config().StatePath, realm.root / ".vylauncher/state.json");
  EXPECT_EQ((*e)->config().ContentCache, realm.root / ".vylauncher/content.json");
  EXPECT_EQ((*e)->ReleasePath(), realm.root / ".vylauncher/release.json");
  EXPECT_EQ((*e)->InstallRoot(), realm.root.str());
  EXPECT_TRUE((*e)->hasContentClient());

  // A content channel without content keys: no content client, and no error.
  EXPECT_FALSE(realm.engine(/*withContentKey=*/false)->hasContentClient());
  c = realm.config();
  c.ContentChannel.clear();
  EXPECT_FALSE((*Engine::NewEngine(test::trustWith({realm.releaseKey}, {realm.contentKey}), c))->hasContentClient());
}

TEST(NewEngine, TakesHandedInSourcesInsteadOfBuildingClients) {
  Realm realm;
  Config c = realm.config();
  c.AssetURL = "http://127.0.0.1:" + std::to_string(test::closedPort());
  auto source = std::make_unique<test::ScriptedSource>();
  source->release = test::signEnvelope(realm.releaseKey, realm.release(4, {{"game", "bin"}}).dump());
  auto content = std::make_unique<test::ScriptedSource>();
  content->content = std::unexpected(Error("content server down"));
  test::ScriptedSource* seen = source.get();
  test::ScriptedSource* seenContent = content.get();

  EngineOptions options;
  options.Source = std::move(source);
  options.ContentSource = std::move(content);
  auto e = Engine::NewEngine(test::trustWith({realm.releaseKey}, {realm.contentKey}), c, std::move(options));
  ASSERT_TRUE(e) << e.error().text();
  auto release = (*e)->Fetch();
  ASSERT_TRUE(release) << release.error().text();
  EXPECT_EQ(release->Sequence, 4u);
  EXPECT_EQ(seen->releaseCalls.load(), 1);
  EXPECT_FALSE((*e)->LoadLauncherContent());
  EXPECT_EQ(seenContent->contentCalls.load(), 1);
}

TEST(EngineFetch, ChecksInOrder) {
  Realm realm;
  auto engine = realm.engine();
  ASSERT_TRUE(engine->state().Accept(enginetest::kChannel, 10));

  struct Case {
    const char* name;
    std::function<std::string()> envelope;  // the served envelope JSON
    std::optional<Error> kind;
    std::string text;
  };
  auto signedRelease = [&](std::function<void(json&)> edit) {
    return [&realm, edit] {
      json r = realm.release(10, {{"game", "bin"}});
      edit(r);
      return test::signEnvelopeJson(realm.releaseKey, r.dump());
    };
  };
  const Case cases[] = {
      // null is the empty envelope: unsigned, refused before anything else.
      {"null envelope", [] { return std::string("null"); }, ErrNoSignature, "release has no signature"},
      {"signed by an untrusted key",
       [&] {
         return test::signEnvelopeJson(test::newKey(), realm.release(10, {{"game", "bin"}}).dump());
       },
       ErrUntrustedKey, ""},
      {"other channel", signedRelease([](json& r) { r["channel"] = "macos-arm64"; }), ErrWrongChannel,
       "release is for a different channel: asked for \"linux-test\", release is for \"macos-arm64\""},
      {"lower by one", signedRelease([](json& r) { r["sequence"] = 9; }), ErrDowngrade,
       "release sequence is older than one already accepted: release #9, already accepted #10"},
      {"equal sequence passes", signedRelease([](json&) {}), std::nullopt, ""},
      {"min_launcher 2 passes", signedRelease([](json& r) { r["min_launcher"] = 2; }), std::nullopt, ""},
      {"min_launcher 3", signedRelease([](json& r) { r["min_launcher"] = 3; }), ErrLauncherTooOld,
       "this launcher is too old for the current release: release needs launcher v3, this is v2"},
      // The watermark comes before the launcher version.
      {"downgrade wins over too old", signedRelease([](json& r) {
         r["sequence"] = 3;
         r["min_launcher"] = 9;
       }),
       ErrDowngrade, "release sequence is older than one already accepted: release #3, already accepted #10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    realm.server.serve(std::string("/v1/") + enginetest::kChannel + "/release", test::ok(c.envelope()));
    auto r = engine->Fetch();
    if (!c.kind) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Sequence, 10u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), *c.kind)) << r.error().text();
    if (!c.text.empty()) {
      EXPECT_EQ(r.error().text(), c.text);
    }
  }
}

TEST(EngineFetch, TooOldReturnsTheReleaseButRemembersNoEnvelope) {
  Realm realm;
  json r = realm.release(4, {{"game", "bin"}});
  r["min_launcher"] = 3;
  realm.publish(r);
  auto engine = realm.engine();
  Release release;
  auto got = engine->Fetch(&release);
  ASSERT_FALSE(got);
  EXPECT_TRUE(is(got.error(), ErrLauncherTooOld));
  EXPECT_EQ(release.Sequence, 4u);
  EXPECT_EQ(release.MinLauncher, 3);
  EXPECT_FALSE(engine->envelope());
}

TEST(EngineFetch, RemembersTheEnvelopeAsFetchedAndKeepsItOnFailure) {
  Realm realm;
  const std::string releaseJson = realm.release(5, {{"game", "bin"}}).dump();
  const Envelope env = test::signEnvelope(realm.releaseKey, releaseJson);
  realm.server.serve(std::string("/v1/") + enginetest::kChannel + "/release", test::ok(encodeEnvelope(env)));
  auto engine = realm.engine();
  ASSERT_TRUE(engine->Fetch());
  ASSERT_TRUE(engine->envelope());
  EXPECT_EQ(engine->envelope()->Release, env.Release);
  EXPECT_EQ(engine->envelope()->Sig, env.Sig);

  realm.server.serve(std::string("/v1/") + enginetest::kChannel + "/release", test::status(500));
  EXPECT_EQ(engine->Fetch().error().text(), "fetch release: HTTP 500");
  EXPECT_EQ(engine->envelope()->Sig, env.Sig);
  // Fetching never raises the watermark.
  EXPECT_EQ(engine->state().HighestAccepted(enginetest::kChannel), 0u);
}

// A file the system cannot reach by name in this game folder would be installed through
// descriptors and then never be found by a check: an update refuses the release before any
// file. Fetching it is no failure (the console's verify reads it), and a check lists such a
// file among the plan's problems, with the reason.
TEST(EngineFetch, AFileBeyondThePathLimitOfThisFolderIsRefusedByTheUpdateOnly) {
  Realm realm;
  realm.mark();
  // The root's own length counts: a path of exactly the limit passes, one byte more does not.
  const std::size_t room = kMaxLocalPath - realm.root.str().size() - 1;
  const auto relOfLength = [](std::size_t n) {
    std::string rel;
    while (n - rel.size() > 201) rel += std::string(200, 'd') + "/";
    return rel + std::string(n - rel.size(), 'f');
  };
  const std::string fits = relOfLength(room), beyond = relOfLength(room + 1);
  const std::string reason = fmt::format(
      "does not fit in the game folder: its path there would exceed the {} bytes this system allows", kMaxLocalPath);
  const std::string refusal = fmt::format("release file \"{}\"\u2026 {}", beyond.substr(0, 60), reason);

  realm.publish(realm.release(3, {{"game", "bin"}, {fits, "x"}}));
  auto engine = realm.engine();
  ASSERT_TRUE(engine->Fetch());
  auto checked = engine->Check();
  ASSERT_TRUE(checked) << checked.error().text();
  EXPECT_TRUE(checked->Plan->Errors.empty()) << checked->Plan->Errors.front().Err;

  realm.offer(4, {{"game", "bin"}, {beyond, "x"}});
  auto fetched = engine->Fetch();
  ASSERT_TRUE(fetched) << fetched.error().text();
  EXPECT_EQ(fetched->Sequence, 4u);
  checked = engine->Check();
  ASSERT_TRUE(checked) << checked.error().text();
  ASSERT_EQ(checked->Plan->Errors.size(), 1u);
  EXPECT_EQ(checked->Plan->Errors[0].Path, beyond);
  EXPECT_EQ(checked->Plan->Errors[0].Err, reason);
  EXPECT_EQ(checked->Plan->Download.size(), 2u);
  auto updated = engine->Update({});
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().text(), refusal);
  EXPECT_TRUE(realm.fileRequests().empty());
  EXPECT_EQ(engine->state().HighestAccepted(enginetest::kChannel), 0u);
  EXPECT_FALSE(fs::exists(realm.root / "game"));

  // A release this launcher is too old for is left to the newer launcher, which checks it.
  json tooOld = realm.release(5, {{"game", "bin"}, {beyond, "x"}});
  tooOld["min_launcher"] = 3;
  realm.publish(tooOld);
  EXPECT_TRUE(is(engine->Fetch().error(), ErrLauncherTooOld));
  EXPECT_TRUE(is(engine->Update({}).error(), ErrLauncherTooOld));
}

// Two paths that are one file on macOS (letter case, Unicode normal form) could never both
// match: the release is refused, naming both, before any file is fetched.
TEST(EngineFetch, RefusesPathsThatNameOneFileOnACaseInsensitiveFolder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;
    std::string refusal;
  };
  const std::string composed = "caf\xC3\xA9.pak", decomposed = "cafe\xCC\x81.pak";
  const Case cases[] = {
      {"letter case",
       {{"game", "bin"}, {"Data/A.bin", "1"}, {"data/a.bin", "2"}},
       "release document is malformed: \"Data/A.bin\" and \"data/a.bin\" name one file where letter case is not "
       "told apart"},
      {"normal form",
       {{"game", "bin"}, {composed, "1"}, {decomposed, "2"}},
       "release document is malformed: \"" + composed + "\" and \"" + decomposed +
           "\" name one file where Unicode normal forms are not told apart"},
      {"a file where a folder must be",
       {{"game", "bin"}, {"maps", "1"}, {"Maps/x.map", "2"}},
       "release document is malformed: \"maps\" is a file, but \"Maps/x.map\" needs it to be a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm;
    realm.mark();
    realm.offer(3, c.files);
    auto engine = realm.engine();
    auto updated = engine->Update({});
    ASSERT_FALSE(updated);
    EXPECT_TRUE(is(updated.error(), ErrMalformedRelease));
    EXPECT_EQ(updated.error().text(), c.refusal);
    EXPECT_TRUE(realm.fileRequests().empty());
    EXPECT_EQ(engine->state().HighestAccepted(enginetest::kChannel), 0u);
  }
}

// A release in another spelling of the channel passes the channel check, so the watermark
// must hold against every spelling that was accepted, or an older release signed as
// "LINUX-test" would roll back one accepted as "linux-test".
TEST(EngineFetch, TheWatermarkHoldsForEverySpellingOfTheChannel) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> accepted;
    std::string channel;  // as the release writes it
    std::uint64_t sequence;
    std::uint64_t refusedBelow;  // 0: the release passes
  } cases[] = {
      {"the release's own spelling", {{"LINUX-Test", 9}}, "LINUX-Test", 8, 9},
      {"accepted as configured, released in capitals", {{"linux-test", 5}}, "LINUX-test", 3, 5},
      {"accepted in capitals, released as configured", {{"LINUX-TEST", 5}}, "linux-test", 3, 5},
      {"the highest of several spellings",
       {{"linux-test", 4}, {"LINUX-TEST", 9}, {"Linux-Test", 6}},
       "linux-Test",
       8,
       9},
      {"equal to the highest passes", {{"linux-test", 4}, {"LINUX-TEST", 9}}, "linux-test", 9, 0},
      {"other keys do not count",
       {{"content:linux-test", 50}, {"linux-test-old", 50}, {"linux-tes", 50}},
       "LINUX-test",
       1,
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Realm realm;
    json r = realm.release(c.sequence, {{"game", "bin"}});
    r["channel"] = c.channel;
    realm.publish(r);
    auto engine = realm.engine();
    for (const auto& [key, sequence] : c.accepted) ASSERT_TRUE(engine->state().Accept(key, sequence));
    auto got = engine->Fetch();
    if (c.refusedBelow == 0) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(got->Channel, c.channel);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), ErrDowngrade));
    EXPECT_EQ(got.error().text(), fmt::format("release sequence is older than one already accepted: release #{}, "
                                              "already accepted #{}",
                                              c.sequence, c.refusedBelow));
    EXPECT_FALSE(engine->envelope());
  }
}

TEST(EngineCheck, ReportsStagePlanAndExpiryOnce) {
  Realm realm;
  test::writeFile(realm.root / "game", "bin");
  test::writeFile(realm.root / "data/a.pak", "stale");
  json r = realm.release(3, {{"game", "bin"}, {"data/a.pak", "fresh!"}, {"data/b.pak", "new"}});
  r["valid_until"] = "2026-12-20T23:30:00-05:00";  // 2026-12-21 04:30 in UTC, before the engine's now
  realm.publish(r);
  auto engine = realm.engine();
  RecordingProgress progress;
  auto result = engine->Check(&progress);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(progress.stages, std::vector<std::string>{"checking"});
  EXPECT_EQ(progress.plans, 1);
  ASSERT_TRUE(result->Plan);
  EXPECT_EQ(result->Plan->Total, 3);
  EXPECT_EQ(result->Plan->Download.size(), 2u);
  EXPECT_EQ(result->Plan->Bytes, 9);
  EXPECT_FALSE(result->UpToDate);
  EXPECT_TRUE(result->Expired);
  EXPECT_EQ(result->Release.Sequence, 3u);
  const auto warnings = std::count_if(progress.messages.begin(), progress.messages.end(),
                                      [](const std::string& m) { return m.starts_with("warning: "); });
  EXPECT_EQ(warnings, 1);
  EXPECT_NE(std::find(progress.messages.begin(), progress.messages.end(),
                      "warning: release #3 was due to be replaced by 2026-12-20; the server may be out of date or "
                      "your connection held back"),
            progress.messages.end());
  // Nothing was installed.
  EXPECT_EQ(test::readFile(realm.root / "data/a.pak"), "stale");
  EXPECT_FALSE(std::filesystem::exists(realm.root / "data/b.pak"));
}

TEST(EngineCheck, UpToDateWithoutProgressAndWithoutExpiry) {
  Realm realm;
  test::writeFile(realm.root / "game", "bin");
  json r = realm.release(1, {{"game", "bin"}});
  r["valid_until"] = "2026-12-21T12:00:00Z";  // the engine's now: not yet past
  realm.publish(r);
  auto engine = realm.engine();
  auto result = engine->Check();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->UpToDate);
  EXPECT_FALSE(result->Expired);
  EXPECT_EQ(result->Plan->OK, 1);

  realm.env.setNow(realm.env.now() + std::chrono::seconds(1));
  result = engine->Check();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(result->Expired);
}

// The zero time means no date, whether the key is left out or written.
TEST(EngineCheck, NoValidUntilNeverWarns) {
  const char* cases[] = {nullptr, "0001-01-01T00:00:00Z", "0001-01-01T02:00:00+02:00"};
  for (const char* validUntil : cases) {
    SCOPED_TRACE(validUntil ? validUntil : "absent");
    Realm realm;
    json r = realm.release(1, {{"game", "bin"}});
    if (validUntil != nullptr) r["valid_until"] = validUntil;
    realm.publish(r);
    RecordingProgress progress;
    auto result = realm.engine()->Check(&progress);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_FALSE(result->Expired);
    for (const std::string& m : progress.messages) EXPECT_FALSE(m.starts_with("warning: ")) << m;
    EXPECT_EQ(progress.plans, 1);
  }
}

TEST(EngineCheck, TooOldReturnsNoResult) {
  Realm realm;
  json r = realm.release(1, {{"game", "bin"}});
  r["min_launcher"] = 3;
  realm.publish(r);
  RecordingProgress progress;
  auto result = realm.engine()->Check(&progress);
  ASSERT_FALSE(result);
  EXPECT_TRUE(is(result.error(), ErrLauncherTooOld));
  EXPECT_EQ(progress.plans, 0);
}

}  // namespace
}  // namespace vy::core
