#include "launcher/core/release/envelope.h"

#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/json_bounded.h"
#include "tests/support/json_shapes.h"
#include "tests/support/keys.h"

namespace vy::core {
namespace {

using jsonf::kMaxJsonDepth;
using test::nestedArrays;
using test::nestedObjects;

const std::string kRelease = R"({"channel":"linux-x86_64","sequence":7,"version":"1.2.0",)"
                             R"("issued":"2026-01-02T03:04:05Z","files":[)"
                             R"({"path":"bin/game","size":3,"sha256":")" +
                             std::string(64, 'a') +
                             R"(","critical":true,"executable":true},)"
                             R"({"path":"data/a.pak","size":5,"sha256":")" +
                             std::string(64, 'B') + R"("}],"launch":{"exe":"bin/game","args":["-x"]}})";

std::string sigOfLength(std::size_t n) { return base64Encode(Bytes(n, 0xab)); }

class EnvelopeVerify : public ::testing::Test {
 protected:
  sign::KeyPair key_ = test::newKey();
  sign::KeyPair other_ = test::newKey();
  KeyMap trusted_ = test::keyMap({key_});
};

TEST_F(EnvelopeVerify, ReturnsTheSignedRelease) {
  auto r = test::signEnvelope(key_, kRelease).Verify(trusted_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Channel, "linux-x86_64");
  EXPECT_EQ(r->Sequence, 7u);
  ASSERT_EQ(r->Files.size(), 2u);
  EXPECT_EQ(r->Files[1].Path, "data/a.pak");
  EXPECT_EQ(r->Launch.Exe, "bin/game");
}

TEST_F(EnvelopeVerify, UsesOnlyTheKeyTheEnvelopeNames) {
  // Both keys trusted, the envelope names the other one: its signature must not pass
  // just because some trusted key made it.
  const KeyMap both = test::keyMap({key_, other_});
  Envelope e = test::signEnvelope(key_, kRelease);
  ASSERT_TRUE(e.Verify(both));
  e.KeyID = other_.keyID();
  auto r = e.Verify(both);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrBadSignature));
  EXPECT_EQ(r.error().text(), "release signature does not verify");
}

// Each failure in the order the checks run; every case also breaks something checked later,
// so the case shows which check comes first.
TEST_F(EnvelopeVerify, ReportsTheFirstFailureWithItsKindAndText) {
  const std::string untrustedID = other_.keyID();
  std::string upperID = key_.keyID();
  for (char& c : upperID) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  ASSERT_NE(upperID, key_.keyID());
  const std::string goodSig = test::signEnvelope(key_, kRelease).Sig;
  ASSERT_EQ(goodSig.substr(goodSig.size() - 2), "==");

  std::string flipped = kRelease;
  flipped[flipped.find("7")] = '8';
  const std::string respaced = nlohmann::json::parse(kRelease).dump(1);

  struct Case {
    const char* name;
    std::function<void(Envelope&)> change;
    const Error& kind;
    std::string text;
  };
  const std::string untrustedText = "release signed by a key this launcher does not trust (key_id ";
  const Case cases[] = {
      {"empty sig, untrusted key", [&](Envelope& e) { e.Sig.clear(), e.KeyID = untrustedID; }, ErrNoSignature,
       "release has no signature"},
      {"key id in upper case", [&](Envelope& e) { e.KeyID = upperID; }, ErrUntrustedKey,
       untrustedText + "\"" + upperID + "\")"},
      {"untrusted key, malformed sig", [&](Envelope& e) { e.KeyID = untrustedID, e.Sig = "!!"; }, ErrUntrustedKey,
       untrustedText + "\"" + untrustedID + "\")"},
      {"key id needing escapes", [&](Envelope& e) { e.KeyID = "a\"b\n"; }, ErrUntrustedKey,
       untrustedText + "\"a\\\"b\\n\")"},
      {"empty key id", [&](Envelope& e) { e.KeyID.clear(); }, ErrUntrustedKey, untrustedText + "\"\")"},
      {"sig in the URL-safe alphabet",
       [&](Envelope& e) {
         e.Sig = base64Encode(Bytes(64, 0xff));
         for (char& c : e.Sig)
           if (c == '/') c = '_';
         e.Release = "!";
       },
       ErrBadSignature, "release signature does not verify: signature is not base64"},
      {"sig without padding",
       [&](Envelope& e) {
         e.Sig = goodSig.substr(0, goodSig.size() - 2);
         e.Release = "!";
       },
       ErrBadSignature, "release signature does not verify: signature is not base64"},
      {"sig of 63 bytes",
       [&](Envelope& e) {
         e.Sig = sigOfLength(63);
         e.Release = "!";
       },
       ErrBadSignature, "release signature does not verify: wrong length"},
      {"sig of 65 bytes",
       [&](Envelope& e) {
         e.Sig = sigOfLength(65);
         e.Release = "!";
       },
       ErrBadSignature, "release signature does not verify: wrong length"},
      {"release not base64", [&](Envelope& e) { e.Release = base64Encode(asBytes(kRelease)) + "="; },
       ErrMalformedRelease, "release document is malformed: release is not base64"},
      {"release not base64, sig of another key",
       [&](Envelope& e) {
         e.Release = "a b";
         e.Sig = test::signEnvelope(other_, kRelease).Sig;
       },
       ErrMalformedRelease, "release document is malformed: release is not base64"},
      {"sig of another key", [&](Envelope& e) { e.Sig = test::signEnvelope(other_, kRelease).Sig; }, ErrBadSignature,
       "release signature does not verify"},
      {"one byte of the release changed", [&](Envelope& e) { e.Release = base64Encode(asBytes(flipped)); },
       ErrBadSignature, "release signature does not verify"},
      {"same JSON with other spacing", [&](Envelope& e) { e.Release = base64Encode(asBytes(respaced)); },
       ErrBadSignature, "release signature does not verify"},
      {"sig of zero bytes", [&](Envelope& e) { e.Sig = sigOfLength(64); }, ErrBadSignature,
       "release signature does not verify"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Envelope e = test::signEnvelope(key_, kRelease);
    c.change(e);
    auto r = e.Verify(trusted_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), c.kind));
    EXPECT_EQ(r.error().text(), c.text);
  }
}

// Correctly signed documents that must still be refused: the signature proves who sent
// them, not that the launcher can use them.
TEST_F(EnvelopeVerify, RefusesSignedDocumentsThatAreNotValidReleases) {
  const std::string hash(64, '0');
  struct Case {
    const char* name;
    std::string json;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "not json",
       "release document is malformed: [json.exception.parse_error.101] parse error at line 1, column 2: "
       "syntax error while parsing value - invalid literal; last read: 'no'"},
      {"empty", "",
       "release document is malformed: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"array", "[]",
       "release document is malformed: [json.exception.type_error.302] type must be object, but is array"},
      {"wrong type", R"({"channel":5})",
       "release document is malformed: [json.exception.type_error.302] type must be string, but is number"},
      {"unsafe path", R"({"channel":"c","files":[{"path":"../x","sha256":")" + hash + R"("}],"launch":{"exe":"../x"}})",
       "release document is malformed: unsafe path \"../x\""},
      {"NUL written as an escape",
       R"({"channel":"c","files":[{"path":"game.exe","sha256":")" + hash +
           R"("},)"
           R"({"path":"game.exe\u0000.bak","sha256":")" +
           hash + R"("}],"launch":{"exe":"game.exe"}})",
       "release document is malformed: unsafe path \"game.exe\\x00.bak\""},
      {"no channel", R"({"files":[{"path":"a","sha256":")" + hash + R"("}],"launch":{"exe":"a"}})",
       "release document is malformed: no channel"},
      {"launch exe not listed", R"({"channel":"c","files":[],"launch":{"exe":"a"}})",
       "release document is malformed: launch exe \"a\" is not in the file list"},
      {"nested too deep", R"({"channel":"c","extra":)" + nestedArrays(kMaxJsonDepth) + "}",
       "release document is malformed: JSON nests deeper than 16 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = test::signEnvelope(key_, c.json).Verify(trusted_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrMalformedRelease));
    EXPECT_FALSE(is(r.error(), ErrBadSignature));
    EXPECT_EQ(r.error().text(), c.text);
  }
}

TEST_F(EnvelopeVerify, VerifiesTheSignedBytesNotARenderingOfThem) {
  // Spacing, key order and unknown keys are part of what was signed and pass as written.
  const std::string odd =
      "\n  { \"launch\" : {\"exe\":\"G.EXE\"}, \"extra\":[1,{}],\"channel\":\"c\",\"files\":[{\"sha256\":\"" +
      std::string(64, 'f') + "\",\"path\":\"g.exe\"}] }\n";
  auto r = test::signEnvelope(key_, odd).Verify(trusted_);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->Launch.Exe, "G.EXE");
}

TEST(KeyIDFor, IsTheFirstEightBytesOfTheKeysSha256InHex) {
  // RFC 8032 test 1 public key; the id was computed independently.
  const std::string pub = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  auto raw = base64Decode(pub);
  ASSERT_TRUE(raw);
  EXPECT_EQ(KeyIDFor(*raw), "21fe31dfa154a261");
  const sign::KeyPair k = test::newKey();
  EXPECT_EQ(KeyIDFor(k.publicKey), hexEncode(sha256(k.publicKey)).substr(0, 16));
}

TEST(EnvelopeJson, WritesCompactJsonInFieldOrder) {
  EXPECT_EQ(encodeEnvelope({"UkVM", "U0lH", "0123456789abcdef"}),
            R"({"release":"UkVM","sig":"U0lH","key_id":"0123456789abcdef"})");
  EXPECT_EQ(encodeContentEnvelope({"Q09O", "U0lH", "k"}), R"({"content":"Q09O","sig":"U0lH","key_id":"k"})");
}

// Every text is written as the general JSON writer writes it, whether it needs escapes or not,
// and reads back as it was.
TEST(EnvelopeJson, TextsOfEveryKindAreWrittenAsJsonWritesThem) {
  const std::string cases[] = {
      "UkVMRUFTRQ==", "",        "with \"quote\"", "back\\slash", "line\nfeed", std::string("nul\0byte", 8),
      "\x7f del",     "ünïcode", "~ and space",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    for (int field = 0; field < 3; ++field) {
      Envelope e{"UkVM", "U0lH", "0123456789abcdef"};
      (field == 0 ? e.Release : field == 1 ? e.Sig : e.KeyID) = text;
      nlohmann::ordered_json want;
      want["release"] = e.Release;
      want["sig"] = e.Sig;
      want["key_id"] = e.KeyID;
      const std::string bytes = encodeEnvelope(e);
      EXPECT_EQ(bytes, want.dump());
      // The pieces the saved copy is compared with spell the same bytes.
      std::string scratch;
      std::string joined;
      for (const std::string_view piece : encodedPieces(e, scratch)) joined += piece;
      EXPECT_EQ(joined, bytes);
      const auto back = decodeEnvelope(bytes);
      ASSERT_TRUE(back) << back.error().text();
      EXPECT_EQ(back->Release, e.Release);
      EXPECT_EQ(back->Sig, e.Sig);
      EXPECT_EQ(back->KeyID, e.KeyID);
    }
  }
}

// Bodies at and near the form the launcher writes read as the whole document says: the three
// texts when it is an envelope, a failure when it is no JSON.
TEST(EnvelopeJson, BodiesNearTheWrittenFormReadAsTheDocumentSays) {
  const char* bodies[] = {
      R"({"release":"UkVM","sig":"U0lH","key_id":"k"})",
      R"({"release":"","sig":"","key_id":""})",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k"} )",
      R"( {"release":"UkVM","sig":"U0lH","key_id":"k"})",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k","x":1})",
      R"({"release":"UkVM","key_id":"k","sig":"U0lH"})",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k"})",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k"}})",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k"}x)",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k")",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k)",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k"}{})",
      R"({"release":"UkVM","sig":"U0lH","key_id":"k","release":"T1RIRVI="})",
      "{\"release\":\"Uk\tVM\",\"sig\":\"U0lH\",\"key_id\":\"k\"}",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    const auto got = decodeEnvelope(body);
    nlohmann::json doc;
    try {
      doc = nlohmann::json::parse(body);
    } catch (const nlohmann::json::parse_error&) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->Release, doc.value("release", ""));
    EXPECT_EQ(got->Sig, doc.value("sig", ""));
    EXPECT_EQ(got->KeyID, doc.value("key_id", ""));
  }
}

TEST(EnvelopeJson, RoundTripsASignedEnvelope) {
  const sign::KeyPair k = test::newKey();
  auto e = decodeEnvelope(test::signEnvelopeJson(k, kRelease));
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->KeyID, k.keyID());
  ASSERT_TRUE(e->Verify(test::keyMap({k})));
  auto c = decodeContentEnvelope(test::signContentEnvelopeJson(k, "{}"));
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Content, base64Encode(asBytes("{}")));
  EXPECT_EQ(c->KeyID, k.keyID());
}

TEST(EnvelopeJson, ReadsWithTheSharedConventions) {
  auto e = decodeEnvelope(R"({"key_id":"k","other":[1,2],"release":"UkVM","sig":null,"content":"x"})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Release, "UkVM");
  EXPECT_EQ(e->Sig, "");
  EXPECT_EQ(e->KeyID, "k");
  auto c = decodeContentEnvelope(R"({"release":"x","content":"Q09O"})");
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Content, "Q09O");
  EXPECT_EQ(c->Sig, "");
  EXPECT_EQ(c->KeyID, "");
}

TEST(EnvelopeJson, FailsWithTheReadersDescription) {
  struct Case {
    std::string json, text;
  };
  const Case cases[] = {
      {R"({"release":"a","sig":5})", "[json.exception.type_error.302] type must be string, but is number"},
      {R"({"key_id":["k"]})", "[json.exception.type_error.302] type must be string, but is array"},
      {R"(["release"])", "[json.exception.type_error.302] type must be object, but is array"},
      {R"({"release":"a")",
       "[json.exception.parse_error.101] parse error at line 1, column 15: syntax error while parsing object - "
       "unexpected end of input; expected '}'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = decodeEnvelope(c.json);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.text);
    auto ce = decodeContentEnvelope(c.json);
    ASSERT_FALSE(ce);
    EXPECT_EQ(ce.error().text(), c.text);
  }
}

// The three texts, or the error text, as reading the whole document and then its members
// in the order release|content, sig, key_id gives them.
std::string viaDocument(const std::string& text, const char* docKey) {
  try {
    const nlohmann::json j = nlohmann::json::parse(text);
    (void)j.get<nlohmann::json::object_t>();
    std::string out;
    for (const char* key : {docKey, "sig", "key_id"}) {
      if (j.contains(key) && !j[key].is_null()) out += j[key].get<std::string>();
      out += '|';
    }
    return out;
  } catch (const nlohmann::json::exception& e) {
    return e.what();
  }
}

// The decoder never builds the document, but must read it as if it had.
TEST(EnvelopeJson, ReadsAsTheWholeDocumentWouldBeRead) {
  const std::string cases[] = {
      R"({"release":"a","release":"b"})",
      R"({"sig":5,"sig":"s"})",
      R"({"sig":"s","sig":[1]})",
      R"({"key_id":5,"release":{},"content":true})",
      R"({"sig":5,)",
      R"({"release":[1],"sig":5} x)",
      R"({"sig":null,"key_id":"k","release":null})",
      R"({"x":{"release":5,"sig":[],"content":{}},"release":"r","content":"c"})",
      R"({"x":["release","sig"],"sig":"s","y":[{"key_id":1}]})",
      R"({"release":"a\u0041\n\"b\ud83d\ude00"})",
      "\xEF\xBB\xBF {\"sig\":\"s\"}\r\n",
      R"({"sig":"s"}{})",
      "{\"sig\":\"\xff\"}",
      R"({"sig":1e999})",
      R"({"release":"r",})",
      "{'sig':'s'}",
      "/* c */ {}",
      "",
      "  ",
      "[]",
      "true",
      "tru",
      "nul",
      R"("release")",
      "12",
      "-1",
      R"({"x":)" + nestedArrays(kMaxJsonDepth - 1) + R"(,"sig":"s"})",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    auto e = decodeEnvelope(c);
    EXPECT_EQ(e ? e->Release + '|' + e->Sig + '|' + e->KeyID + '|' : e.error().text(), viaDocument(c, "release"));
    auto ce = decodeContentEnvelope(c);
    EXPECT_EQ(ce ? ce->Content + '|' + ce->Sig + '|' + ce->KeyID + '|' : ce.error().text(), viaDocument(c, "content"));
  }
}

// null stands for the empty value: an envelope without signature, refused as unsigned.
TEST(EnvelopeJson, NullIsTheEmptyEnvelope) {
  const sign::KeyPair k = test::newKey();
  for (const std::string text : {"null", " null\n", "\xEF\xBB\xBFnull"}) {
    SCOPED_TRACE(text);
    auto e = decodeEnvelope(text);
    ASSERT_TRUE(e) << e.error().text();
    EXPECT_EQ(e->Release + e->Sig + e->KeyID, "");
    auto r = e->Verify(test::keyMap({k}));
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), ErrNoSignature));
    EXPECT_EQ(r.error().text(), "release has no signature");
    auto ce = decodeContentEnvelope(text);
    ASSERT_TRUE(ce) << ce.error().text();
    EXPECT_EQ(ce->Content + ce->Sig + ce->KeyID, "");
  }
  for (const char* text : {"null x", "nullnull", "null,"}) {
    SCOPED_TRACE(text);
    auto e = decodeEnvelope(text);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().text().starts_with("[json.exception.parse_error.101] parse error at line 1, column "))
        << e.error().text();
  }
}

// Refused where the hostile part begins: what follows is never read, so it need not even be
// JSON. Reading it whole would report a syntax error instead.
TEST(EnvelopeJson, HostileShapesAreRefusedWhereTheyStart) {
  const std::string mib(1 << 20, 'x');
  const std::string notObject = "[json.exception.type_error.302] type must be object, but is ";
  struct Case {
    const char* name;
    std::string json, text;
  };
  const Case cases[] = {
      {"array", "[" + mib, notObject + "array"},
      {"nested arrays", std::string(1 << 20, '[') + mib, notObject + "array"},
      {"array of objects", "[{},{}," + mib, notObject + "array"},
      {"string", " \"" + std::string(1 << 20, 'A'), notObject + "string"},
      {"number", "-" + std::string(1 << 20, '9') + mib, notObject + "number"},
      {"digits", "\xEF\xBB\xBF 0" + mib, notObject + "number"},
      {"deep unknown member", R"({"release":"a","x":)" + std::string(1 << 20, '[') + mib, jsonf::tooDeepText()},
      {"deep objects", R"({"x":)" + nestedObjects(kMaxJsonDepth) + mib, jsonf::tooDeepText()},
      {"deep known member", R"({"sig":)" + nestedArrays(kMaxJsonDepth) + "}", jsonf::tooDeepText()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = decodeEnvelope(c.json);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), c.text);
    auto ce = decodeContentEnvelope(c.json);
    ASSERT_FALSE(ce);
    EXPECT_EQ(ce.error().text(), c.text);
  }
}

// Unknown members are skipped however large or deep (within the bound) and change nothing:
// the signed release still verifies.
TEST_F(EnvelopeVerify, UnknownMembersOfAnySizeAreSkipped) {
  const Envelope signedEnv = test::signEnvelope(key_, kRelease);
  const std::string body = encodeEnvelope(signedEnv);
  std::string manyObjects = "[{}";
  while (manyObjects.size() < (4u << 20)) manyObjects += ",{}";
  manyObjects += "]";
  struct Case {
    const char* name;
    std::string value;
  };
  const Case cases[] = {
      {"as deep as allowed", nestedArrays(kMaxJsonDepth - 1)},
      {"deep objects", nestedObjects(kMaxJsonDepth - 1)},
      {"4 MiB of objects", manyObjects},
      {"4 MiB string", "\"" + std::string(4u << 20, 'A') + "\""},
      {"known names inside", R"({"release":5,"sig":[],"key_id":{"key_id":null}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& json : {R"({"pad":)" + c.value + "," + body.substr(1),
                                    body.substr(0, body.size() - 1) + R"(,"pad":)" + c.value + "}"}) {
      auto e = decodeEnvelope(json);
      ASSERT_TRUE(e) << e.error().text();
      EXPECT_EQ(e->Release, signedEnv.Release);
      EXPECT_EQ(e->Sig, signedEnv.Sig);
      EXPECT_EQ(e->KeyID, signedEnv.KeyID);
      auto r = e->Verify(trusted_);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->Sequence, 7u);
    }
  }
}

}  // namespace
}  // namespace vy::core
