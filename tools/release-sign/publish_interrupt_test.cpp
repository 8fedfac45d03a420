// Ctrl-C and SIGTERM during a publish, into a folder and into a bucket: the tool stops with
// status 130 and one line saying what it left, removes its temporaries, aborts its multipart
// uploads, and the live release stays what it was; the next publish completes.
#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/background_program.h"
#include "tests/support/fake_s3.h"
#include "tests/support/piece_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/signing.h"

namespace vy::sign {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "linux-test";

// Every entry below root whose name marks it as a publisher's temporary.
std::vector<std::string> temporariesBelow(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.find(".vypub-") != std::string::npos || name.ends_with(".tmp")) found.push_back(it->path().string());
  }
  return found;
}

std::map<std::string, std::string> treeOf(const std::string& root) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), root).string()] = test::readFile(it->path().string());
  }
  return files;
}

class InterruptedPublish : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(savePrivateKey(key_, keyPath_));
    game_ = {{"game.exe", "MZ game"}, {"data/a.bin", "release one a"}};
  }

  test::ToolRun tool(std::vector<std::string> args, std::vector<std::string> env) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_, std::move(env));
  }

  std::string manifestOf(const std::string& name, std::vector<std::string> extra = {}) {
    const std::string folder = dir_ / name;
    for (const auto& [path, bytes] : game_) test::writeFile(folder + "/" + path, bytes);
    const std::string out = dir_ / (name + ".json");
    std::vector<std::string> args = {"manifest", folder,     "--channel", kChannel, "--version",
                                     name,       "--launch", "game.exe",  "-o",     out};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::ToolRun r = tool(args, {});
    EXPECT_EQ(r.status, 0) << r.err;
    return out;
  }

  std::vector<std::string> publishArgs(const std::string& name, const std::string& out) {
    return {"publish", "--key", keyPath_, dir_ / (name + ".json"), dir_ / name, out};
  }

  test::TempDir dir_;
  KeyPair key_ = *generateKey();
  std::string keyPath_ = dir_ / "release.key";
  std::map<std::string, std::string> game_;
};

TEST_F(InterruptedPublish, ASignalAtAnyStepOfAFolderPublishLeavesNoTemporaryAndTheOldReleaseLive) {
#ifndef VY_FAULT_POINTS
  GTEST_SKIP() << "needs a build with VY_FAULT_POINTS=ON to signal the tool at a chosen step";
#endif
  const std::string out = dir_ / "out";
  manifestOf("r1");
  ASSERT_EQ(tool(publishArgs("r1", out), {}).status, 0);
  game_["data/a.bin"] = "release two a";
  game_["data/big.pak"] = test::noise(3 << 20, 5);  // pieces too
  game_["data/c.bin"] = "new in two";
  manifestOf("r2");
  const auto before = treeOf(out);

  // The steps of the second publish, counted on a copy: every one before the history copy.
  const std::string trial = dir_ / "trial";
  fs::copy(out, trial, fs::copy_options::recursive);
  const std::string log = dir_ / "points.log";
  const auto stepsBeforeHistory = [&] {
    std::size_t steps = 0;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line) && line.find("/history") == std::string::npos;) ++steps;
    return steps;
  };
  ASSERT_EQ(tool(publishArgs("r2", trial), {"VY_FAULT_LOG=" + log}).status, 0);
  const std::size_t steps = stepsBeforeHistory();
  ASSERT_GT(steps, 8u);

  for (std::size_t k = 1; k <= steps; ++k) {
    const int sig = k % 2 == 0 ? SIGTERM : SIGINT;
    SCOPED_TRACE("signal " + std::to_string(sig) + " at step " + std::to_string(k));
    fs::remove_all(trial);
    fs::copy(out, trial, fs::copy_options::recursive);
    fs::remove(log);
    const test::ToolRun r = tool(
        publishArgs("r2", trial),
        {"VY_FAULT_SIGNAL_AT=" + std::to_string(k), "VY_FAULT_SIGNAL=" + std::to_string(sig), "VY_FAULT_LOG=" + log});
    // Parallel piece writes race to create shared folders, so a run may pass a folder creation
    // fewer than the counted one: a run that never reached step k has nothing to stop.
    if (r.status == 0 && stepsBeforeHistory() < k) continue;
    EXPECT_EQ(r.status, 130) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("vy-release-sign: publish interrupted after ")) << r.err;
    EXPECT_NE(r.err.find("no temporaries left, "), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("; the live release is unchanged (release 1 of channel linux-test)\n")) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(temporariesBelow(trial), std::vector<std::string>{});
    const auto after = treeOf(trial);
    EXPECT_EQ(after.at("v1/linux-test/release"), before.at("v1/linux-test/release"));
    EXPECT_FALSE(after.contains("history/linux-test/2.json"));
  }
  // Whatever an interrupted run left, the next one completes.
  const test::ToolRun r = tool(publishArgs("r2", trial), {});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(treeOf(trial).contains("history/linux-test/2.json"));
}

TEST_F(InterruptedPublish, CtrlCDuringAMultipartUploadAbortsItAndKeepsTheLiveRelease) {
  test::FakeS3 store;
  const std::string bucket = "s3://" + test::FakeS3::bucket() + "/live";
  manifestOf("r1");
  ASSERT_EQ(tool(publishArgs("r1", bucket), store.toolEnv()).status, 0);
  const std::string liveKey = std::string("live/v1/") + kChannel + "/release";
  const std::string live = store.objects().at(liveKey);

  game_["data/huge.pak"] = test::noise((64 << 20) + 5, 9);  // goes up in parts
  manifestOf("r2", {"--chunk-min-file", "0"});
  store.holdParts(true);
  test::BackgroundProgram run(VY_RELEASE_SIGN_EXE, publishArgs("r2", bucket), dir_ / "bg.out", dir_ / "bg.err",
                              store.toolEnv());
  for (int i = 0; i < 3000 && store.partsHeld() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GT(store.partsHeld(), 0u);
  ASSERT_EQ(::kill(run.pid(), SIGINT), 0);
  const test::ToolRun r = run.wait();
  store.holdParts(false);
  EXPECT_EQ(r.status, 130) << r.err;
  EXPECT_NE(r.err.find("vy-release-sign: publish interrupted after "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("1 multipart upload(s) aborted"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("; the live release is unchanged (release 1 of channel linux-test)\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(store.incompleteUploads(), 0u);
  EXPECT_EQ(store.objects().at(liveKey), live);

  const test::ToolRun again = tool(publishArgs("r2", bucket), store.toolEnv());
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(store.objects().at(liveKey), live);
}

}  // namespace
}  // namespace vy::sign
