// Publishing into a bucket whose store lies: listings that name what is gone, listings that
// never end. The store is an in-memory S3 double on loopback; the tool runs as operators run it.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/release/base64.h"
#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/envelope.h"
#include "launcher/core/release/release.h"
#include "tests/support/fake_s3.h"
#include "tests/support/piece_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/s3_client.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

constexpr const char* kChannel = "linux-test";

class PublishToStore : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(savePrivateKey(key_, keyPath_));
    // One file large enough for pieces, so objects, files/ entries, pieces and indexes all occur.
    game_ = {{"game.exe", "MZ game"}, {"data/big.pak", test::noise(3 << 20, 7)}, {"data/b.bin", "shared"}};
  }

  test::ToolRun tool(std::vector<std::string> args) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_, store_.toolEnv());
  }

  // The game as folder name, its manifest beside it; returns the manifest's path.
  std::string manifestOf(const std::string& name) {
    const std::string folder = dir_ / name;
    for (const auto& [path, bytes] : game_) test::writeFile(folder + "/" + path, bytes);
    const std::string out = dir_ / (name + ".json");
    const test::ToolRun r = tool({"manifest", folder, "--channel", kChannel, "--version", name, "--launch", "game.exe",
                                  "--chunk-min-file", "1M", "-o", out});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  test::ToolRun publish(const std::string& name) {
    return tool({"publish", "--key", keyPath_, dir_ / (name + ".json"), dir_ / name, bucketUrl_});
  }

  // The release live in the bucket, verified.
  core::Release liveRelease() {
    const auto objects = store_.objects();
    const auto it = objects.find(prefix_ + "v1/" + kChannel + "/release");
    if (it == objects.end()) return {};
    auto env = core::decodeEnvelope(it->second);
    if (!env) return {};
    auto r = env->Verify(core::KeyMap{{key_.keyID(), key_.publicKey}});
    return r ? *r : core::Release{};
  }

  // Every key the live release needs that the bucket does not hold with the right bytes.
  std::vector<std::string> missingForLive() {
    const core::Release live = liveRelease();
    const auto objects = store_.objects();
    std::vector<std::string> missing;
    const auto need = [&](const std::string& key, const std::string* bytes) {
      const auto it = objects.find(prefix_ + key);
      if (it == objects.end() || (bytes != nullptr && it->second != *bytes)) missing.push_back(key);
    };
    for (const core::File& f : live.Files) {
      const std::string& bytes = game_.at(f.Path);
      need("objects/" + f.SHA256, &bytes);
      need("files/" + std::string(kChannel) + "/" + f.Path, &bytes);
      if (!f.Chunks) continue;
      need("indexes/" + f.Chunks->SHA256, nullptr);
      for (const std::string& piece : test::indexOf(bytes).names) need("chunks/" + piece, nullptr);
    }
    return missing;
  }

  test::TempDir dir_;
  test::FakeS3 store_;
  KeyPair key_ = *generateKey();
  std::string keyPath_ = dir_ / "release.key";
  std::string prefix_ = "live/";
  std::string bucketUrl_ = "s3://" + test::FakeS3::bucket() + "/live";
  std::map<std::string, std::string> game_;
};

TEST_F(PublishToStore, WhatAStaleListingNamesIsAskedForAndWrittenAgainBeforeTheReleaseGoesLive) {
  const auto one = game_;
  manifestOf("one");
  ASSERT_EQ(publish("one").status, 0);
  game_["game.exe"] = "MZ game 2";
  game_["data/big.pak"] = test::noise(3 << 20, 8);
  manifestOf("two");
  ASSERT_EQ(publish("two").status, 0);
  // A prune deletes what only release one needed, but the store's listing still names it, as
  // Swift's listings do for a while after deletes.
  const auto before = store_.objects();
  ASSERT_EQ(tool({"prune", bucketUrl_, "--keep", "1"}).status, 0);
  const auto after = store_.objects();
  std::map<std::string, std::int64_t> phantoms;
  for (const auto& [key, bytes] : before) {
    if (!after.contains(key) && key.find("/history/") == std::string::npos)
      phantoms[key] = static_cast<std::int64_t>(bytes.size());
  }
  ASSERT_GT(phantoms.size(), 10u);
  store_.listPhantoms(phantoms);

  // Release three is release one's files again.
  game_ = one;
  manifestOf("three");
  const test::ToolRun r = publish("three");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(liveRelease().Sequence, 3u);
  EXPECT_EQ(missingForLive(), std::vector<std::string>{});
  EXPECT_NE(r.err.find("warning: the store's listing named "), std::string::npos) << r.err;
}

TEST_F(PublishToStore, AListingThatNeverEndsFailsAtEachOfItsBounds) {
  test::FakeS3& store = store_;
  store.endlessListing(true);
  store.pageSize(50);
  S3Config config{store.endpoint(), "us-east-1", "fake", "fake-secret"};
  S3Client client(config, test::FakeS3::bucket());
  struct Case {
    S3ListLimits limits;
    const char* bound;
  };
  const Case cases[] = {
      {{10, 1'000'000, std::chrono::seconds(600)}, "10 pages"},
      {{1000, 120, std::chrono::seconds(600)}, "120 keys"},
      {{1'000'000, 1'000'000'000, std::chrono::seconds(1)}, "1 s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bound);
    client.setListLimits(c.limits);
    auto listed = client.list("live/objects/");
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().text().find("list s3://realm/live/objects/: the store's listing did not end within " +
                                         std::string(c.bound)),
              std::string::npos)
        << listed.error().text();
  }
}

}  // namespace
}  // namespace vy::sign
