#include "launcher/core/release/key_document.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "tests/support/keys.h"
#include "tools/release-sign/key_signing.h"

namespace vy::core {
namespace {

using sign::KeyPair;

struct Realm {
  std::vector<KeyPair> roots{test::newKey(), test::newKey(), test::newKey()};
  KeyPair release = test::newKey(), content = test::newKey(), added = test::newKey();
  std::vector<KeyPair> next{test::newKey(), test::newKey()};

  RootSet builtinRoots() const {
    RootSet r{test::keyMap(roots), 2};
    return r;
  }
  static RootSet setOf(const std::vector<KeyPair>& keys, int threshold) { return {test::keyMap(keys), threshold}; }
};

nlohmann::json docJson(std::uint64_t sequence) {
  return {{"schema", 1},
          {"sequence", sequence},
          {"issued", "2027-01-01T00:00:00Z"},
          {"expires", "2028-01-01T00:00:00Z"},
          {"release_keys", nlohmann::json::array()},
          {"content_keys", nlohmann::json::array()},
          {"revoked", nlohmann::json::array()}};
}

TEST(KeyDocument, TheThresholdCountsDistinctRootKeysWhoseSignaturesHold) {
  const Realm realm;
  const std::string doc = docJson(3).dump();
  const auto sig = [&](const KeyPair& k, std::string_view bytes) { return sign::signKeyDocument(k, bytes); };
  struct Case {
    const char* name;
    std::vector<KeySignature> signatures;
    std::string err;  // empty: accepted
  } cases[] = {
      {"two of three roots", {sig(realm.roots[0], doc), sig(realm.roots[2], doc)}, ""},
      {"all three roots", {sig(realm.roots[0], doc), sig(realm.roots[1], doc), sig(realm.roots[2], doc)}, ""},
      {"one root short",
       {sig(realm.roots[1], doc)},
       "key document does not verify: signed by 1 of the 2 root keys it needs"},
      {"the same root signature twice",
       {sig(realm.roots[1], doc), sig(realm.roots[1], doc)},
       "key document does not verify: signed by 1 of the 2 root keys it needs"},
      {"a release key in place of a root",
       {sig(realm.roots[0], doc), sig(realm.release, doc)},
       "key document does not verify: signed by 1 of the 2 root keys it needs"},
      {"a content key under a root's key id",
       {sig(realm.roots[0], doc), {realm.roots[1].keyID(), sig(realm.content, doc).Sig}},
       "key document does not verify: signed by 1 of the 2 root keys it needs"},
      {"a root's signature over other bytes",
       {sig(realm.roots[0], doc), sig(realm.roots[1], docJson(4).dump())},
       "key document does not verify: signed by 1 of the 2 root keys it needs"},
      {"a signature that is not base64",
       {sig(realm.roots[0], doc), {realm.roots[1].keyID(), "!!"}},
       "key document does not verify: signed by 1 of the 2 root keys it needs"},
      {"no signatures", {}, "key document does not verify: signed by 0 of the 2 root keys it needs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeyEnvelope e;
    e.Keys = base64Encode(asBytes(doc));
    e.Signatures = c.signatures;
    // Through the JSON form, as the launcher reads it.
    auto decoded = decodeKeyEnvelope(encodeKeyEnvelope(e));
    ASSERT_TRUE(decoded) << decoded.error().text();
    auto verified = VerifyKeys(*decoded, realm.builtinRoots());
    if (c.err.empty()) {
      ASSERT_TRUE(verified) << verified.error().text();
      EXPECT_EQ(verified->Document.Sequence, 3u);
    } else {
      ASSERT_FALSE(verified);
      EXPECT_TRUE(is(verified.error(), ErrBadKeyDocument));
      EXPECT_EQ(verified.error().text(), c.err);
    }
  }
}

TEST(KeyDocument, DocumentsThatLaunchersMustRefuse) {
  const Realm realm;
  const std::vector<KeyPair> two{realm.roots[0], realm.roots[1]};
  const auto edited = [](const std::function<void(nlohmann::json&)>& edit) {
    nlohmann::json d = docJson(3);
    edit(d);
    return d.dump();
  };
  struct Case {
    const char* name;
    std::string doc;
    std::string err;
  } cases[] = {
      {"schema 2", edited([](auto& d) { d["schema"] = 2; }), "key document does not verify: unsupported schema 2"},
      {"sequence 0", edited([](auto& d) { d["sequence"] = 0; }),
       "key document does not verify: sequence must be greater than zero"},
      {"no issue time", edited([](auto& d) { d.erase("issued"); }),
       "key document does not verify: issued time is required"},
      {"expiry before issue", edited([](auto& d) { d["expires"] = "2026-01-01T00:00:00Z"; }),
       "key document does not verify: expiry must be after issue time"},
      {"a revoked entry that is no key id", edited([](auto& d) { d["revoked"] = {"ABCDEF0123456789"}; }),
       "key document does not verify: revoked entry \"ABCDEF0123456789\" is not a key id"},
      {"a release key of 31 bytes", edited([](auto& d) { d["release_keys"] = {base64Encode(Bytes(31, 1))}; }),
       "key document does not verify: release_keys entry is 31 bytes, want 32"},
      {"a negative recovery value", edited([](auto& d) {
         d["recovery"] = {{"c", -1}};
       }),
       "key document does not verify: recovery value for \"c\" is not an unsigned 64-bit integer"},
      {"root threshold above the named roots", edited([&](auto& d) {
         d["root_keys"] = {realm.roots[0].publicBase64()};
         d["root_threshold"] = 2;
       }),
       "key document does not verify: root_threshold 2 is not between 1 and 1"},
      {"a next root that is also a release key", edited([&](auto& d) {
         d["root_keys"] = {realm.roots[0].publicBase64(), realm.roots[1].publicBase64()};
         d["root_threshold"] = 2;
         d["release_keys"] = {realm.roots[0].publicBase64()};
       }),
       "key document does not verify: a root key is also a release or content key"},
      {"a release key that is a root in force",
       edited([&](auto& d) { d["release_keys"] = {realm.roots[2].publicBase64()}; }),
       "key document does not verify: a root key is also a release or content key"},
      {"not JSON", "{\"schema\": 1,", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto verified = VerifyKeys(sign::keyEnvelope(c.doc, two), realm.builtinRoots());
    ASSERT_FALSE(verified);
    EXPECT_TRUE(is(verified.error(), ErrBadKeyDocument)) << verified.error().text();
    if (!c.err.empty()) {
      EXPECT_EQ(verified.error().text(), c.err);
    }
  }
}

TEST(KeyDocument, EnvelopesAreBoundedBeforeTheyAreParsed) {
  const std::string padding(kKeyDocumentLimit, ' ');
  const std::string justInside = "{}" + padding.substr(2);
  EXPECT_TRUE(decodeKeyEnvelope(justInside));
  auto over = decodeKeyEnvelope(justInside + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "key document does not verify: key document exceeds 256 KiB");

  KeyEnvelope many;
  many.Signatures.assign(kMaxKeySignatures + 1, KeySignature{"0000000000000000", "AA=="});
  auto refused = decodeKeyEnvelope(encodeKeyEnvelope(many));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "more than 32 signatures");
}

TEST(KeyDocument, RotationNeedsTheThresholdOfTheOldAndTheNewRoots) {
  const Realm realm;
  nlohmann::json rot = docJson(4);
  rot["root_keys"] = {realm.next[0].publicBase64(), realm.next[1].publicBase64()};
  rot["root_threshold"] = 2;
  const std::string rotation = rot.dump();
  const std::vector<KeyPair> oldTwo{realm.roots[0], realm.roots[1]};
  std::vector<KeyPair> both = oldTwo;
  both.insert(both.end(), realm.next.begin(), realm.next.end());
  const std::vector<KeyPair> oldAndOneNew{realm.roots[0], realm.roots[1], realm.next[0]};
  const std::vector<KeyPair> oneOldAndNew{realm.roots[0], realm.next[0], realm.next[1]};

  EXPECT_EQ(VerifyKeys(sign::keyEnvelope(rotation, oldTwo), realm.builtinRoots()).error().text(),
            "key document does not verify: signed by 0 of the 2 new root keys it needs");
  EXPECT_EQ(VerifyKeys(sign::keyEnvelope(rotation, oldAndOneNew), realm.builtinRoots()).error().text(),
            "key document does not verify: signed by 1 of the 2 new root keys it needs");
  // One leaked old root with a set of its own choosing gets nowhere.
  EXPECT_EQ(VerifyKeys(sign::keyEnvelope(rotation, oneOldAndNew), realm.builtinRoots()).error().text(),
            "key document does not verify: signed by 1 of the 2 root keys it needs");
  auto rotated = VerifyKeys(sign::keyEnvelope(rotation, both), realm.builtinRoots());
  ASSERT_TRUE(rotated) << rotated.error().text();
  EXPECT_EQ(rotated->Roots.Keys, test::keyMap(realm.next));

  // After the rotation only the new roots sign; a launcher that knows only the built-in roots
  // follows the chain the envelope carries.
  const std::string later = docJson(5).dump();
  const KeyEnvelope rotationEnvelope = sign::keyEnvelope(rotation, both);
  auto followed = VerifyKeys(sign::keyEnvelope(later, realm.next, {rotationEnvelope}), realm.builtinRoots());
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->Document.Sequence, 5u);
  EXPECT_EQ(followed->Roots.Keys, test::keyMap(realm.next));
  EXPECT_FALSE(VerifyKeys(sign::keyEnvelope(later, realm.next), realm.builtinRoots()));
  // The old roots alone no longer count once the chain has rotated.
  EXPECT_EQ(VerifyKeys(sign::keyEnvelope(later, oldTwo, {rotationEnvelope}), realm.builtinRoots()).error().text(),
            "key document does not verify: signed by 0 of the 2 root keys it needs");
  // A chain whose document is not newer than its rotation is refused.
  EXPECT_EQ(VerifyKeys(sign::keyEnvelope(docJson(4).dump(), realm.next, {rotationEnvelope}), realm.builtinRoots())
                .error()
                .text(),
            "key document does not verify: document is older than its rotations");
}

TEST(KeyDocument, KeysInForceAddAndRevokeAcrossBuiltInAndAddedKeys) {
  const Realm realm;
  const Trust builtin = test::trustWith({realm.release}, {realm.content});
  KeyDocument doc;
  doc.ReleaseKeys = {realm.added.publicKey};
  doc.Revoked = {realm.release.keyID(), realm.content.keyID()};
  const Trust inForce = keysInForce(builtin, doc);
  EXPECT_EQ(inForce.Keys, test::keyMap({realm.added}));
  EXPECT_TRUE(inForce.ContentKeys.empty());
  EXPECT_EQ(inForce.Revoked, (std::set<std::string>{realm.release.keyID(), realm.content.keyID()}));
  // A key the document both adds and revokes stays revoked.
  doc.Revoked.insert(realm.added.keyID());
  EXPECT_TRUE(keysInForce(builtin, doc).Keys.empty());
}

}  // namespace
}  // namespace vy::core
