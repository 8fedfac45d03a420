// `status` of a release published into a folder, a bucket and served over HTTP: the same live
// release, content and history wherever it lies, and --check names what a release needs that
// is gone.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace vy::sign
