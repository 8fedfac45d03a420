// root-keygen and keys, and the checks publish and content make against the live key
// document, run as operators run them, on real folders.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/release/base64.h"
#include "launcher/core/release/key_document.h"
#include "tests/support/keys.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

class KeysTool : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(savePrivateKey(release_, dir_ / "release.key"));
    ASSERT_TRUE(savePrivateKey(content_, dir_ / "content.key"));
    for (int i = 0; i < 3; ++i) {
      const std::string path = dir_ / ("root" + std::to_string(i) + ".key");
      const test::ToolRun r = tool({"root-keygen", path});
      ASSERT_EQ(r.status, 0) << r.err;
      auto k = loadPrivateKey(path);
      ASSERT_TRUE(k);
      roots_.push_back(*k);
      rootsText_ += k->publicBase64() + "\n";
    }
    test::writeFile(dir_ / "roots.txt", "# the launchers' built-in roots\n" + rootsText_);
    test::writeFile(dir_ / "game/game.exe", "MZ game");
    ASSERT_EQ(tool({"manifest", dir_ / "game", "--channel", "c", "--version", "1", "--launch", "game.exe", "-o",
                    dir_ / "m.json"})
                  .status,
              0);
  }

  test::ToolRun tool(std::vector<std::string> args) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_);
  }
  // Draft, one signature per given root (each as its own run, as on separate machines), publish.
  test::ToolRun keyDocument(const std::vector<std::string>& changes, const std::vector<int>& signers,
                            const std::string& threshold = "2") {
    std::vector<std::string> draft = {"keys", "draft", out_, "-o", dir_ / "draft.json"};
    draft.insert(draft.end(), changes.begin(), changes.end());
    const test::ToolRun d = tool(draft);
    if (d.status != 0) return d;
    std::vector<std::string> publish = {"keys",        "publish", "--roots",          dir_ / "roots.txt",
                                        "--threshold", threshold, dir_ / "draft.json"};
    for (int i : signers) {
      const std::string sig = dir_ / ("sig" + std::to_string(i) + ".json");
      const test::ToolRun s = tool({"keys", "sign", signerPath(i), dir_ / "draft.json", "-o", sig});
      if (s.status != 0) return s;
      publish.push_back(sig);
    }
    publish.push_back(out_);
    return tool(publish);
  }
  std::string signerPath(int i) const {
    return i < 3 ? dir_ / ("root" + std::to_string(i) + ".key") : dir_ / ("next" + std::to_string(i - 3) + ".key");
  }
  core::Result<core::VerifiedKeys> live() {
    auto e = core::decodeKeyEnvelope(test::readFile(out_ + "/v1/keys"));
    if (!e) return core::fail(e.error());
    return core::VerifyKeys(*e, core::RootSet{test::keyMap(roots_), 2});
  }
  test::ToolRun publishRelease(const std::string& key, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--key", dir_ / key};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {dir_ / "m.json", dir_ / "game", out_});
    return tool(args);
  }

  test::TempDir dir_;
  KeyPair release_ = test::newKey(), content_ = test::newKey();
  std::vector<KeyPair> roots_;
  std::string rootsText_;
  std::string out_ = dir_ / "out";
};

TEST_F(KeysTool, SignaturesMadeOneRootAtATimeCombineIntoTheLiveDocument) {
  const test::ToolRun r = keyDocument({"--revoke", release_.keyID(), "--recover", "c=41"}, {0, 2});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "published key document #1 (2 signature(s), 0 rotation(s))\n");
  auto doc = live();
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->Document.Revoked, std::set<std::string>{release_.keyID()});
  EXPECT_EQ(doc->Document.Recovery.at("c"), 41u);
  EXPECT_EQ(test::readFile(out_ + "/history/keys/1.json"), test::readFile(out_ + "/v1/keys"));

  // The next draft carries the revocation on; one signature short of the threshold publishes nothing.
  const std::string before = test::readFile(out_ + "/v1/keys");
  const test::ToolRun shortOne = keyDocument({"--add-content", content_.publicBase64()}, {1});
  EXPECT_EQ(shortOne.status, 1);
  EXPECT_EQ(shortOne.err, "vy-release-sign: key document does not verify: signed by 1 of the 2 root keys it needs\n");
  EXPECT_EQ(test::readFile(out_ + "/v1/keys"), before);
  // The same root twice is one signature.
  EXPECT_EQ(keyDocument({}, {1, 1}).status, 1);
  ASSERT_EQ(keyDocument({"--add-content", content_.publicBase64()}, {1, 2}).status, 0);
  doc = live();
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Document.Sequence, 2u);
  EXPECT_EQ(doc->Document.Revoked, std::set<std::string>{release_.keyID()});
  EXPECT_EQ(doc->Document.ContentKeys.size(), 1u);
}

TEST_F(KeysTool, ARotatedRootIsFollowedFromTheBuiltInRoots) {
  std::vector<std::string> rotate;
  for (int i = 0; i < 2; ++i) {
    const std::string path = dir_ / ("next" + std::to_string(i) + ".key");
    ASSERT_EQ(tool({"root-keygen", path}).status, 0);
    rotate.insert(rotate.end(), {"--root-keys", loadPrivateKey(path)->publicBase64()});
  }
  rotate.insert(rotate.end(), {"--root-threshold", "2"});
  // The old roots alone cannot name new ones, nor the new ones alone.
  EXPECT_EQ(keyDocument(rotate, {0, 1}).err,
            "vy-release-sign: key document does not verify: signed by 0 of the 2 new root keys it needs\n");
  EXPECT_EQ(keyDocument(rotate, {3, 4}).err,
            "vy-release-sign: key document does not verify: signed by 0 of the 2 root keys it needs\n");
  ASSERT_EQ(keyDocument(rotate, {0, 1, 3, 4}).status, 0);
  // From now on the new roots sign, and the old ones no longer can.
  EXPECT_EQ(keyDocument({"--revoke", release_.keyID()}, {0, 1}).err,
            "vy-release-sign: key document does not verify: signed by 0 of the 2 root keys it needs\n");
  const test::ToolRun later = keyDocument({"--revoke", release_.keyID()}, {3, 4});
  ASSERT_EQ(later.status, 0) << later.err;
  EXPECT_EQ(later.out, "published key document #2 (2 signature(s), 1 rotation(s))\n");
  auto doc = live();
  ASSERT_TRUE(doc) << doc.error().text();
  EXPECT_EQ(doc->Document.Sequence, 2u);
  EXPECT_EQ(doc->Roots.Keys.size(), 2u);
  EXPECT_FALSE(doc->Roots.Keys.contains(roots_[0].keyID()));
}

TEST_F(KeysTool, PublishAndContentRefuseARevokedKeyAndPublishAJump) {
  ASSERT_EQ(publishRelease("release.key").status, 0);
  ASSERT_EQ(keyDocument({"--revoke", release_.keyID(), "--revoke", content_.keyID()}, {0, 1}).status, 0);
  const std::string liveRelease = test::readFile(out_ + "/v1/c/release");
  const test::ToolRun revoked = publishRelease("release.key", {"--sequence", "2"});
  EXPECT_EQ(revoked.status, 1);
  EXPECT_EQ(revoked.err, "vy-release-sign: publish: key " + release_.keyID() +
                             " is revoked by the live key document #1 (" + out_ +
                             "/v1/keys); launchers refuse what it signs\n");
  EXPECT_EQ(test::readFile(out_ + "/v1/c/release"), liveRelease);

  test::writeFile(dir_ / "content.json",
                  R"({"schema":1,"channel":"launcher-pc","sequence":1,"issued":"2026-01-01T00:00:00Z"})");
  const test::ToolRun content =
      tool({"content", "--key", dir_ / "content.key", dir_ / "content.json", dir_.str(), out_});
  EXPECT_EQ(content.status, 1);
  EXPECT_EQ(content.err, "vy-release-sign: key " + content_.keyID() + " is revoked by the live key document #1 (" +
                             out_ + "/v1/keys); launchers refuse what it signs\n");
  EXPECT_FALSE(fs::exists(out_ + "/v1/launcher-pc/content"));
}

TEST_F(KeysTool, PublishRefusesASequenceFarAboveTheLiveOneUnlessTold) {
  ASSERT_EQ(publishRelease("release.key", {"--sequence", "5"}).status, 0);
  ASSERT_EQ(publishRelease("release.key", {"--sequence", "1005"}).status, 0);  // exactly 1000 above
  const test::ToolRun typo = publishRelease("release.key", {"--sequence", "100600"});
  EXPECT_EQ(typo.status, 1);
  EXPECT_EQ(typo.err,
            "vy-release-sign: publish: sequence 100600 is more than 1000 above the published release's 1005: every "
            "launcher that accepts it refuses every lower release; give --allow-jump if that is meant\n");
  const test::ToolRun meant = publishRelease("release.key", {"--sequence", "100600", "--allow-jump"});
  EXPECT_EQ(meant.status, 0) << meant.err;
  EXPECT_EQ(meant.out, "published release 100600 of channel c: 1 files, 0 new objects\n");
}

}  // namespace
}  // namespace vy::sign
