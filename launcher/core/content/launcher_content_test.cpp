#include "launcher/core/content/launcher_content.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/json_bounded.h"
#include "tests/support/json_shapes.h"
#include "tests/support/keys.h"

namespace vy::core {
namespace {

using nlohmann::json;

const std::string kHash(64, 'a');

json validDoc() {
  return {
      {"schema", 1},
      {"channel", "launcher-pc"},
      {"sequence", 3},
      {"issued", "2026-12-01T10:00:00Z"},
      {"expires", "2027-01-01T00:00:00+01:00"},
      {"website_url", "https://brimwal.example/"},
      {"news", json::array({{{"label", ""}, {"title", "Winter event"}, {"body", "Snow falls."}}})},
      {"hero", {{"path", "img/Hero.JPEG"}, {"size", 1000}, {"sha256", kHash}}},
  };
}

Status validateDoc(const json& doc) {
  auto c = decodeLauncherContent(doc.dump());
  if (!c) return fail(c.error());
  return c->Validate();
}

TEST(LauncherContent, ValidateRules) {
  const std::string b97(97, 'b');
  // 97 bytes in 49 characters: lengths count bytes.
  std::string wide97;
  for (int i = 0; i < 48; ++i) wide97 += "\xc3\xa9";
  wide97 += "x";
  struct Case {
    const char* name;
    std::function<void(json&)> edit;
    std::string want;  // empty: valid
  } cases[] = {
      {"valid", [](json&) {}, ""},
      {"schema 2", [](json& d) { d["schema"] = 2; }, "unsupported schema 2"},
      {"schema missing", [](json& d) { d.erase("schema"); }, "unsupported schema 0"},
      {"channel 64 bytes", [](json& d) { d["channel"] = std::string(64, 'c'); }, ""},
      {"channel 65 bytes", [](json& d) { d["channel"] = std::string(65, 'c'); }, "invalid channel"},
      {"channel of spaces", [](json& d) { d["channel"] = " \t\xe3\x80\x80 "; }, "invalid channel"},
      {"sequence 0", [](json& d) { d["sequence"] = 0; }, "sequence must be greater than zero"},
      {"no issued", [](json& d) { d.erase("issued"); }, "issued time is required"},
      {"issued at the zero time", [](json& d) { d["issued"] = "0001-01-01T00:00:00Z"; }, "issued time is required"},
      {"expires at the zero time is no expiry", [](json& d) { d["expires"] = "0001-01-01T00:00:00Z"; }, ""},
      {"expires at the zero instant in another offset", [](json& d) { d["expires"] = "0001-01-01T02:00:00+02:00"; },
       ""},
      {"expires equals issued", [](json& d) { d["expires"] = "2026-12-01T11:00:00+01:00"; },
       "expiry must be after issue time"},
      {"expires a second later", [](json& d) { d["expires"] = "2026-12-01T10:00:01Z"; }, ""},
      {"expired long ago still valid",
       [](json& d) {
         d["issued"] = "2001-01-01T00:00:00Z";
         d["expires"] = "2001-01-02T00:00:00Z";
       },
       ""},
      {"http link", [](json& d) { d["community_url"] = "http://brimwal.example"; },
       "community_url must be an absolute https URL"},
      {"link without host", [](json& d) { d["rankings_url"] = "https://:443/path"; },
       "rankings_url must be an absolute https URL"},
      {"link with user", [](json& d) { d["website_url"] = "https://me:pw@brimwal.example/"; },
       "website_url must be an absolute https URL"},
      {"link with empty user information", [](json& d) { d["website_url"] = "https://@brimwal.example/"; },
       "website_url must be an absolute https URL"},
      {"link with empty user and password", [](json& d) { d["community_url"] = "https://:@brimwal.example/"; },
       "community_url must be an absolute https URL"},
      {"news link with empty user information", [](json& d) { d["news"][0]["url"] = "https://@brimwal.example/news"; },
       "news[0].url must be an absolute https URL"},
      {"@ after the host is no user information", [](json& d) { d["website_url"] = "https://brimwal.example/a@b"; },
       ""},
      {"relative link", [](json& d) { d["website_url"] = "/news"; }, "website_url must be an absolute https URL"},
      {"link 2049 bytes", [](json& d) { d["website_url"] = "https://a.example/" + std::string(2049 - 18, 'p'); },
       "website_url is too long"},
      {"link 2048 bytes", [](json& d) { d["website_url"] = "https://a.example/" + std::string(2048 - 18, 'p'); }, ""},
      {"eight news",
       [](json& d) {
         d["news"] = json::array();
         for (int i = 0; i < 8; ++i) d["news"].push_back({{"title", "t"}, {"body", "b"}});
       },
       ""},
      {"nine news",
       [](json& d) {
         d["news"] = json::array();
         for (int i = 0; i < 9; ++i) d["news"].push_back({{"title", "t"}, {"body", "b"}});
       },
       "at most 8 news items are allowed"},
      {"title 96 bytes", [](json& d) { d["news"][0]["title"] = std::string(96, 't'); }, ""},
      {"title 97 bytes", [b97](json& d) { d["news"][0]["title"] = b97; }, "news item 0 has invalid text lengths"},
      {"title 97 bytes in fewer characters", [wide97](json& d) { d["news"][0]["title"] = wide97; },
       "news item 0 has invalid text lengths"},
      {"label 41 bytes", [](json& d) { d["news"][0]["label"] = std::string(41, 'l'); },
       "news item 0 has invalid text lengths"},
      {"blank body", [](json& d) { d["news"][0]["body"] = "\n "; }, "news item 0 has invalid text lengths"},
      {"body 601 bytes", [](json& d) { d["news"][0]["body"] = std::string(601, 'b'); },
       "news item 0 has invalid text lengths"},
      {"second item url",
       [](json& d) {
         d["news"].push_back({{"title", "t"}, {"body", "b"}, {"url", "ftp://x.example"}});
       },
       "news[1].url must be an absolute https URL"},
      {"hero null is absent", [](json& d) { d["hero"] = nullptr; }, ""},
      {"unsafe hero path", [](json& d) { d["hero"]["path"] = "../x.png"; }, "unsafe hero path \"../x.png\""},
      {"hero path with a NUL", [](json& d) { d["hero"]["path"] = std::string("img/hero\0.png", 13); },
       "unsafe hero path \"img/hero\\x00.png\""},
      {"hero size 0", [](json& d) { d["hero"]["size"] = 0; }, "hero size must be between 1 and 16777216 bytes"},
      {"hero size 16 MiB + 1", [](json& d) { d["hero"]["size"] = 16777217; },
       "hero size must be between 1 and 16777216 bytes"},
      {"hero size 16 MiB", [](json& d) { d["hero"]["size"] = 16777216; }, ""},
      {"hero hash 63", [](json& d) { d["hero"]["sha256"] = std::string(63, 'a'); }, "hero has a bad hash"},
      {"hero hash not hex", [](json& d) { d["hero"]["sha256"] = std::string(63, 'a') + "g"; }, "hero hash is not hex"},
      {"hero gif", [](json& d) { d["hero"]["path"] = "hero.gif"; }, "hero must be PNG or JPEG"},
      {"hero without extension", [](json& d) { d["hero"]["path"] = "hero"; }, "hero must be PNG or JPEG"},
      {"extension of a folder", [](json& d) { d["hero"]["path"] = "a.png/hero"; }, "hero must be PNG or JPEG"},
      {"hero upper-case png", [](json& d) { d["hero"]["path"] = "HERO.PNG"; }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = validDoc();
    c.edit(doc);
    const Status s = validateDoc(doc);
    if (c.want.empty()) {
      EXPECT_TRUE(s) << s.error().text();
    } else {
      ASSERT_FALSE(s);
      EXPECT_TRUE(is(s.error(), ErrContentMalformed));
      EXPECT_EQ(s.error().text(), "launcher content is malformed: " + c.want);
    }
  }
}

TEST(LauncherContent, ExpiredFromTheExpiryInstantOn) {
  auto c = decodeLauncherContent(validDoc().dump());
  ASSERT_TRUE(c);
  const auto expires = c->Expires.utc();
  EXPECT_FALSE(c->Expired(expires - std::chrono::nanoseconds(1)));
  EXPECT_TRUE(c->Expired(expires));
  c->Expires = Timestamp();
  EXPECT_FALSE(c->Expired(expires + std::chrono::hours(24 * 365 * 100)));
  c->Expires = *Timestamp::parse("0001-01-01T00:00:00Z");
  EXPECT_FALSE(c->Expired(expires));
}

TEST(LauncherContent, DecodeFollowsTheJsonConventions) {
  json doc = validDoc();
  doc["unknown"] = {{"x", 1}};
  doc["deep"] = json::parse(test::nestedArrays(jsonf::kMaxJsonDepth - 1));  // just within the bound
  auto c = decodeLauncherContent(doc.dump());
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Channel, "launcher-pc");
  ASSERT_TRUE(c->Hero);
  EXPECT_EQ(c->Hero->Path, "img/Hero.JPEG");
  EXPECT_EQ(c->Expires.offsetSeconds(), 3600);

  doc["sequence"] = "3";
  EXPECT_FALSE(decodeLauncherContent(doc.dump()));
  EXPECT_FALSE(decodeLauncherContent("[]"));
}

class VerifyContentTest : public ::testing::Test {
 protected:
  sign::KeyPair key = test::newKey();
  KeyMap trusted = test::keyMap({key});
};

TEST_F(VerifyContentTest, FailuresInOrderWithTheirKinds) {
  const std::string good = validDoc().dump();
  const ContentEnvelope signedEnv = test::signContentEnvelope(key, good);

  struct Case {
    const char* name;
    ContentEnvelope env;
    Error kind;
    std::string text;
  };
  ContentEnvelope noSig = signedEnv;
  noSig.Sig.clear();
  noSig.KeyID = "unknown";
  ContentEnvelope untrusted = signedEnv;
  untrusted.KeyID = "0123456789abcdef";
  untrusted.Sig = "not base64!";
  ContentEnvelope badBase64 = signedEnv;
  badBase64.Sig = "%%%%";
  ContentEnvelope shortSig = signedEnv;
  shortSig.Sig = base64Encode(Bytes(63, 1));
  ContentEnvelope contentNotBase64 = signedEnv;
  contentNotBase64.Content = "@@@@";
  ContentEnvelope tampered = test::signContentEnvelope(key, good);
  tampered.Content = base64Encode(asBytes(good + " "));
  const ContentEnvelope notJson = test::signContentEnvelope(key, "not json");
  json invalid = validDoc();
  invalid["schema"] = 2;
  const ContentEnvelope invalidDoc = test::signContentEnvelope(key, invalid.dump());
  json deep = validDoc();
  deep["extra"] = json::parse(test::nestedArrays(jsonf::kMaxJsonDepth));
  const ContentEnvelope tooDeep = test::signContentEnvelope(key, deep.dump());

  const Case cases[] = {
      {"empty sig before key lookup", noSig, ErrContentNoSignature, "launcher content has no signature"},
      {"key looked up before decoding", untrusted, ErrContentUntrustedKey,
       "launcher content is signed by an untrusted key (key_id \"0123456789abcdef\")"},
      {"sig not base64", badBase64, ErrContentBadSignature, "launcher content signature does not verify"},
      {"sig 63 bytes", shortSig, ErrContentBadSignature, "launcher content signature does not verify"},
      {"content not base64", contentNotBase64, ErrContentMalformed,
       "launcher content is malformed: content is not base64"},
      {"changed bytes", tampered, ErrContentBadSignature, "launcher content signature does not verify"},
      {"invalid document", invalidDoc, ErrContentMalformed, "launcher content is malformed: unsupported schema 2"},
      {"document nested too deep", tooDeep, ErrContentMalformed,
       "launcher content is malformed: JSON nests deeper than 16 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = VerifyContent(c.env, trusted);
    ASSERT_FALSE(r);
    EXPECT_TRUE(is(r.error(), c.kind));
    EXPECT_EQ(r.error().text(), c.text);
  }

  auto r = VerifyContent(notJson, trusted);
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), ErrContentMalformed));
  EXPECT_TRUE(r.error().text().starts_with("launcher content is malformed: [json.exception.parse_error"))
      << r.error().text();

  // A release key is no content key.
  EXPECT_TRUE(is(VerifyContent(signedEnv, test::keyMap({test::newKey()})).error(), ErrContentUntrustedKey));

  auto ok = VerifyContent(signedEnv, trusted);
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->Sequence, 3u);
  ASSERT_EQ(ok->News.size(), 1u);
  EXPECT_EQ(ok->News[0].Title, "Winter event");
}

TEST(PathExtension, KeepsCaseAndLooksOnlyAtTheLastElement) {
  EXPECT_EQ(pathExtension("img/Hero.PNG"), ".PNG");
  EXPECT_EQ(pathExtension("a.b/hero"), "");
  EXPECT_EQ(pathExtension("hero.tar.jpg"), ".jpg");
  EXPECT_EQ(pathExtension("hero."), ".");
}

}  // namespace
}  // namespace vy::core
