// `status` of a release published into a folder, a bucket and served over HTTP: the same live
// release, content and history wherever it lies, and --check names what a release needs that
// is gone.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/release/base64.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/envelope.h"
#include "tests/support/fake_s3.h"
#include "tests/support/http_server.h"
#include "tests/support/piece_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

class Status : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(savePrivateKey(key_, keyPath_)); }

  test::ToolRun tool(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_, std::move(env));
  }

  void publishTwice(const std::string& target, const std::vector<std::string>& env) {
    for (int n = 1; n <= 2; ++n) {
      const std::string game = dir_ / ("r" + std::to_string(n));
      test::writeFile(game + "/game.exe", "MZ game");
      test::writeFile(game + "/data/big.pak", test::noise(2 << 20, static_cast<std::uint64_t>(n)));
      ASSERT_EQ(tool({"manifest", game, "--channel", "linux-test", "--version", "v" + std::to_string(n), "--launch",
                      "game.exe", "-o", game + ".json"})
                    .status,
                0);
      const test::ToolRun r = tool({"publish", "--key", keyPath_, game + ".json", game, target}, env);
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  test::TempDir dir_;
  KeyPair key_ = *generateKey();
  std::string keyPath_ = dir_ / "release.key";
};

TEST_F(Status, TheSameLiveReleaseWhereverItLiesAndCheckNamesWhatIsGone) {
  test::FakeS3 store;
  const std::string folder = dir_ / "out";
  publishTwice(folder, {});
  publishTwice("s3://realm/live", store.toolEnv());
  // The folder served as a web server serves it.
  test::HttpServer web;
  for (const auto& e : fs::recursive_directory_iterator(folder)) {
    if (e.is_regular_file())
      web.serve("/" + fs::relative(e.path(), folder).string(), test::ok(test::readFile(e.path())));
  }
  const std::string piece = *test::indexOf(test::readFile(dir_ / "r2/data/big.pak")).names.begin();
  ASSERT_FALSE(piece.empty());

  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool history;  // a web server cannot list it
  };
  const std::vector<Case> cases = {
      {"folder", {"status", folder}, true},
      {"bucket", {"status", "s3://realm/live"}, true},
      {"web server", {"status", web.url(), "--channel", "linux-test"}, false},
  };
  std::string first;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto args = c.args;
    args.insert(args.end(), {"--key", keyPath_, "--check"});
    const test::ToolRun r = tool(args, store.toolEnv());
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line = r.out.substr(0, r.out.find('\n'));
    EXPECT_TRUE(line.starts_with("channel linux-test: live release 2, version \"v2\", issued ")) << line;
    EXPECT_TRUE(line.ends_with(", key id " + key_.keyID() + ", 2 files, 2.0 MB; signature verifies")) << line;
    EXPECT_EQ(r.out.find("  history: 1, 2\n") != std::string::npos, c.history) << r.out;
    EXPECT_NE(r.out.find("  check: all "), std::string::npos) << r.out;
  }

  // A piece gone from the folder.
  fs::remove(folder + "/chunks/" + piece);
  const test::ToolRun r = tool({"status", folder, "--check"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("  check: 1 of "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    chunks/" + piece + " (missing)\n"), std::string::npos) << r.out;

  const test::ToolRun usage = tool({"status", web.url()});
  EXPECT_EQ(usage.status, 2);
  EXPECT_NE(usage.err.find("cannot be listed; name the channels with --channel"), std::string::npos) << usage.err;
}

// An index larger than its release says is named by --check as what it is, wherever it lies,
// not taken for a failure to read the target.
TEST_F(Status, CheckNamesAnIndexLargerThanItsReleaseSaysInAFolderAndABucket) {
  test::FakeS3 store;
  const std::string folder = dir_ / "out";
  publishTwice(folder, {});
  publishTwice("s3://realm/live", store.toolEnv());
  const std::string index = "indexes/" + test::indexOf(test::readFile(dir_ / "r2/data/big.pak")).sha256;
  const std::string grown = test::readFile(folder + "/" + index) + "more";
  test::writeFile(folder + "/" + index, grown);
  store.put("live/" + index, grown);

  for (const std::string& target : {folder, std::string("s3://realm/live")}) {
    SCOPED_TRACE(target);
    const test::ToolRun r = tool({"status", target, "--check"}, store.toolEnv());
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("    " + index + " (larger than its release says)\n"), std::string::npos) << r.out;
  }
}

// The launcher content is shown as a launcher would take it: with --content-key its signature
// must hold over the very bytes shown, so a document changed after signing is refused.
TEST_F(Status, LauncherContentIsShownOnlyWhenItsSignatureHoldsWithTheContentKey) {
  const std::string folder = dir_ / "out", contentKey = dir_ / "content.key", otherKey = dir_ / "other.key";
  ASSERT_TRUE(savePrivateKey(*generateKey(), contentKey));
  ASSERT_TRUE(savePrivateKey(*generateKey(), otherKey));
  publishTwice(folder, {});
  test::writeFile(dir_ / "content.json",
                  "{\"schema\":1,\"channel\":\"launcher-pc\",\"sequence\":7,\"issued\":\"2024-05-01T00:00:00Z\","
                  "\"news\":[{\"title\":\"Gates open\",\"body\":\"The north gate is open again.\"}]}");
  fs::create_directories(dir_ / "assets");
  const test::ToolRun signedIt = tool({"content", "--key", contentKey, dir_ / "content.json", dir_ / "assets", folder});
  ASSERT_EQ(signedIt.status, 0) << signedIt.err;
  const std::string live = folder + "/v1/launcher-pc/content";
  const std::string genuine = test::readFile(live);

  // The same signature over a document that now says something else.
  auto envelope = core::decodeContentEnvelope(genuine);
  ASSERT_TRUE(envelope) << envelope.error().text();
  std::string doc(core::asText(*core::base64Decode(envelope->Content)));
  const auto at = doc.find("\"sequence\":7");
  ASSERT_NE(at, std::string::npos) << doc;
  doc.replace(at, 12, "\"sequence\":9");
  core::ContentEnvelope changed = *envelope;
  changed.Content = core::base64Encode(core::asBytes(doc));
  const std::string tampered = core::encodeContentEnvelope(changed);

  const std::string shown = "content launcher-pc: sequence 7, issued 2024-05-01T00:00:00Z, expires (never), key id ";
  struct Case {
    const char* name;
    std::string document;
    std::vector<std::string> key;  // the options naming the content key
    int status;
    std::string out, err;  // parts of standard output and error
  };
  const std::vector<Case> cases = {
      {"genuine, checked", genuine, {"--content-key", contentKey}, 0, shown, "; signature verifies\n"},
      {"genuine, not checked", genuine, {}, 0, shown, "; signature not checked (no --content-key)\n"},
      {"tampered, checked", tampered, {"--content-key", contentKey}, 1, "", live + " does not verify: "},
      {"genuine, another key", genuine, {"--content-key", otherKey}, 1, "", live + " does not verify: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::writeFile(live, c.document);
    std::vector<std::string> args = {"status", folder};
    args.insert(args.end(), c.key.begin(), c.key.end());
    const test::ToolRun r = tool(args);
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.status == 0) {
      const auto line = r.out.find(shown);
      ASSERT_NE(line, std::string::npos) << r.out;
      EXPECT_NE(r.out.find(c.err, line), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("\"sequence\":9"), std::string::npos);
    } else {
      EXPECT_EQ(r.out.find("content launcher-pc:"), std::string::npos) << r.out;
      EXPECT_TRUE(r.err.starts_with("vy-release-sign: status: " + c.err)) << r.err;
    }
  }
}

}  // namespace
}  // namespace vy::sign
