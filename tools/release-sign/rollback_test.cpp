// rollback into a folder and a bucket: an earlier release goes live again as the next sequence,
// from what the target holds, with its files/ entries; a release whose history or objects were
// pruned is refused and nothing is written.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "tests/support/fake_s3.h"
#include "tests/support/piece_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

std::string hashOf(std::string_view bytes) { return core::hexEncode(core::sha256(core::asBytes(bytes))); }

class Rollback : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(savePrivateKey(key_, keyPath_)); }

  test::ToolRun tool(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_, std::move(env));
  }
  static std::string aOf(int n) { return "release " + std::to_string(n) + " a"; }

  test::TempDir dir_;
  KeyPair key_ = *generateKey();
  std::string keyPath_ = dir_ / "release.key";
};

TEST_F(Rollback, AnEarlierReleaseGoesLiveAgainUnlessWhatItNeedsWasPruned) {
  test::FakeS3 store;
  const std::string folder = dir_ / "out";
  const std::string bucket = "s3://" + test::FakeS3::bucket() + "/live";
  struct Case {
    std::string target;
    std::function<std::map<std::string, std::string>()> contents;
    std::function<std::string(const std::string&)> read;
    std::function<void(const std::string&)> remove;
    std::function<void(const std::string&, const std::string&)> restore;
  };
  const auto treeOf = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), folder).string()] = test::readFile(e.path());
    }
    return out;
  };
  const std::vector<Case> cases = {
      {folder, treeOf, [&](const std::string& k) { return test::readFile(folder + "/" + k); },
       [&](const std::string& k) { fs::remove(folder + "/" + k); },
       [&](const std::string& k, const std::string& b) { test::writeFile(folder + "/" + k, b); }},
      {bucket,
       [&] {
         std::map<std::string, std::string> out;
         for (const auto& [k, v] : store.objects()) {
           if (k.starts_with("live/")) out[k.substr(5)] = v;
         }
         return out;
       },
       [&](const std::string& k) {
         const auto all = store.objects();
         return all.contains("live/" + k) ? all.at("live/" + k) : std::string();
       },
       [&](const std::string& k) { store.erase("live/" + k); },
       [&](const std::string& k, const std::string& b) { store.put("live/" + k, b); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    for (int n = 1; n <= 3; ++n) {
      const std::string game = dir_ / ("r" + std::to_string(n));
      test::writeFile(game + "/game.exe", "MZ game");
      test::writeFile(game + "/data/a.bin", aOf(n));
      test::writeFile(game + "/data/big.pak", test::noise(2 << 20, static_cast<std::uint64_t>(n)));
      ASSERT_EQ(tool({"manifest", game, "--channel", "linux-test", "--version", "v" + std::to_string(n), "--launch",
                      "game.exe", "-o", game + ".json"})
                    .status,
                0);
      ASSERT_EQ(tool({"publish", "--key", keyPath_, game + ".json", game, c.target}, store.toolEnv()).status, 0);
    }
    ASSERT_EQ(tool({"prune", c.target, "--keep", "2"}, store.toolEnv()).status, 0);

    const auto rollbackTo = [&](int n) {
      return tool({"rollback", c.target, "--to", std::to_string(n), "--key", keyPath_}, store.toolEnv());
    };
    const auto before = c.contents();
    const test::ToolRun pruned = rollbackTo(1);
    EXPECT_EQ(pruned.status, 1);
    EXPECT_NE(pruned.err.find("cannot roll back to release 1 of channel linux-test: "), std::string::npos)
        << pruned.err;
    EXPECT_NE(pruned.err.find("history/linux-test/1.json is not there"), std::string::npos) << pruned.err;
    EXPECT_EQ(c.contents(), before);

    // An object of release 2 gone (as a prune that did not keep release 2 would leave it).
    const std::string object = "objects/" + hashOf(aOf(2));
    c.remove(object);
    const test::ToolRun gone = rollbackTo(2);
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("cannot roll back to release 2 of channel linux-test: 1 of what it needs is gone"),
              std::string::npos)
        << gone.err;
    EXPECT_NE(gone.err.find("  " + object + " (missing)\n"), std::string::npos) << gone.err;
    c.restore(object, aOf(2));

    const test::ToolRun r = rollbackTo(2);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "rolled back channel linux-test to release 2 (version \"v2\"): live as release 4, 3 files\n");
    auto env = core::decodeEnvelope(c.read("v1/linux-test/release"));
    ASSERT_TRUE(env);
    auto live = env->Verify(core::KeyMap{{key_.keyID(), key_.publicKey}});
    ASSERT_TRUE(live) << live.error().text();
    EXPECT_EQ(live->Sequence, 4u);
    EXPECT_EQ(live->Version, "v2");
    EXPECT_EQ(c.read("history/linux-test/4.json"), c.read("v1/linux-test/release"));
    EXPECT_EQ(c.read("files/linux-test/data/a.bin"), aOf(2));
    const test::ToolRun check = tool({"status", c.target, "--check"}, store.toolEnv());
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    for (int n = 1; n <= 3; ++n) fs::remove_all(dir_ / ("r" + std::to_string(n)));
  }
}

}  // namespace
}  // namespace vy::sign
