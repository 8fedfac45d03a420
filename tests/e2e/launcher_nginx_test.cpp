// The built launcher against a realm as operators run it: releases made and signed with
// vy-release-sign from the build folder's key, served by nginx with the server block the tool
// prints, on the port compiled into the launcher.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/game_report.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"

namespace vy::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = VY_TEST_CHANNEL;

using Files = std::map<std::string, std::string>;

class PublishedRealm : public ::testing::Test {
 protected:
  void SetUp() override {
    // nginx's worker must be able to walk into the published folder.
    ::chmod(dir_.str().c_str(), 0755);
    for (const char* d : {"home", "tmp", "xdg"}) fs::create_directories(dir_ / d);
    game_ = dir_ / "game";
    exe_ = game_ + "/vylauncher";
    fs::create_directories(game_);
    fs::copy_file(VY_E2E_LAUNCHER_EXE, exe_);
    fs::permissions(exe_, fs::perms(0755));
  }

  test::ToolRun tool(std::vector<std::string> args) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), scratch_);
  }

  // The folder `name` holding files (the stand-in game among them), its manifest, published
  // into OUT with the key the launcher was built to trust.
  void publish(const std::string& name, const Files& files) {
    const std::string folder = dir_ / name;
    for (const auto& [path, bytes] : files) test::writeFile(folder + "/" + path, bytes);
    test::writeFile(folder + "/fake-game", test::readFile(VY_FAKE_GAME_EXE));
    fs::permissions(folder + "/fake-game", fs::perms(0755));
    const test::ToolRun m =
        tool({"manifest", folder, "--channel", kChannel, "--version", name, "--launch", "fake-game", "--arg", report(),
              "--critical", "data/*", "--valid-for", "30", "-o", folder + ".json"});
    ASSERT_EQ(m.status, 0) << m.err;
    const test::ToolRun p = tool({"publish", "--key", VY_E2E_KEY_FILE, folder + ".json", folder, out_});
    ASSERT_EQ(p.status, 0) << p.err;
  }

  void serve() {
    const std::string listen = "127.0.0.1:" + std::to_string(VY_E2E_PORT);
    const test::ToolRun block = tool({"nginx-config", out_, "--listen", listen});
    ASSERT_EQ(block.status, 0) << block.err;
    nginx_ = std::make_unique<test::Nginx>(dir_ / "nginx", block.out, VY_E2E_PORT);
    ASSERT_TRUE(nginx_->up()) << "nginx did not start: " << nginx_->error();
  }

  // The launcher with a clean environment whose folders all lie in this test's folder.
  test::ToolRun run(std::vector<std::string> args) {
    return test::runProgram(exe_, std::move(args), scratch_,
                            {"PATH=/usr/bin:/bin", "HOME=" + (dir_ / "home"), "TMPDIR=" + (dir_ / "tmp"),
                             "XDG_CONFIG_HOME=" + (dir_ / "xdg")});
  }

  std::string report() const { return dir_ / "game-report"; }

  test::TempDir dir_;
  test::TempDir scratch_;
  std::string out_ = dir_ / "out";
  std::string game_;
  std::string exe_;
  std::unique_ptr<test::Nginx> nginx_;
};

const Files kRelease1 = {
    {"blank.dat", ""}, {"data/core.pak", std::string(3000, 'c')}, {"readme.txt", "welcome to the realm\n"}};

TEST_F(PublishedRealm, PlayInstallsAndStartsTheGameThenCheckAndUpdateFollowTheNextRelease) {
  publish("1", kRelease1);
  serve();

  const test::ToolRun play = run({"play"});
  EXPECT_EQ(play.status, 0) << play.err;
  EXPECT_EQ(play.err, "");
  EXPECT_TRUE(play.out.starts_with("game folder: " + game_ + "\n")) << play.out;
  EXPECT_TRUE(play.out.ends_with("\nlaunching fake-game ...\n")) << play.out;
  for (const auto& [path, bytes] : kRelease1) EXPECT_EQ(test::readFile(game_ + "/" + path), bytes) << path;
  EXPECT_EQ(test::readFile(game_ + "/fake-game"), test::readFile(VY_FAKE_GAME_EXE));
  EXPECT_EQ(test::fileMode(game_ + "/fake-game"), 0755u);
  const auto started = test::awaitGameReport(report());
  ASSERT_TRUE(started);
  EXPECT_EQ(started->program, game_ + "/fake-game");
  EXPECT_EQ(started->args, std::vector<std::string>{report()});
  ASSERT_EQ(started->tokens.size(), 1u);
  EXPECT_EQ(test::readFile(game_ + "/.vylauncher/launch-token"), started->tokens.front());

  // Release 2 changes one file; the rest stay as they are.
  Files release2 = kRelease1;
  release2["data/core.pak"] = std::string(3000, 'C');
  publish("2", release2);

  const test::ToolRun check = run({"check"});
  EXPECT_EQ(check.status, 0) << check.err;
  EXPECT_EQ(check.err, "");
  EXPECT_TRUE(check.out.ends_with("\nupdate available: 1 file(s), 2.9 KB.\n")) << check.out;
  EXPECT_EQ(test::readFile(game_ + "/data/core.pak"), kRelease1.at("data/core.pak"));

  const test::ToolRun update = run({"update"});
  EXPECT_EQ(update.status, 0) << update.err;
  EXPECT_EQ(update.err, "");
  EXPECT_TRUE(update.out.ends_with("\nupdate complete.\n")) << update.out;
  for (const auto& [path, bytes] : release2) EXPECT_EQ(test::readFile(game_ + "/" + path), bytes) << path;

  const test::ToolRun after = run({"check"});
  EXPECT_EQ(after.status, 0) << after.err;
  EXPECT_TRUE(after.out.ends_with("\nup to date.\n")) << after.out;
}

}  // namespace
}  // namespace vy::e2e
