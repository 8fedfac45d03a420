// One command at a time per target, between separate processes: a folder locked by another
// process and a bucket whose lock object another holder wrote refuse at once and write
// nothing; a lock whose holder is gone is taken over; publishes started together never both
// publish.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "launcher/core/release/bytes.h"
#include "launcher/core/release/crypto.h"
#include "tests/support/background_program.h"
#include "tests/support/fake_s3.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

constexpr const char* kChannel = "linux-test";

std::string thisMachine() {
  char name[256] = {};
  ::gethostname(name, sizeof name - 1);
  return core::hexEncode(core::sha256(core::asBytes(std::string_view(name)))).substr(0, 16);
}

class OneAtATime : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(savePrivateKey(key_, keyPath_));
    for (int n = 1; n <= 2; ++n) {
      const std::string game = dir_ / ("r" + std::to_string(n));
      test::writeFile(game + "/game.exe", "MZ game");
      test::writeFile(game + "/data/a.bin", "release " + std::to_string(n));
      ASSERT_EQ(tool({"manifest", game, "--channel", kChannel, "--version", std::to_string(n), "--launch", "game.exe",
                      "-o", game + ".json"})
                    .status,
                0);
    }
  }

  test::ToolRun tool(std::vector<std::string> args, std::vector<std::string> env = {}) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_, std::move(env));
  }
  std::vector<std::string> publishArgs(int n, const std::string& out) {
    const std::string game = dir_ / ("r" + std::to_string(n));
    return {"publish", "--key", keyPath_, game + ".json", game, out};
  }

  test::TempDir dir_;
  KeyPair key_ = *generateKey();
  std::string keyPath_ = dir_ / "release.key";
};

TEST_F(OneAtATime, AFolderLockedByAnotherProcessIsRefusedAtOnceForEveryCommand) {
  const std::string out = dir_ / "out";
  ASSERT_EQ(tool(publishArgs(1, out)).status, 0);
  const std::string live = test::readFile(out + "/v1/linux-test/release");
  {
    // This test process plays the other publisher.
    const int fd = ::open(out.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    const std::vector<std::vector<std::string>> commands = {publishArgs(2, out), {"prune", out, "--keep", "1"}};
    for (const auto& args : commands) {
      SCOPED_TRACE(args[0]);
      const test::ToolRun r = tool(args);
      EXPECT_EQ(r.status, 1);
      EXPECT_NE(r.err.find(out +
                           " is in use: another vy-release-sign (a publish, prune, content or rollback) holds "
                           "its lock; wait until it ends, then run " +
                           args[0] + " again\n"),
                std::string::npos)
          << r.err;
    }
    EXPECT_EQ(test::readFile(out + "/v1/linux-test/release"), live);
    ::close(fd);
  }
  const test::ToolRun r = tool(publishArgs(2, out));
  EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(OneAtATime, ABucketLockIsHonouredUntilItsHolderIsGone) {
  test::FakeS3 store;
  const std::string bucket = "s3://" + test::FakeS3::bucket() + "/live";
  ASSERT_EQ(tool(publishArgs(1, bucket), store.toolEnv()).status, 0);
  const std::string liveKey = "live/v1/linux-test/release";
  const std::string live = store.objects().at(liveKey);
  struct Case {
    const char* name;
    std::string machine;
    long pid;
    const char* expires;
    bool refused;
  };
  const Case cases[] = {
      {"held elsewhere", "0123456789abcdef", 1, "2200-01-01T00:00:00Z", true},
      {"held here by a live process", thisMachine(), static_cast<long>(::getpid()), "2200-01-01T00:00:00Z", true},
      {"its lease ran out", "0123456789abcdef", 1, "2001-01-01T00:00:00Z", false},
      {"its holder here is gone", thisMachine(), 999999999, "2200-01-01T00:00:00Z", false},
  };
  int published = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string lock =
        nlohmann::json{{"token", "someone-else"},         {"machine", c.machine}, {"pid", c.pid}, {"command", "prune"},
                       {"since", "2000-01-01T00:00:00Z"}, {"expires", c.expires}}
            .dump();
    store.put("live/.vy-lock", lock);
    const test::ToolRun r = tool(publishArgs(published == 1 ? 2 : 1, bucket), store.toolEnv());
    if (c.refused) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err,
                "vy-release-sign: publish: s3://realm/live/ is in use: a vy-release-sign prune holds its lock "
                "since 2000-01-01T00:00:00Z (it lapses at " +
                    std::string(c.expires) + " unless renewed); wait until it ends\n");
      EXPECT_EQ(store.objects().at(liveKey), live);
      EXPECT_EQ(store.objects().at("live/.vy-lock"), lock);
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(store.objects().at(liveKey), live);
      EXPECT_FALSE(store.objects().contains("live/.vy-lock"));  // released when done
      published = published == 1 ? 2 : 1;
    }
  }
}

TEST_F(OneAtATime, PublishesStartedTogetherNeverBothPublish) {
  test::FakeS3 store;
  const std::string folder = dir_ / "out";
  const std::string bucket = "s3://" + test::FakeS3::bucket() + "/live";
  for (const std::string& target : {folder, bucket}) {
    SCOPED_TRACE(target);
    ASSERT_EQ(tool(publishArgs(1, target), store.toolEnv()).status, 0);
    std::vector<std::unique_ptr<test::BackgroundProgram>> runs;
    for (int i = 0; i < 4; ++i) {
      const std::string base = dir_ / ("run" + std::to_string(i));
      runs.push_back(std::make_unique<test::BackgroundProgram>(VY_RELEASE_SIGN_EXE, publishArgs(2, target),
                                                               base + ".out", base + ".err", store.toolEnv()));
    }
    int publishedTwo = 0;
    for (auto& run : runs) {
      const test::ToolRun r = run->wait();
      if (r.out.find("published release 2 ") != std::string::npos) ++publishedTwo;
      // Each of the others was held off, or came after and found release 2 live.
      if (r.status != 0) {
        EXPECT_NE(r.err.find(" is in use: "), std::string::npos) << r.err;
      } else if (r.out.find("published release 2 ") == std::string::npos) {
        EXPECT_EQ(r.out, "release 2 of channel linux-test is already live; nothing changed\n");
      }
    }
    EXPECT_EQ(publishedTwo, 1);
  }
}

}  // namespace
}  // namespace vy::sign
