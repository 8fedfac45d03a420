// The whole story of a leaked release key, with real processes: a realm published with
// vy-release-sign and served by nginx, two players' launchers (built with two of three root
// keys) installed from it, the leaked key fast-forwarding the channel to the highest sequence,
// the operators' root-signed recovery, and both launchers back on genuine releases without
// anything done on the players' side.
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tools/release-sign/signing.h"

namespace vy::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = VY_TEST_CHANNEL;
const std::string kHuge = "18446744073709551615";

using Files = std::map<std::string, std::string>;

class KeyRecovery : public ::testing::Test {
 protected:
  void SetUp() override {
    ::chmod(dir_.str().c_str(), 0755);  // nginx's worker walks into the published folder
    std::string roots;
    std::string_view files = VY_E2E_ROOT_KEYS;
    while (!files.empty()) {
      const auto comma = files.find(',');
      rootFiles_.emplace_back(files.substr(0, comma));
      auto key = sign::loadPrivateKey(rootFiles_.back());
      ASSERT_TRUE(key) << key.error().text();
      roots += key->publicBase64() + "\n";
      files = comma == std::string_view::npos ? std::string_view() : files.substr(comma + 1);
    }
    // The built-in roots of the launchers, as the operators keep them beside their build.
    test::writeFile(dir_ / "roots.txt", roots);
    for (const std::string player : {"alice", "bob"}) {
      const std::string home = dir_ / player;
      for (const char* d : {"home", "tmp", "xdg", "game"}) fs::create_directories(home + "/" + d);
      fs::copy_file(VY_E2E_ROOTS_LAUNCHER_EXE, home + "/game/vylauncher");
      fs::permissions(home + "/game/vylauncher", fs::perms(0755));
    }
  }

  test::ToolRun tool(std::vector<std::string> args) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), scratch_);
  }
  test::ToolRun launcher(const std::string& player, const std::string& word) {
    const std::string home = dir_ / player;
    return test::runProgram(home + "/game/vylauncher", {word}, scratch_,
                            {"PATH=/usr/bin:/bin", "HOME=" + home + "/home", "TMPDIR=" + home + "/tmp",
                             "XDG_CONFIG_HOME=" + home + "/xdg"});
  }
  std::string game(const std::string& player, const std::string& path) {
    return test::readFile(dir_ / player + "/game/" + path);
  }
  std::uint64_t watermark(const std::string& player) {
    const auto state = nlohmann::json::parse(test::readFile(dir_ / player + "/game/.vylauncher/state.json"));
    return state.at("accepted").at(kChannel).get<std::uint64_t>();
  }

  // A release of files as its own folder with a manifest.
  std::string manifest(const std::string& name, const Files& files) {
    const std::string folder = dir_ / name;
    for (const auto& [path, bytes] : files) test::writeFile(folder + "/" + path, bytes);
    const test::ToolRun m = tool({"manifest", folder, "--channel", kChannel, "--version", name, "--launch", "game",
                                  "--critical", "data/*", "-o", folder + ".json"});
    EXPECT_EQ(m.status, 0) << m.err;
    return folder;
  }
  test::ToolRun publish(const std::string& key, const std::string& folder, std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"publish", "--key", key};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {folder + ".json", folder, out_});
    return tool(args);
  }
  // The operators' key document: drafted, signed on two root machines, combined and published.
  void keyDocument(const std::vector<std::string>& changes) {
    std::vector<std::string> draft = {"keys", "draft", out_, "-o", dir_ / "draft.json"};
    draft.insert(draft.end(), changes.begin(), changes.end());
    const test::ToolRun d = tool(draft);
    ASSERT_EQ(d.status, 0) << d.err;
    for (int i : {0, 2}) {
      const test::ToolRun s =
          tool({"keys", "sign", rootFiles_[i], dir_ / "draft.json", "-o", dir_ / fmt::format("sig{}.json", i)});
      ASSERT_EQ(s.status, 0) << s.err;
    }
    const test::ToolRun p = tool({"keys", "publish", "--roots", dir_ / "roots.txt", "--threshold", "2",
                                  dir_ / "draft.json", dir_ / "sig0.json", dir_ / "sig2.json", out_});
    ASSERT_EQ(p.status, 0) << p.err;
  }

  test::TempDir dir_, scratch_;
  std::vector<std::string> rootFiles_;
  std::string out_ = dir_ / "out";
  std::unique_ptr<test::Nginx> nginx_;
};

TEST_F(KeyRecovery, ALeakedKeysFastForwardIsUndoneByTheRootWithoutThePlayers) {
  const Files one = {{"game", "#!/bin/sh\necho game\n"}, {"data/world.pak", "world one"}};
  publish(VY_E2E_KEY_FILE, manifest("1", one));
  keyDocument({});  // the realm's first key document: nothing changed yet
  const test::ToolRun block =
      tool({"nginx-config", out_, "--listen", "127.0.0.1:" + std::to_string(VY_E2E_KEYS_PRIMARY_PORT)});
  ASSERT_EQ(block.status, 0) << block.err;
  nginx_ = std::make_unique<test::Nginx>(dir_ / "nginx", block.out, VY_E2E_KEYS_PRIMARY_PORT);
  ASSERT_TRUE(nginx_->up()) << nginx_->error();
  for (const std::string player : {"alice", "bob"}) {
    const test::ToolRun r = launcher(player, "update");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(game(player, "data/world.pak"), "world one");
  }

  // The release key leaks. Its holder fast-forwards the channel; the tool's guard against a
  // mistyped sequence only holds it back until told.
  const Files forged = {{"game", "#!/bin/sh\necho forged\n"}, {"data/world.pak", "world forged"}};
  const std::string forgedFolder = manifest("forged", forged);
  EXPECT_EQ(publish(VY_E2E_KEY_FILE, forgedFolder, {"--sequence", kHuge}).status, 1);
  ASSERT_EQ(publish(VY_E2E_KEY_FILE, forgedFolder, {"--sequence", kHuge, "--allow-jump"}).status, 0);
  const std::string forgedEnvelope = test::readFile(out_ + "/v1/" + kChannel + "/release");
  for (const std::string player : {"alice", "bob"}) {
    const test::ToolRun r = launcher(player, "update");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(watermark(player), std::stoull(kHuge));
    EXPECT_EQ(game(player, "data/world.pak"), "world forged");
  }

  // The operators: a new release key, a key document that revokes the leaked one and names
  // release 1 as the channel's last genuine one, signed by two of the three roots.
  const std::string successor = dir_ / "successor.key";
  const test::ToolRun made = tool({"keygen", successor});
  ASSERT_EQ(made.status, 0) << made.err;
  const std::string successorPublic = made.out.substr(12, made.out.find('\n') - 12);
  const std::string leakedID = sign::loadPrivateKey(VY_E2E_KEY_FILE)->keyID();
  keyDocument({"--add-release", successorPublic, "--revoke", leakedID, "--recover", std::string(kChannel) + "=1"});
  // The leaked key signs nothing more through the tool; the successor publishes release 2
  // over the forged one.
  const Files two = {{"game", "#!/bin/sh\necho game\n"}, {"data/world.pak", "world two"}};
  const std::string twoFolder = manifest("2", two);
  EXPECT_EQ(publish(VY_E2E_KEY_FILE, twoFolder).status, 1);
  const test::ToolRun genuine = publish(successor, twoFolder);
  ASSERT_EQ(genuine.status, 0) << genuine.err;
  EXPECT_EQ(genuine.out, "published release 2 of channel " + std::string(kChannel) + ": 2 files, 1 new objects\n");

  // The players only run their launchers as always.
  for (const std::string player : {"alice", "bob"}) {
    SCOPED_TRACE(player);
    const test::ToolRun r = launcher(player, "update");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(
        r.out.find(fmt::format("the realm revoked the key that raised {} to #{}; it returns to #1", kChannel, kHuge)),
        std::string::npos)
        << r.out;
    EXPECT_EQ(watermark(player), 2u);
    EXPECT_EQ(game(player, "data/world.pak"), "world two");
    EXPECT_EQ(game(player, "game"), two.at("game"));
  }

  // The leaked key's release served again is refused for what it is, and changes nothing.
  test::writeFile(out_ + "/v1/" + kChannel + "/release", forgedEnvelope);
  for (const std::string player : {"alice", "bob"}) {
    SCOPED_TRACE(player);
    const test::ToolRun r = launcher(player, "update");
    EXPECT_EQ(r.status, 6) << r.out;
    EXPECT_EQ(r.err,
              "\nThe update was signed by a key that the realm's operators have revoked, and was refused.\nThis can "
              "mean your connection is being intercepted \u2014 do not continue on an untrusted network.\n");
    EXPECT_EQ(watermark(player), 2u);
    EXPECT_EQ(game(player, "data/world.pak"), "world two");
  }
}

}  // namespace
}  // namespace vy::e2e
