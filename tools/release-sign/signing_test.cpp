#include "tools/release-sign/signing.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/errors/kinds.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"

namespace vy::sign {
namespace {

using core::Bytes;

Bytes fromHex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Sets the process umask for one test and puts the old one back.
class Umask {
 public:
  explicit Umask(mode_t m) : old_(::umask(m)) {}
  ~Umask() { ::umask(old_); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;

 private:
  mode_t old_;
};

TEST(Signing, SignsLikeRfc8032) {
  // RFC 8032, section 7.1, test 3.
  KeyPair k;
  k.seed = fromHex("c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7");
  const Bytes pub = fromHex("fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025");
  std::copy(pub.begin(), pub.end(), k.publicKey.begin());
  const Bytes msg = fromHex("af82");
  EXPECT_EQ(core::hexEncode(signBytes(k, msg)),
            "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac"
            "18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28dc027beceea1ec40a");
}

TEST(Signing, GeneratedKeysSignAndDiffer) {
  auto a = generateKey();
  auto b = generateKey();
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(a->seed.size(), 32u);
  EXPECT_NE(a->seed, b->seed);
  EXPECT_NE(a->publicKey, b->publicKey);
  EXPECT_EQ(a->keyID(), core::KeyIDFor(a->publicKey));
  auto pub = core::base64Decode(a->publicBase64());
  ASSERT_TRUE(pub);
  EXPECT_TRUE(std::equal(pub->begin(), pub->end(), a->publicKey.begin(), a->publicKey.end()));

  const std::string msg = "the realm awaits";
  const Bytes sig = signBytes(*a, core::asBytes(msg));
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(core::ed25519Verify(a->publicKey, core::asBytes(msg), sig));
  EXPECT_FALSE(core::ed25519Verify(b->publicKey, core::asBytes(msg), sig));
}

TEST(Signing, AnUnusableSeedGivesNoSignature) {
  KeyPair k = test::newKey();
  k.seed.pop_back();
  EXPECT_TRUE(signBytes(k, core::asBytes("x")).empty());
  // Such an envelope is refused as unsigned rather than passing anything.
  auto r = signReleaseUnchecked(k, "{}").Verify(test::keyMap({k}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), core::ErrNoSignature));
}

TEST(Signing, EnvelopesCarryExactlyTheGivenBytes) {
  const KeyPair k = test::newKey();
  // Spacing, a trailing line feed and a non-UTF-8 byte all stay as given.
  const std::string doc = "{ \"channel\" : \"c\" }\n\xff";
  const core::Envelope e = signReleaseUnchecked(k, doc);
  auto bytes = core::base64Decode(e.Release);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(core::asText(*bytes), doc);
  auto sig = core::base64Decode(e.Sig);
  ASSERT_TRUE(sig);
  EXPECT_TRUE(core::ed25519Verify(k.publicKey, *bytes, *sig));
  EXPECT_EQ(e.KeyID, k.keyID());

  const core::ContentEnvelope c = signContentUnchecked(k, doc);
  auto cbytes = core::base64Decode(c.Content);
  ASSERT_TRUE(cbytes);
  EXPECT_EQ(core::asText(*cbytes), doc);
  EXPECT_EQ(c.Sig, e.Sig);  // Ed25519 is deterministic
  EXPECT_EQ(c.KeyID, k.keyID());
}

const std::string kHash(64, 'c');

// A release whose files are the given {path, hash} entries and whose launch program is exe.
std::string releaseDoc(const std::vector<std::pair<std::string, std::string>>& files, const std::string& exe) {
  std::string out = "{\"channel\":\"linux-x86_64\",\"sequence\":2,\"files\":[";
  for (std::size_t i = 0; i < files.size(); ++i) {
    out += (i ? "," : "") + std::string("{\"path\":\"") + files[i].first + "\",\"size\":1,\"sha256\":\"" +
           files[i].second + "\"}";
  }
  return out + "],\"launch\":{\"exe\":\"" + exe + "\"}}";
}

TEST(Signing, SignsOnlyReleasesTheLauncherAccepts) {
  const KeyPair k = test::newKey();
  const core::KeyMap keys = test::keyMap({k});
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // empty: signed
  } cases[] = {
      {"valid", releaseDoc({{"bin/Game", kHash}}, "bin/game"), ""},
      // The launcher does not refuse these, so neither does signing.
      {"duplicate path", releaseDoc({{"bin/game", kHash}, {"BIN/game", kHash}}, "bin/game"), ""},
      {"past valid_until",
       "{\"channel\":\"c\",\"valid_until\":\"2001-01-01T00:00:00Z\",\"files\":[{\"path\":\"g\","
       "\"sha256\":\"" +
           kHash + "\"}],\"launch\":{\"exe\":\"g\"}}",
       ""},
      {"empty", "",
       "release document is malformed: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal"},
      {"not an object", "[]",
       "release document is malformed: [json.exception.type_error.302] type must be object, but is array"},
      {"no channel", "{}", "release document is malformed: no channel"},
      {"unsafe path", releaseDoc({{"../../etc/passwd", kHash}, {"g", kHash}}, "g"),
       "release document is malformed: unsafe path \"../../etc/passwd\""},
      {"bad hash", releaseDoc({{"g", kHash + "0"}}, "g"), "release document is malformed: \"g\" has a bad hash"},
      {"exe not listed", releaseDoc({{"g", kHash}}, "h"),
       "release document is malformed: launch exe \"h\" is not in the file list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signedEnv = signRelease(k, c.doc);
    // Whatever signing says, the launcher says the same about the same bytes.
    const auto launcher = signReleaseUnchecked(k, c.doc).Verify(keys);
    if (c.want.empty()) {
      ASSERT_TRUE(signedEnv) << signedEnv.error().text();
      ASSERT_TRUE(launcher) << launcher.error().text();
      EXPECT_EQ(core::encodeEnvelope(*signedEnv), core::encodeEnvelope(signReleaseUnchecked(k, c.doc)));
      continue;
    }
    ASSERT_FALSE(signedEnv);
    EXPECT_TRUE(is(signedEnv.error(), core::ErrMalformedRelease));
    EXPECT_EQ(signedEnv.error().text(), c.want);
    ASSERT_FALSE(launcher);
    EXPECT_EQ(launcher.error().text(), c.want);
  }
}

TEST(Signing, SignsOnlyContentTheLauncherAccepts) {
  const KeyPair k = test::newKey();
  const core::KeyMap keys = test::keyMap({k});
  const std::string head = "{\"schema\":1,\"channel\":\"news\",\"sequence\":4,\"issued\":\"2024-05-01T00:00:00Z\"";
  struct Case {
    const char* name;
    std::string doc;
    std::string want;  // empty: signed
    const core::Error* kind;
  } cases[] = {
      {"valid",
       head +
           ",\"expires\":\"9999-01-01T00:00:00Z\",\"hero\":{\"path\":\"img/hero.png\",\"size\":5,"
           "\"sha256\":\"" +
           kHash + "\"}}",
       "", nullptr},
      {"no expiry", head + "}", "", nullptr},
      {"empty", "",
       "launcher content is malformed: [json.exception.parse_error.101] parse error at line 1, column 1: "
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal",
       &core::ErrContentMalformed},
      {"no schema", "{}", "launcher content is malformed: unsupported schema 0", &core::ErrContentMalformed},
      {"unsafe hero path",
       head + ",\"hero\":{\"path\":\"../../etc/passwd.png\",\"size\":5,\"sha256\":\"" + kHash + "\"}}",
       "launcher content is malformed: unsafe hero path \"../../etc/passwd.png\"", &core::ErrContentMalformed},
      // Validation leaves expiry to the loader, which refuses it at the current time.
      {"expired", head + ",\"expires\":\"2024-06-01T00:00:00Z\"}", "launcher content has expired",
       &core::ErrContentExpired},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto signedEnv = signContent(k, c.doc);
    const auto launcher = core::VerifyContent(signContentUnchecked(k, c.doc), keys);
    if (c.want.empty()) {
      ASSERT_TRUE(signedEnv) << signedEnv.error().text();
      ASSERT_TRUE(launcher) << launcher.error().text();
      EXPECT_FALSE(launcher->Expired(std::chrono::system_clock::now()));
      EXPECT_EQ(core::encodeContentEnvelope(*signedEnv), core::encodeContentEnvelope(signContentUnchecked(k, c.doc)));
      continue;
    }
    ASSERT_FALSE(signedEnv);
    EXPECT_TRUE(is(signedEnv.error(), *c.kind));
    EXPECT_EQ(signedEnv.error().text(), c.want);
    if (c.kind == &core::ErrContentMalformed) {
      ASSERT_FALSE(launcher);
      EXPECT_EQ(launcher.error().text(), c.want);
    } else {
      ASSERT_TRUE(launcher) << launcher.error().text();
      EXPECT_TRUE(launcher->Expired(std::chrono::system_clock::now()));
    }
  }
}

TEST(PrivateKeyFile, RoundTripsAsPkcs8PemWithMode0600) {
  test::TempDir dir;
  const KeyPair k = test::newKey();
  const std::string path = dir / "operator.key";
  {
    Umask loose(0);
    auto st = savePrivateKey(k, path);
    ASSERT_TRUE(st) << st.error().text();
  }
  EXPECT_EQ(test::fileMode(path), 0600u);
  EXPECT_EQ(test::readFile(path).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  auto back = loadPrivateKey(path);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->seed, k.seed);
  EXPECT_EQ(back->publicKey, k.publicKey);
}

TEST(PrivateKeyFile, ModeDoesNotDependOnTheUmask) {
  test::TempDir dir;
  const std::string path = dir / "k.pem";
  Umask tight(0277);
  ASSERT_TRUE(savePrivateKey(test::newKey(), path));
  EXPECT_EQ(test::fileMode(path), 0600u);
}

TEST(PrivateKeyFile, NeverReplacesAnExistingFile) {
  test::TempDir dir;
  const std::string path = dir / "k.pem";
  const std::string link = dir / "link.pem";
  test::writeFile(path, "keep me");
  std::filesystem::create_symlink(dir / "elsewhere.pem", link);
  for (const std::string& target : {path, link}) {
    SCOPED_TRACE(target);
    auto st = savePrivateKey(test::newKey(), target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().sysErrno(), EEXIST);
    EXPECT_EQ(st.error().text(), "create " + target + ": File exists");
  }
  EXPECT_EQ(test::readFile(path), "keep me");
  EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere.pem"));
}

TEST(PrivateKeyFile, ReadsAKeyMadeByTheOpensslCommandLine) {
  test::TempDir dir;
  const std::string path = dir / "cli.pem";
  const std::string cmd = "openssl genpkey -algorithm ed25519 -out '" + path + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the openssl command line tool is not available";
  auto k = loadPrivateKey(path);
  ASSERT_TRUE(k) << k.error().text();
  const std::string msg = "interop";
  EXPECT_TRUE(core::ed25519Verify(k->publicKey, core::asBytes(msg), signBytes(*k, core::asBytes(msg))));
}

TEST(PrivateKeyFile, RefusesWhatIsNotAnEd25519PrivateKey) {
  test::TempDir dir;
  const std::string missing = dir / "missing.pem";
  auto none = loadPrivateKey(missing);
  ASSERT_FALSE(none);
  EXPECT_TRUE(core::isNotExist(none.error()));

  const std::string junk = dir / "junk.pem";
  test::writeFile(junk, "not a key\n");
  auto bad = loadPrivateKey(junk);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text().rfind("read key " + junk + ": ", 0), 0u) << bad.error().text();

  const std::string ec = dir / "ec.pem";
  const std::string cmd =
      "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '" + ec + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the openssl command line tool is not available";
  auto wrong = loadPrivateKey(ec);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "read key " + ec + ": not an Ed25519 private key");
}

}  // namespace
}  // namespace vy::sign
