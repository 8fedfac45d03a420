// Runs the built vy-release-sign as a separate process, the way operators use it.
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/release/base64.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/release.h"
#include "tests/support/keys.h"
#include "tests/support/release_sign_run.h"
#include "tests/support/temp_dir.h"

namespace vy::sign {
namespace {

const std::string kRelease =
    "{\"channel\": \"linux-x86_64\", \"sequence\": 3,\n \"files\": [{\"path\": \"Game.bin\", "
    "\"size\": 4, \"sha256\": \"" +
    std::string(64, 'c') + "\", \"critical\": true}],\n \"launch\": {\"exe\": \"game.bin\"}}\n";

const std::string kContent = "{\"schema\":1,\"channel\":\"news\",\"sequence\":1,\"issued\":\"2024-05-01T00:00:00Z\"}";

class ReleaseSignTool : public ::testing::Test {
 protected:
  // A key made by the tool itself; its two output lines parsed.
  void keygen(const std::string& path, std::string& publicKey, std::string& keyID) {
    const ToolRun r = runTool(dir_, {"keygen", path});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string pubLabel = "public key: ", idLabel = "key id: ";
    const auto nl = r.out.find('\n');
    ASSERT_NE(nl, std::string::npos) << r.out;
    ASSERT_EQ(r.out.rfind(pubLabel, 0), 0u) << r.out;
    publicKey = r.out.substr(pubLabel.size(), nl - pubLabel.size());
    const std::string second = r.out.substr(nl + 1);
    ASSERT_EQ(second.rfind(idLabel, 0), 0u) << r.out;
    ASSERT_EQ(second.back(), '\n');
    keyID = second.substr(idLabel.size(), second.size() - idLabel.size() - 1);
  }

  test::TempDir dir_;
};

TEST_F(ReleaseSignTool, KeygenWritesAPrivateKeyAndPrintsThePublicOne) {
  const std::string keyPath = dir_ / "op.key";
  std::string pub, id;
  {
    // A loose umask must not widen the key file, a strict one must not narrow it.
    const mode_t old = ::umask(0);
    keygen(keyPath, pub, id);
    ::umask(old);
  }
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(test::fileMode(keyPath), 0600u);
  auto raw = core::base64Decode(pub);
  ASSERT_TRUE(raw) << pub;
  ASSERT_EQ(raw->size(), 32u);
  EXPECT_EQ(id, core::KeyIDFor(*raw));
  auto loaded = loadPrivateKey(keyPath);
  ASSERT_TRUE(loaded) << loaded.error().text();
  EXPECT_EQ(loaded->publicBase64(), pub);

  const std::string strictPath = dir_ / "strict.key";
  const mode_t old = ::umask(0277);
  const ToolRun strict = runTool(dir_, {"keygen", strictPath});
  ::umask(old);
  ASSERT_EQ(strict.status, 0) << strict.err;
  EXPECT_EQ(test::fileMode(strictPath), 0600u);
}

TEST_F(ReleaseSignTool, KeygenRefusesToOverwrite) {
  const std::string keyPath = dir_ / "op.key";
  std::string pub, id;
  keygen(keyPath, pub, id);
  ASSERT_FALSE(HasFatalFailure());
  const std::string before = test::readFile(keyPath);
  const ToolRun again = runTool(dir_, {"keygen", keyPath});
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("create " + keyPath + ": File exists"), std::string::npos) << again.err;
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(test::readFile(keyPath), before);
}

TEST_F(ReleaseSignTool, SignThenVerifyPrintsTheRelease) {
  const std::string keyPath = dir_ / "op.key", releasePath = dir_ / "release.json", envPath = dir_ / "env.json";
  std::string pub, id;
  keygen(keyPath, pub, id);
  ASSERT_FALSE(HasFatalFailure());
  test::writeFile(releasePath, kRelease);

  const ToolRun signedRun = runTool(dir_, {"sign", keyPath, releasePath});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  auto env = core::decodeEnvelope(signedRun.out);
  ASSERT_TRUE(env) << env.error().text();
  // Exactly the file's bytes, spacing and final line feed included.
  auto bytes = core::base64Decode(env->Release);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(core::asText(*bytes), kRelease);
  EXPECT_EQ(env->KeyID, id);
  EXPECT_EQ(signedRun.out, core::encodeEnvelope(*env) + "\n");

  test::writeFile(envPath, signedRun.out);
  const ToolRun verified = runTool(dir_, {"verify", pub, envPath});
  ASSERT_EQ(verified.status, 0) << verified.err;
  auto release = core::decodeRelease(kRelease);
  ASSERT_TRUE(release);
  EXPECT_EQ(verified.out, core::releaseToJson(*release).dump(2) + "\n");
  const auto printed = nlohmann::json::parse(verified.out);
  EXPECT_EQ(printed.at("channel"), "linux-x86_64");
  EXPECT_EQ(printed.at("sequence"), 3);
  EXPECT_EQ(printed.at("launch").at("exe"), "game.bin");
}

TEST_F(ReleaseSignTool, VerifyRefusesWhatTheLauncherWouldRefuse) {
  const std::string keyPath = dir_ / "op.key", otherPath = dir_ / "other.key";
  const std::string releasePath = dir_ / "release.json", envPath = dir_ / "env.json";
  std::string pub, id, otherPub, otherID;
  keygen(keyPath, pub, id);
  keygen(otherPath, otherPub, otherID);
  ASSERT_FALSE(HasFatalFailure());
  test::writeFile(releasePath, kRelease);
  const ToolRun signedRun = runTool(dir_, {"sign", keyPath, releasePath});
  ASSERT_EQ(signedRun.status, 0) << signedRun.err;
  test::writeFile(envPath, signedRun.out);

  const ToolRun untrusted = runTool(dir_, {"verify", otherPub, envPath});
  EXPECT_EQ(untrusted.status, 1);
  EXPECT_EQ(untrusted.out, "");
  EXPECT_NE(untrusted.err.find("release signed by a key this launcher does not trust (key_id \"" + id + "\")"),
            std::string::npos)
      << untrusted.err;

  auto env = core::decodeEnvelope(signedRun.out);
  ASSERT_TRUE(env);
  std::string changed = kRelease;
  changed[changed.find('3')] = '4';
  env->Release = core::base64Encode(core::asBytes(changed));
  test::writeFile(envPath, core::encodeEnvelope(*env));
  const ToolRun tampered = runTool(dir_, {"verify", pub, envPath});
  EXPECT_EQ(tampered.status, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_NE(tampered.err.find("release signature does not verify"), std::string::npos) << tampered.err;
}

TEST_F(ReleaseSignTool, SignContentMakesAContentEnvelope) {
  const std::string keyPath = dir_ / "op.key", contentPath = dir_ / "content.json";
  std::string pub, id;
  keygen(keyPath, pub, id);
  ASSERT_FALSE(HasFatalFailure());
  const std::string content = kContent;
  test::writeFile(contentPath, content);
  const ToolRun r = runTool(dir_, {"sign-content", keyPath, contentPath});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto j = nlohmann::ordered_json::parse(r.out);
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j.begin().key(), "content");
  auto env = core::decodeContentEnvelope(r.out);
  ASSERT_TRUE(env);
  auto bytes = core::base64Decode(env->Content);
  auto sig = core::base64Decode(env->Sig);
  auto rawPub = core::base64Decode(pub);
  ASSERT_TRUE(bytes && sig && rawPub);
  EXPECT_EQ(core::asText(*bytes), content);
  EXPECT_TRUE(core::ed25519Verify(*rawPub, *bytes, *sig));
  EXPECT_EQ(env->KeyID, id);
}

TEST_F(ReleaseSignTool, SignsOnlyWhatTheLauncherAccepts) {
  const std::string keyPath = dir_ / "op.key", docPath = dir_ / "doc.json", envPath = dir_ / "env.json";
  std::string pub, id;
  keygen(keyPath, pub, id);
  ASSERT_FALSE(HasFatalFailure());
  auto rawPub = core::base64Decode(pub);
  ASSERT_TRUE(rawPub && rawPub->size() == 32u);
  core::Digest pubKey{};
  std::copy(rawPub->begin(), rawPub->end(), pubKey.begin());
  const core::KeyMap keys{{id, pubKey}};

  const std::string hash(64, 'c');
  const auto release = [&](const std::string& files, const std::string& exe) {
    return "{\"channel\":\"linux-x86_64\",\"sequence\":3,\"files\":[" + files + "],\"launch\":{\"exe\":\"" + exe +
           "\"}}";
  };
  const auto file = [&](const std::string& path) {
    return "{\"path\":\"" + path + "\",\"size\":4,\"sha256\":\"" + hash + "\"}";
  };
  const std::string contentHead =
      "{\"schema\":1,\"channel\":\"news\",\"sequence\":2,\"issued\":\"2024-05-01T00:00:00Z\"";
  const std::string emptyInput =
      "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error "
      "while parsing value - unexpected end of input; expected '[', '{', or a literal";
  struct Case {
    const char* name;
    const char* command;
    std::string doc;
    std::string err;  // the launcher's refusal; empty: signed
  } cases[] = {
      {"valid release", "sign", kRelease, ""},
      // Validation lets a path listed twice through, so the tool signs it too.
      {"duplicate path", "sign", release(file("bin/game") + "," + file("BIN\\\\game"), "bin/game"), ""},
      {"empty release", "sign", "", "release document is malformed: " + emptyInput},
      {"empty object release", "sign", "{}", "release document is malformed: no channel"},
      {"unsafe path", "sign", release(file("../../etc/passwd") + "," + file("game"), "game"),
       "release document is malformed: unsafe path \"../../etc/passwd\""},
      {"unsafe launch exe", "sign", release(file("game"), "../../etc/passwd"),
       "release document is malformed: unsafe launch exe \"../../etc/passwd\""},
      {"valid content", "sign-content",
       contentHead +
           ",\"expires\":\"2200-01-01T00:00:00Z\",\"hero\":{\"path\":"
           "\"img/hero.jpg\",\"size\":9,\"sha256\":\"" +
           hash + "\"}}",
       ""},
      {"empty content", "sign-content", "", "launcher content is malformed: " + emptyInput},
      {"empty object content", "sign-content", "{}", "launcher content is malformed: unsupported schema 0"},
      {"unsafe hero path", "sign-content",
       contentHead + ",\"hero\":{\"path\":\"../../etc/passwd.png\",\"size\":9,\"sha256\":\"" + hash + "\"}}",
       "launcher content is malformed: unsafe hero path \"../../etc/passwd.png\""},
      {"expired content", "sign-content", contentHead + ",\"expires\":\"2024-06-01T00:00:00Z\"}",
       "launcher content has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(docPath, c.doc);
    const ToolRun r = runTool(dir_, {c.command, keyPath, docPath});
    if (!c.err.empty()) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, "vy-release-sign: " + c.err + "\n");
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    if (std::string_view(c.command) == "sign") {
      test::writeFile(envPath, r.out);
      const ToolRun verified = runTool(dir_, {"verify", pub, envPath});
      EXPECT_EQ(verified.status, 0) << verified.err;
      auto printed = core::decodeRelease(verified.out);
      ASSERT_TRUE(printed) << verified.out;
      EXPECT_EQ(printed->Sequence, 3u);
    } else {
      auto env = core::decodeContentEnvelope(r.out);
      ASSERT_TRUE(env) << r.out;
      auto content = core::VerifyContent(*env, keys);
      ASSERT_TRUE(content) << content.error().text();
      EXPECT_EQ(content->Channel, "news");
    }
  }
}

TEST_F(ReleaseSignTool, PinPrintsTheCertificatesSpkiDigest) {
  const std::string cert = dir_ / "cert.pem", key = dir_ / "cert.key";
  const std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
      "-days 1 -keyout '" +
      key + "' -out '" + cert + "' 2>/dev/null";
  if (std::system(cmd.c_str()) != 0) GTEST_SKIP() << "the openssl command line tool is not available";
  const ToolRun r = runTool(dir_, {"pin", cert});
  ASSERT_EQ(r.status, 0) << r.err;
  // Computed independently: the SPKI that openssl prints for the certificate.
  const std::string spki = dir_ / "spki.der";
  const std::string spkiCmd =
      "openssl x509 -in '" + cert + "' -pubkey -noout | openssl pkey -pubin -outform DER -out '" + spki + "'";
  ASSERT_EQ(std::system(spkiCmd.c_str()), 0);
  EXPECT_EQ(r.out, core::base64Encode(core::sha256(core::asBytes(test::readFile(spki)))) + "\n");

  test::writeFile(dir_ / "junk.pem", "junk");
  const ToolRun bad = runTool(dir_, {"pin", dir_ / "junk.pem"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
}

TEST_F(ReleaseSignTool, FailsWithStatus1ForMissingFiles) {
  const std::string keyPath = dir_ / "op.key";
  std::string pub, id;
  keygen(keyPath, pub, id);
  ASSERT_FALSE(HasFatalFailure());
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::string missing = dir_ / "missing.json";
  const Case cases[] = {
      {{"sign", keyPath, missing}, "open " + missing + ": No such file or directory"},
      {{"sign", missing, keyPath}, "open " + missing + ": No such file or directory"},
      {{"verify", pub, missing}, "open " + missing + ": No such file or directory"},
      {{"verify", "not base64", keyPath}, "public key is not base64: illegal base64 data at input byte 3"},
      {{"verify", core::base64Encode(core::Bytes(31)), keyPath}, "public key is 31 bytes, want 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2]);
    const ToolRun r = runTool(dir_, c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "vy-release-sign: " + c.err + "\n");
  }
}

TEST_F(ReleaseSignTool, EveryCommandAnswersHelpWithoutTakingItForAFile) {
  const struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{"keygen", "--help"}, "  vy-release-sign keygen OUT "},
      {{"sign", "-h"}, "  vy-release-sign sign KEY RELEASE.json "},
      {{"sign-content", "key", "--help"}, "  vy-release-sign sign-content KEY CONTENT.json "},
      {{"verify", "--help", "x"}, "  vy-release-sign verify PUBKEY ENVELOPE.json "},
      {{"pin", "--help"}, "  vy-release-sign pin CERT.pem "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ToolRun r = runTool(dir_, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("usage:\n" + c.line, 0), 0u) << r.out;
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(std::filesystem::exists("--help"));
    EXPECT_FALSE(std::filesystem::exists("-h"));
  }
}

TEST_F(ReleaseSignTool, BadArgumentsPrintUsageWithStatus2) {
  const std::vector<std::vector<std::string>> cases = {
      {}, {"keygen"}, {"keygen", "a", "b"}, {"sign", "k"}, {"verify", "k"}, {"pin"}, {"frobnicate", "x"}, {"--frob"}};
  for (const auto& args : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const ToolRun r = runTool(dir_, args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("usage:\n", 0), 0u) << r.err;
  }
}

TEST_F(ReleaseSignTool, HelpAndVersionGoToStandardOutputWithStatus0) {
  const struct Case {
    std::vector<std::string> args;
    std::string start;
  } cases[] = {
      {{"--help"}, "usage:\n  vy-release-sign keygen OUT "},
      {{"-h"}, "usage:\n  vy-release-sign keygen OUT "},
      {{"--version"}, "vy-release-sign 1."},
      {{"publish", "--help"}, "usage: vy-release-sign publish "},
      {{"manifest", "x", "--help"}, "usage: vy-release-sign manifest "},
      {{"prune", "out", "--help"}, "usage: vy-release-sign prune "},
      {{"content", "-h"}, "usage: vy-release-sign content "},
      {{"status", "--help"}, "usage: vy-release-sign status "},
      {{"rollback", "--help"}, "usage: vy-release-sign rollback "},
      {{"nginx-config", "--help"}, "usage: vy-release-sign nginx-config "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const ToolRun r = runTool(dir_, c.args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(c.start, 0), 0u) << r.out;
    EXPECT_EQ(r.err, "");
    // Every line fits an 80-column terminal.
    std::size_t start = 0;
    for (std::size_t nl; (nl = r.out.find('\n', start)) != std::string::npos; start = nl + 1) {
      EXPECT_LE(nl - start, 80u) << r.out.substr(start, nl - start);
    }
  }
  // Help that never reached its reader is a failure, said on standard error.
  const std::string exe = VY_RELEASE_SIGN_EXE;
  const int rc = std::system((exe + " --help > /dev/full 2> " + (dir_ / "full.err")).c_str());
  EXPECT_EQ(WEXITSTATUS(rc), 1);
  EXPECT_EQ(test::readFile(dir_ / "full.err"), "vy-release-sign: write standard output: No space left on device\n");
}

}  // namespace
}  // namespace vy::sign
