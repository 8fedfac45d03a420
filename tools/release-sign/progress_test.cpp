// The progress of a publish that takes a while (the store holds back a large upload): a plain
// line every few seconds into a file, a line redrawn in place on a terminal and fitted to its
// width, and in both cases a summary at the end.
#include <chrono>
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

class Progress : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(savePrivateKey(key_, keyPath_));
    test::writeFile(game_ + "/game.exe", "MZ game");
    test::writeFile(game_ + "/data/huge.pak", test::noise((64 << 20) + 7, 3));
    const test::ToolRun m = test::runProgram(VY_RELEASE_SIGN_EXE,
                                             {"manifest", game_, "--channel", "linux-test", "--version", "1",
                                              "--launch", "game.exe", "--chunk-min-file", "0", "-o", game_ + ".json"},
                                             dir_);
    ASSERT_EQ(m.status, 0) << m.err;
  }

  // Runs args in the background while the store holds the upload's parts for hold.
  test::ToolRun heldRun(const std::string& exe, std::vector<std::string> args, std::chrono::milliseconds hold) {
    store_.holdParts(true);
    test::BackgroundProgram run(exe, std::move(args), dir_ / "bg.out", dir_ / "bg.err", store_.toolEnv());
    for (int i = 0; i < 3000 && store_.partsHeld() == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_GT(store_.partsHeld(), 0u);
    std::this_thread::sleep_for(hold);
    store_.holdParts(false);
    return run.wait();
  }

  test::TempDir dir_;
  test::FakeS3 store_;
  KeyPair key_ = *generateKey();
  std::string keyPath_ = dir_ / "release.key";
  std::string game_ = dir_ / "game";
};

TEST_F(Progress, IntoAFilePlainLinesEveryFewSecondsAndASummary) {
  const test::ToolRun r =
      heldRun(VY_RELEASE_SIGN_EXE, {"publish", "--key", keyPath_, game_ + ".json", game_, "s3://realm/live"},
              std::chrono::milliseconds(6000));
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\r'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("\033["), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("publish: objects 1 of 2, "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" of 64.0 MB"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\npublish: done in "), std::string::npos) << r.err;
}

TEST_F(Progress, OnATerminalOneLineRedrawnWithinItsWidth) {
  // script gives the tool a terminal of 40 columns.
  const std::string command = "stty cols 40; " + std::string(VY_RELEASE_SIGN_EXE) + " publish --key " + keyPath_ + " " +
                              game_ + ".json " + game_ + " s3://realm/live";
  const test::ToolRun r =
      heldRun("/usr/bin/script", {"-qfec", command, dir_ / "typescript"}, std::chrono::milliseconds(1500));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string shown = test::readFile(dir_ / "typescript");
  ASSERT_NE(shown.find("\rpublish: objects"), std::string::npos) << shown;
  ASSERT_NE(shown.find("\033[K"), std::string::npos) << shown;
  // Every redrawn line, between a carriage return and the clearing, fits the 40 columns.
  for (std::size_t at = shown.find('\r'); at != std::string::npos; at = shown.find('\r', at + 1)) {
    const std::size_t end = shown.find("\033[K", at);
    if (end == std::string::npos) break;
    EXPECT_LE(end - at - 1, 39u) << shown.substr(at + 1, end - at - 1);
  }
  EXPECT_NE(shown.find("publish: done in "), std::string::npos) << shown;
}

}  // namespace
}  // namespace vy::sign
