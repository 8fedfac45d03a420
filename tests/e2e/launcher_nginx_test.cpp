// The built launcher against a realm as operators run it: releases made and signed with
// vy-release-sign from the build folder's key, served by nginx with the server block the tool
// prints, on the port compiled into the launcher; and the same over HTTPS with HTTP/2, with the
// launcher build that pins the build folder's server key.
#include <sys/stat.h>

#include <algorithm>
#include <cstddef>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/support/game_report.h"
#include "tests/support/nginx_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"
#include "tests/support/tool_run.h"
#include "tests/support/tools_on_path.h"

namespace vy::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = VY_TEST_CHANNEL;

using Files = std::map<std::string, std::string>;

class PublishedRealm : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missingTools({"nginx"})) GTEST_SKIP() << *why;
    // nginx's worker must be able to walk into the published folder.
    ::chmod(dir_.str().c_str(), 0755);
    for (const char* d : {"home", "tmp", "xdg"}) fs::create_directories(dir_ / d);
    game_ = dir_ / "game";
    exe_ = game_ + "/vylauncher";
    fs::create_directories(game_);
    fs::copy_file(launcherSource_, exe_);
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

  std::string launcherSource_ = VY_E2E_LAUNCHER_EXE;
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

// The launcher build that trusts the build folder's test CA and pins its server key, against
// nginx serving the tool's HTTPS block; every request logged with its protocol and connection.
class PublishedRealmOverHttps : public PublishedRealm {
 protected:
  PublishedRealmOverHttps() { launcherSource_ = VY_E2E_TLS_LAUNCHER_EXE; }

  // Serves OUT over TLS with a certificate from the build's CA, over the pinned key unless
  // pinnedKey is false (then over a fresh one: a certificate the CA vouches for, pinned by nobody).
  void serveTls(bool pinnedKey = true) {
    const test::TestCA ca = test::TestCA::load(VY_E2E_TLS_CA, VY_E2E_TLS_CA_KEY);
    const test::TlsIdentity id = pinnedKey ? ca.issueServerWithKey(VY_E2E_TLS_SERVER_KEY, "Brimwal E2E Realm")
                                           : ca.issueServer("Brimwal E2E Impostor");
    const std::string cert = dir_ / "tls/cert.pem", key = dir_ / "tls/key.pem";
    test::writeFile(cert, id.certPem);
    test::writeFile(key, id.keyPem);
    // What an operator puts into the launcher's pins.txt is what the build compiled in.
    const test::ToolRun pin = tool({"pin", cert});
    ASSERT_EQ(pin.status, 0) << pin.err;
    EXPECT_EQ(pin.out == std::string(VY_E2E_TLS_PIN) + "\n", pinnedKey) << pin.out;

    const test::ToolRun block = tool({"nginx-config", out_, "--listen", "127.0.0.1:" + std::to_string(VY_E2E_TLS_PORT),
                                      "--tls-cert", cert, "--tls-key", key});
    ASSERT_EQ(block.status, 0) << block.err;
    nginx_.reset();
    nginx_ = std::make_unique<test::Nginx>(dir_ / "nginx", block.out, VY_E2E_TLS_PORT,
                                           test::NginxOptions{.https = true, .accessLog = true});
    ASSERT_TRUE(nginx_->up()) << "nginx did not start: " << nginx_->error();
  }

  // The requests nginx served from the index from on.
  std::vector<test::NginxRequest> requestsFrom(std::size_t from) const {
    auto all = nginx_->requests();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end()};
  }
};

// Enough files of different sizes that downloads overlap.
Files manyFiles() {
  Files files;
  for (int i = 0; i < 48; ++i) files[fmt::format("data/f{:02}.bin", i)] = std::string(512 + i * 997, 'a' + i % 26);
  files["readme.txt"] = "welcome to the realm over https\n";
  return files;
}

TEST_F(PublishedRealmOverHttps, InstallAndNoChangeUpdateTravelAsHttp2Requests) {
  const Files files = manyFiles();
  publish("1", files);
  serveTls();

  const test::ToolRun install = run({"update"});
  ASSERT_EQ(install.status, 0) << install.err;
  EXPECT_EQ(install.err, "");
  EXPECT_TRUE(install.out.ends_with("\nupdate complete.\n")) << install.out;
  for (const auto& [path, bytes] : files) EXPECT_EQ(test::readFile(game_ + "/" + path), bytes) << path;

  const std::vector<test::NginxRequest> served = nginx_->requests();
  ASSERT_FALSE(served.empty());
  std::map<std::string, int> fetched;  // game file -> requests for it
  std::set<std::string> connections;
  bool release = false;
  for (const test::NginxRequest& r : served) {
    SCOPED_TRACE(r.uri);
    EXPECT_EQ(r.protocol, "HTTP/2.0");
    EXPECT_EQ(r.status, 200);
    connections.insert(r.connection);
    release = release || r.uri == std::string("/v1/") + kChannel + "/release";
    const std::string prefix = std::string("/files/") + kChannel + "/";
    if (r.uri.starts_with(prefix)) ++fetched[r.uri.substr(prefix.size(), r.uri.find('?') - prefix.size())];
  }
  EXPECT_TRUE(release);
  // Every file of the release exactly once, and nothing else below /files/.
  EXPECT_EQ(fetched.size(), files.size() + 1);  // with the stand-in game
  for (const auto& [path, bytes] : files) EXPECT_EQ(fetched[path], 1) << path;
  EXPECT_EQ(fetched["fake-game"], 1);
  std::cout << "install: " << served.size() << " HTTP/2 requests on " << connections.size() << " connection(s)\n";

  // Nothing changed: the release is asked for again, no file is.
  const test::ToolRun again = run({"update"});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err, "");
  EXPECT_NE(again.out.find(fmt::format("\nall {} files are current\n", files.size() + 1)), std::string::npos)
      << again.out;
  EXPECT_TRUE(again.out.ends_with("\nupdate complete.\n")) << again.out;
  const std::vector<test::NginxRequest> second = requestsFrom(served.size());
  ASSERT_FALSE(second.empty());
  for (const test::NginxRequest& r : second) {
    SCOPED_TRACE(r.uri);
    EXPECT_EQ(r.protocol, "HTTP/2.0");
    EXPECT_FALSE(r.uri.starts_with("/files/"));
  }
}

TEST_F(PublishedRealmOverHttps, CertificateOfTheTrustedAuthorityOverAnotherKeyIsRefusedAsUnpinned) {
  publish("1", kRelease1);
  serveTls(/*pinnedKey=*/false);

  const test::ToolRun update = run({"update"});
  EXPECT_NE(update.status, 0);
  EXPECT_NE(update.err.find("not pinned"), std::string::npos) << update.err;
  EXPECT_FALSE(fs::exists(game_ + "/data/core.pak"));
  // Refused in the handshake, before any request.
  EXPECT_TRUE(nginx_->requests().empty());
}

// The shipped form on a Mac: no authority compiled in, the launcher in an application bundle
// whose Resources carry the authorities file. The file alone decides whom the launcher trusts.
class PublishedRealmInABundle : public PublishedRealmOverHttps {
 protected:
  PublishedRealmInABundle() { launcherSource_ = VY_E2E_BUNDLED_LAUNCHER_EXE; }
  void SetUp() override {
    PublishedRealmOverHttps::SetUp();
    if (IsSkipped()) return;
    const std::string contents = dir_ / "Brimwal Launcher.app/Contents";
    game_ = contents + "/MacOS";
    exe_ = game_ + "/Brimwal Launcher";
    ca_ = contents + "/Resources/cacert.pem";
    fs::create_directories(game_);
    fs::copy_file(launcherSource_, exe_);
    fs::permissions(exe_, fs::perms(0755));
  }
  std::string ca_;
};

TEST_F(PublishedRealmInABundle, TrustsTheAuthoritiesItsResourcesCarry) {
  publish("1", kRelease1);
  serveTls();

  // Without the file the system's store serves, which knows nothing of the test authority.
  const test::ToolRun refused = run({"update"});
  EXPECT_NE(refused.status, 0) << refused.out;
  EXPECT_FALSE(fs::exists(game_ + "/data/core.pak"));
  EXPECT_TRUE(nginx_->requests().empty());

  test::writeFile(ca_, test::readFile(VY_E2E_TLS_CA));
  const test::ToolRun update = run({"update"});
  ASSERT_EQ(update.status, 0) << update.err;
  EXPECT_TRUE(update.out.ends_with("\nupdate complete.\n")) << update.out;
  for (const auto& [path, bytes] : kRelease1) EXPECT_EQ(test::readFile(game_ + "/" + path), bytes) << path;
}

}  // namespace
}  // namespace vy::e2e
