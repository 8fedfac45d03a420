#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/json_bounded.h"
#include "tests/support/engine_realm.h"
#include "tests/support/json_shapes.h"
#include "tests/support/watchdog.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;
using enginetest::hashOf;
using enginetest::Realm;
using nlohmann::json;

const std::string kHero = "\x89PNG\r\n\x1a\n-a tiny hero picture-";
const std::string kContentPath = "/v1/launcher-pc/content";
const std::string kHeroPath = "/files/launcher-pc/img/Hero.PNG";

class ContentLoad : public ::testing::Test {
 protected:
  Realm realm;

  json content(std::uint64_t sequence) const {
    return {{"schema", 1},
            {"channel", "launcher-pc"},
            {"sequence", sequence},
            {"issued", "2026-12-01T00:00:00Z"},
            {"website_url", "https://brimwal.example/"},
            {"news", json::array({{{"title", "Winter"}, {"body", "Snow."}}})},
            {"hero", {{"path", "img/Hero.PNG"}, {"size", kHero.size()}, {"sha256", hashOf(kHero)}}}};
  }
  std::string signedContent(const json& doc) const {
    return test::signContentEnvelopeJson(realm.contentKey, doc.dump());
  }
  void serveContent(const json& doc) { realm.server.serve(kContentPath, test::ok(signedContent(doc))); }
  std::string cacheFile() const { return realm.root / ".vylauncher/content.json"; }
  std::string heroCache() const { return realm.root / (".vylauncher/content-assets/" + hashOf(kHero) + ".PNG"); }
};

TEST_F(ContentLoad, RemoteIsAcceptedCachedAndRaisesTheWatermark) {
  serveContent(content(4));
  realm.server.serve(kHeroPath, test::ok(kHero));
  auto engine = realm.engine();
  auto r = engine->LoadLauncherContent();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->Cached);
  EXPECT_EQ(r->Manifest.Sequence, 4u);
  EXPECT_EQ(std::string(r->Hero.begin(), r->Hero.end()), kHero);
  EXPECT_EQ(engine->state().HighestAccepted("content:launcher-pc"), 4u);
  EXPECT_EQ(engine->state().HighestAccepted("launcher-pc"), 0u);
  EXPECT_EQ(test::readFile(cacheFile()), signedContent(content(4)));
  EXPECT_EQ(test::fileMode(cacheFile()), 0600u);
  EXPECT_EQ(test::readFile(heroCache()), kHero);
  EXPECT_EQ(test::fileMode(heroCache()), 0600u);
  // The cache name keeps the extension's case and is addressed by hash.
  EXPECT_EQ(engine->contentAssetCachePath("other/place/Hero.PNG", 1, hashOf(kHero)), heroCache());

  // The same sequence again is accepted; the hero now comes from the asset cache.
  realm.server.serve(kHeroPath, test::status(500));
  auto again = engine->LoadLauncherContent();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->Cached);
  EXPECT_EQ(again->Hero.size(), kHero.size());
}

TEST_F(ContentLoad, ServerDownUsesTheCache) {
  serveContent(content(2));
  realm.server.serve(kHeroPath, test::ok(kHero));
  ASSERT_TRUE(realm.engine()->LoadLauncherContent());
  realm.server.stop();

  auto r = realm.engine()->LoadLauncherContent();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Cached);
  EXPECT_EQ(r->Manifest.Sequence, 2u);
  EXPECT_EQ(r->Hero.size(), kHero.size());

  // Offline with an empty asset cache: content without hero, no network needed.
  fs::remove(heroCache());
  r = realm.engine()->LoadLauncherContent();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Cached);
  EXPECT_TRUE(r->Hero.empty());
}

TEST_F(ContentLoad, RefusedRemoteFallsBackToTheUnchangedCache) {
  serveContent(content(5));
  realm.server.serve(kHeroPath, test::ok(kHero));
  auto engine = realm.engine();
  ASSERT_TRUE(engine->LoadLauncherContent());
  const std::string cached = test::readFile(cacheFile());

  json expired = content(6);
  expired["issued"] = "2001-01-01T00:00:00Z";
  expired["expires"] = "2001-01-02T00:00:00Z";
  json otherChannel = content(6);
  otherChannel["channel"] = "launcher-mac";
  struct Case {
    const char* name;
    std::string envelope;
    std::string remoteText;
  } cases[] = {
      {"expired", signedContent(expired), "launcher content has expired"},
      {"other channel", signedContent(otherChannel),
       "release is for a different channel: asked for \"launcher-pc\", content is for \"launcher-mac\""},
      {"older than the watermark", signedContent(content(4)),
       "release sequence is older than one already accepted: content #4, already accepted #5"},
      {"untrusted key", test::signContentEnvelopeJson(realm.releaseKey, content(6).dump()), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    realm.server.serve(kContentPath, test::ok(c.envelope));
    auto r = engine->LoadLauncherContent();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->Cached);
    EXPECT_EQ(r->Manifest.Sequence, 5u);
    EXPECT_EQ(test::readFile(cacheFile()), cached);
  }
}

TEST_F(ContentLoad, BothFailingNamesBothCauses) {
  json expired = content(1);
  expired["issued"] = "2001-01-01T00:00:00Z";
  expired["expires"] = "2001-01-02T00:00:00Z";
  test::writeFile(cacheFile(), signedContent(expired));
  realm.server.serve(kContentPath, test::status(404));
  auto r = realm.engine()->LoadLauncherContent();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "launcher content unavailable: remote: no signed launcher content for channel \"launcher-pc\"; "
            "cache: launcher content has expired");
  EXPECT_FALSE(is(r.error(), ErrContentExpired));  // the combined message keeps no kind

  fs::remove(cacheFile());
  r = realm.engine()->LoadLauncherContent();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "launcher content unavailable: remote: no signed launcher content for channel \"launcher-pc\"; cache: open "))
      << r.error().text();
}

TEST_F(ContentLoad, ACacheThatIsNotASmallRegularFileIsUnavailableAtOnce) {
  realm.server.stop();
  const std::string good = signedContent(content(2));
  struct Case {
    const char* name;
    std::function<void()> plant;
    std::string cacheText;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(cacheFile().c_str(), 0600), 0); },
       "read " + cacheFile() + ": not a regular file"},
      // A valid cached envelope, but past the limit of 2 MiB.
      {"oversize", [&] { test::writeFile(cacheFile(), good + std::string(2 << 20, ' ')); },
       "read " + cacheFile() + ": larger than 2097152 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(cacheFile());
    fs::create_directories(fs::path(cacheFile()).parent_path());
    c.plant();
    auto r = test::returnsWithin(c.name, [&] { return realm.engine()->LoadLauncherContent(); });
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with("launcher content unavailable: remote: ")) << r.error().text();
    EXPECT_TRUE(r.error().text().ends_with("; cache: " + c.cacheText)) << r.error().text();
  }
}

TEST_F(ContentLoad, AFifoInTheAssetCacheIsNoHeroAndIsReplacedOnline) {
  serveContent(content(2));
  realm.server.serve(kHeroPath, test::ok(kHero));
  fs::create_directories(fs::path(heroCache()).parent_path());
  ASSERT_EQ(::mkfifo(heroCache().c_str(), 0600), 0);
  auto online = test::returnsWithin("online load", [&] { return realm.engine()->LoadLauncherContent(); });
  ASSERT_TRUE(online) << online.error().text();
  EXPECT_EQ(std::string(online->Hero.begin(), online->Hero.end()), kHero);
  EXPECT_EQ(test::readFile(heroCache()), kHero);

  realm.server.stop();
  fs::remove(heroCache());
  ASSERT_EQ(::mkfifo(heroCache().c_str(), 0600), 0);
  auto offline = test::returnsWithin("offline load", [&] { return realm.engine()->LoadLauncherContent(); });
  ASSERT_TRUE(offline) << offline.error().text();
  EXPECT_TRUE(offline->Cached);
  EXPECT_TRUE(offline->Hero.empty());
}

// The cache is read as a fetched envelope is: unknown members are skipped, but nesting beyond
// the readers' bound makes it unreadable.
TEST_F(ContentLoad, ACacheNestedBeyondTheBoundIsUnreadable) {
  realm.server.serve(kContentPath, test::status(404));
  auto cacheWithExtra = [&](std::size_t depth) {
    const std::string env = signedContent(content(3));
    test::writeFile(cacheFile(), R"({"pad":)" + test::nestedObjects(depth) + "," + env.substr(1));
  };
  cacheWithExtra(jsonf::kMaxJsonDepth - 1);
  auto r = realm.engine()->LoadLauncherContent();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Cached);
  EXPECT_EQ(r->Manifest.Sequence, 3u);

  cacheWithExtra(jsonf::kMaxJsonDepth);
  r = realm.engine()->LoadLauncherContent();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "launcher content unavailable: remote: no signed launcher content for channel \"launcher-pc\"; "
            "cache: JSON nests deeper than 16 levels");
}

// Content for "LAUNCHER-PC" passes the channel check, so its watermark must hold for every
// spelling; acceptance still records the document's own text.
TEST_F(ContentLoad, TheWatermarkHoldsForEverySpellingOfTheChannel) {
  auto engine = realm.engine();
  ASSERT_TRUE(engine->state().Accept("content:LAUNCHER-PC", 5));
  ASSERT_TRUE(engine->state().Accept("launcher-pc", 50));  // a release key, not content
  ASSERT_TRUE(engine->state().Accept("CONTENT:launcher-pc", 50));
  realm.server.serve(kHeroPath, test::ok(kHero));

  serveContent(content(3));
  auto r = engine->LoadLauncherContent();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with(
      "launcher content unavailable: remote: release sequence is older than one already accepted: content #3, "
      "already accepted #5; cache: "))
      << r.error().text();
  EXPECT_EQ(engine->state().HighestAccepted("content:launcher-pc"), 0u);

  json mixed = content(4);
  mixed["channel"] = "Launcher-PC";
  serveContent(mixed);
  r = engine->LoadLauncherContent();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().find("content #4, already accepted #5") != std::string::npos) << r.error().text();

  serveContent(content(5));
  r = engine->LoadLauncherContent();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(engine->state().HighestAccepted("content:launcher-pc"), 5u);
  EXPECT_EQ(engine->state().HighestAccepted("content:LAUNCHER-PC"), 5u);

  serveContent(content(6));
  r = engine->LoadLauncherContent();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(engine->state().HighestAccepted("content:launcher-pc"), 6u);
  EXPECT_EQ(engine->state().HighestAccepted("content:LAUNCHER-PC"), 5u);
  EXPECT_EQ(OpenState(engine->config().StatePath)->HighestAccepted("content:launcher-pc"), 6u);
}

TEST_F(ContentLoad, HeroWithAWrongSizeIsDroppedButTheContentIsKept) {
  serveContent(content(3));
  realm.server.serve(kHeroPath, test::ok(kHero.substr(1)));
  auto r = realm.engine()->LoadLauncherContent();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Hero.empty());
  EXPECT_FALSE(fs::exists(heroCache()));
  EXPECT_EQ(test::readFile(cacheFile()), signedContent(content(3)));
}

TEST_F(ContentLoad, NoContentKeysOrChannelMeansNoContentAndNoRequest) {
  serveContent(content(1));
  EXPECT_TRUE(is(realm.engine(/*withContentKey=*/false)->LoadLauncherContent().error(), ErrNoContentKeys));
  Config c = realm.config();
  c.ContentChannel.clear();
  auto e = Engine::NewEngine(test::trustWith({realm.releaseKey}, {realm.contentKey}), c);
  ASSERT_TRUE(e);
  EXPECT_TRUE(is((*e)->LoadLauncherContent().error(), ErrNoContentKeys));
  EXPECT_EQ(realm.server.count(kContentPath), 0u);
}

TEST(ContentAssetMatches, SizeAndLowerCaseHashByteForByte) {
  const std::string bytes = "abc";
  const std::string h = hashOf(bytes);
  std::string upper = h;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(contentAssetMatches(asBytes(bytes), "x.png", 3, h));
  EXPECT_FALSE(contentAssetMatches(asBytes(bytes), "x.png", 4, h));
  EXPECT_FALSE(contentAssetMatches(asBytes(bytes), "x.png", 3, upper));
  EXPECT_FALSE(contentAssetMatches(asBytes("abd"), "x.png", 3, h));
}

}  // namespace
}  // namespace vy::core
