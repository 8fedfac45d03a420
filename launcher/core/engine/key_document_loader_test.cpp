#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/engine/engine.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/state.h"
#include "tests/support/engine_realm.h"
#include "tools/release-sign/key_signing.h"

namespace vy::core {
namespace {

using enginetest::kChannel;
using enginetest::Realm;
using enginetest::RecordingProgress;
using nlohmann::json;
using Files = std::vector<std::pair<std::string, std::string>>;
namespace fs = std::filesystem;

constexpr std::uint64_t kHuge = 18446744073709551615u;

// A realm whose launcher has two built-in release keys, one of which leaks, and two of three
// offline root keys to sign its key document.
class KeyDocumentTest : public ::testing::Test {
 protected:
  void SetUp() override { realm.mark(); }

  std::unique_ptr<Engine> engine() {
    Trust trust = test::trustWith({realm.releaseKey, leaked}, {realm.contentKey});
    trust.RootKeys = test::keyMap(roots);
    trust.RootThreshold = 2;
    EngineOptions options;
    options.Env = &realm.env;
    auto e = Engine::NewEngine(trust, realm.config(), std::move(options));
    if (!e) throw std::runtime_error(e.error().text());
    return std::move(*e);
  }

  static json keyDoc(std::uint64_t sequence, const std::function<void(json&)>& edit = {}) {
    json d = {
        {"schema", 1}, {"sequence", sequence}, {"issued", "2026-12-01T00:00:00Z"}, {"expires", "2027-06-01T00:00:00Z"}};
    if (edit) edit(d);
    return d;
  }
  std::string signedBy(const json& doc, const std::vector<sign::KeyPair>& keys) {
    return encodeKeyEnvelope(sign::keyEnvelope(doc.dump(), keys));
  }
  void serveKeys(const std::string& body) { realm.server.serve("/v1/keys", test::ok(body)); }
  // The leaked key's release, at the top of the sequence range.
  void offerLeaked() {
    const json r = realm.release(kHuge, files);
    for (const auto& [path, bytes] : files) realm.serveFile(path, test::ok(bytes));
    realm.server.serve(std::string("/v1/") + kChannel + "/release", test::ok(test::signEnvelopeJson(leaked, r.dump())));
  }
  json revokeLeaked(std::uint64_t sequence) {
    return keyDoc(sequence, [&](json& d) {
      d["revoked"] = {leaked.keyID()};
      d["recovery"] = {{kChannel, 5}};
    });
  }
  Result<EngineResult> update(RecordingProgress* p = nullptr) { return engine()->Update(std::stop_token{}, p); }
  std::uint64_t watermark() { return OpenState(realm.root / ".vylauncher/state.json")->HighestAccepted(kChannel); }

  Realm realm;
  sign::KeyPair leaked = test::newKey();
  std::vector<sign::KeyPair> roots{test::newKey(), test::newKey(), test::newKey()};
  Files files{{"game", "genuine game"}};
};

TEST_F(KeyDocumentTest, ARevokedKeysWatermarkReturnsAndTheGenuineReleaseInstalls) {
  realm.offer(5, files);
  ASSERT_TRUE(update());
  offerLeaked();
  ASSERT_TRUE(update());
  ASSERT_EQ(watermark(), kHuge);
  // Locked out: every genuine release is now a downgrade.
  realm.offer(6, files);
  EXPECT_TRUE(is(update().error(), ErrDowngrade));

  serveKeys(signedBy(revokeLeaked(1), {roots[0], roots[2]}));
  RecordingProgress p;
  auto done = update(&p);
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(done->Release.Sequence, 6u);
  EXPECT_EQ(watermark(), 6u);
  EXPECT_EQ(p.messages.front(),
            fmt::format("the realm revoked the key that raised {} to #{}; it returns to #5", kChannel, kHuge));
  EXPECT_EQ(test::readFile(realm.root / ".vylauncher/keys.json"), signedBy(revokeLeaked(1), {roots[0], roots[2]}));

  // The leaked release replayed after the recovery is refused as revoked, whatever the server
  // does with the key document now: the accepted copy stands in for it.
  offerLeaked();
  for (const test::Reply& keys : {test::ok(signedBy(revokeLeaked(1), {roots[0], roots[2]})), test::status(404)}) {
    realm.server.serve("/v1/keys", keys);
    auto refused = update();
    ASSERT_FALSE(refused);
    EXPECT_TRUE(is(refused.error(), ErrRevokedKey));
    EXPECT_EQ(refused.error().text(),
              "release signed by a key the realm has revoked (key_id \"" + leaked.keyID() + "\")");
    EXPECT_EQ(watermark(), 6u);
  }
}

TEST_F(KeyDocumentTest, RefusedDocumentsLeaveTheKeysInForceAsTheyWere) {
  const sign::KeyPair stranger = test::newKey();
  struct Case {
    const char* name;
    std::function<std::string()> served;
    std::string warning;  // empty: none
  } cases[] = {
      {"signed by a release key instead of the roots",
       [&] {
         return signedBy(revokeLeaked(2), {roots[0], realm.releaseKey});
       },
       "warning: the realm's key document could not be used: key document does not verify: signed by 1 of the 2 root "
       "keys "
       "it needs"},
      {"the same root signature twice",
       [&] {
         KeyEnvelope e = sign::keyEnvelope(revokeLeaked(2).dump(), {roots[1], roots[1]});
         return encodeKeyEnvelope(e);
       },
       "warning: the realm's key document could not be used: key document does not verify: signed by 1 of the 2 root "
       "keys "
       "it needs"},
      {"an older document replayed",
       [&] {
         return signedBy(keyDoc(1), {roots[0], roots[1]});
       },
       "warning: the realm's key document could not be used: key document does not verify: key document #1 is older "
       "than "
       "#2 accepted before"},
      {"not JSON", [] { return std::string("{\"keys\":"); },
       "warning: the realm's key document could not be used: parse key document: "},
      {"not published", [] { return std::string(); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(realm.root / ".vylauncher/state.json");
    fs::remove(realm.root / ".vylauncher/keys.json");
    // Document #2 adds the stranger's key; then the hostile one is served.
    realm.offer(5, files);
    serveKeys(
        signedBy(keyDoc(2, [&](json& d) { d["release_keys"] = {stranger.publicBase64()}; }), {roots[0], roots[1]}));
    ASSERT_TRUE(update());
    const std::string body = c.served();
    if (body.empty()) {
      realm.server.serve("/v1/keys", test::status(404));
    } else {
      serveKeys(body);
    }
    RecordingProgress p;
    auto e = engine();
    auto fetched = e->Fetch(nullptr, &p);
    ASSERT_TRUE(fetched) << fetched.error().text();
    EXPECT_TRUE(e->keysInForce()->Keys.contains(stranger.keyID()));
    EXPECT_TRUE(e->keysInForce()->Keys.contains(leaked.keyID()));
    if (c.warning.empty()) {
      EXPECT_TRUE(p.messages.empty());
    } else {
      ASSERT_EQ(p.messages.size(), 1u);
      EXPECT_TRUE(p.messages[0].starts_with(c.warning)) << p.messages[0];
    }
  }
}

TEST_F(KeyDocumentTest, ACopyThatNoLongerVerifiesIsNeverUsed) {
  realm.offer(5, files);
  serveKeys(signedBy(revokeLeaked(3), {roots[0], roots[1]}));
  ASSERT_TRUE(update());
  const std::string cache = realm.root / ".vylauncher/keys.json";
  // The revocation taken out of the copy, its signatures kept.
  json altered = json::parse(test::readFile(cache));
  altered["keys"] = base64Encode(asBytes(keyDoc(3).dump()));
  test::writeFile(cache, altered.dump());

  // The server has it: the fetched document wins and the copy is written again.
  ASSERT_TRUE(update());
  EXPECT_EQ(test::readFile(cache), signedBy(revokeLeaked(3), {roots[0], roots[1]}));

  // The server does not: a document accepted before cannot be told from nothing, so the
  // update stops rather than bring the revoked key back.
  test::writeFile(cache, altered.dump());
  realm.server.serve("/v1/keys", test::status(404));
  auto refused = update();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "the key document #3 accepted before is unavailable: remote: no key document published; cache: key "
            "document does not verify: signed by 0 of the 2 root keys it needs");
}

TEST_F(KeyDocumentTest, AnExpiredDocumentWarnsAndStillRevokes) {
  realm.offer(5, files);
  serveKeys(signedBy(keyDoc(1,
                            [&](json& d) {
                              d["revoked"] = {leaked.keyID()};
                              d["expires"] = "2026-12-10T00:00:00Z";
                            }),
                     {roots[0], roots[1]}));
  RecordingProgress p;
  ASSERT_TRUE(update(&p));
  EXPECT_EQ(p.messages.front(),
            "warning: key document #1 was due to be replaced by 2026-12-10; the server may be out of date or your "
            "connection held back");
  offerLeaked();
  EXPECT_TRUE(is(update().error(), ErrRevokedKey));
}

TEST_F(KeyDocumentTest, RevokedContentKeysAreRefusedWithTheirOwnKind) {
  serveKeys(signedBy(keyDoc(1, [&](json& d) { d["revoked"] = {realm.contentKey.keyID()}; }), {roots[0], roots[1]}));
  const json content = {{"schema", 1}, {"channel", "launcher-pc"}, {"sequence", 1}, {"issued", "2026-12-01T00:00:00Z"}};
  realm.server.serve("/v1/launcher-pc/content",
                     test::ok(test::signContentEnvelopeJson(realm.contentKey, content.dump())));
  auto loaded = engine()->LoadLauncherContent();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().text().starts_with(
      "launcher content unavailable: remote: launcher content is signed by a revoked key (key_id \"" +
      realm.contentKey.keyID() + "\"); cache: "))
      << loaded.error().text();
}

// The window loads content on its own thread beside the first update: both meet the same
// revocations, and the refreshes never run side by side.
TEST_F(KeyDocumentTest, ContentAndUpdateOnTwoThreadsShareOneKeyDocument) {
  realm.offer(5, files);
  serveKeys(signedBy(keyDoc(1, [&](json& d) { d["revoked"] = {leaked.keyID()}; }), {roots[0], roots[1]}));
  const json content = {{"schema", 1}, {"channel", "launcher-pc"}, {"sequence", 1}, {"issued", "2026-12-01T00:00:00Z"}};
  realm.server.serve("/v1/launcher-pc/content",
                     test::ok(test::signContentEnvelopeJson(realm.contentKey, content.dump())));
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    auto e = engine();
    Result<ContentResult> loaded = fail(Error("not run"));
    std::thread contentThread([&] { loaded = e->LoadLauncherContent(); });
    auto updated = e->Update(std::stop_token{});
    contentThread.join();
    ASSERT_TRUE(updated) << updated.error().text();
    ASSERT_TRUE(loaded) << loaded.error().text();
    EXPECT_FALSE(e->keysInForce()->Keys.contains(leaked.keyID()));
  }
  std::size_t keyRequests = 0;
  for (const test::SeenRequest& r : realm.server.requests()) keyRequests += r.Path == "/v1/keys" ? 1 : 0;
  // One for each update, and one more only when the content came first.
  EXPECT_GE(keyRequests, 5u);
  EXPECT_LE(keyRequests, 10u);
}

}  // namespace
}  // namespace vy::core
