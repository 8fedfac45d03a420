// Delta updates end to end: releases published with vy-release-sign (piece indexes and stored
// pieces, zstd where shorter), served by nginx on loopback with the block the tool prints, and
// installed by the launcher's engine through the real asset client. The second release changes
// part of a large file and moves another: only the changed pieces and the changed small file
// come over the network.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/engine/human_bytes.h"
#include "launcher/core/net/client.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/safety/install_marker.h"
#include "launcher/core/store/delta_download.h"
#include "tests/support/engine_realm.h"
#include "tests/support/keys.h"
#include "tests/support/nginx_server.h"
#include "tests/support/piece_files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tests/support/tools_on_path.h"
#include "tools/release-sign/signing.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "linux-test";
constexpr const char* kProduct = "BrimwalVy";
using Files = std::map<std::string, std::string>;

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// The real client, counting what goes through it.
class countingSource final : public assetSource {
 public:
  explicit countingSource(std::unique_ptr<Client> c) : client_(std::move(c)) {}
  Result<Envelope> FetchRelease() override { return client_->FetchRelease(); }
  Result<ContentEnvelope> FetchContent() override { return client_->FetchContent(); }
  Result<Bytes> FetchContentAsset(std::string_view path, std::int64_t size) override {
    return client_->FetchContentAsset(path, size);
  }
  Status Fetch(std::string_view path, std::string_view sha256, std::int64_t size, Writer& out) override {
    {
      std::lock_guard lock(mu);
      wholeFiles.emplace_back(path);
    }
    return client_->Fetch(path, sha256, size, out);
  }
  Result<Bytes> FetchPiece(std::string_view sha256, std::int64_t maxSize, std::stop_token stop) override {
    Result<Bytes> got = client_->FetchPiece(sha256, maxSize, std::move(stop));
    if (got) {
      ++pieces;
      pieceBytes += static_cast<std::int64_t>(got->size());
    }
    return got;
  }
  Result<Bytes> FetchChunkIndex(std::string_view sha256, std::int64_t size, std::stop_token stop) override {
    ++indexes;
    return client_->FetchChunkIndex(sha256, size, std::move(stop));
  }

  std::mutex mu;
  std::vector<std::string> wholeFiles;
  std::atomic<int> pieces{0}, indexes{0};
  std::atomic<std::int64_t> pieceBytes{0};

 private:
  std::unique_ptr<Client> client_;
};

class DeltaUpdateE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missingTools({"nginx"})) GTEST_SKIP() << *why;
    ::chmod(dir_.str().c_str(), 0755);
    ASSERT_TRUE(sign::savePrivateKey(key_, dir_ / "op.key"));
    const test::ToolRun block = tool({"nginx-config", out_, "--listen", "127.0.0.1:" + std::to_string(port_)});
    ASSERT_EQ(block.status, 0) << block.err;
    nginx_ = std::make_unique<test::Nginx>(dir_ / "nginx", block.out, port_);
    ASSERT_TRUE(nginx_->up()) << "nginx did not start: " << nginx_->error();
    fs::create_directories(install_);
    ASSERT_TRUE(MarkInstall(install_, kProduct, kChannel));
  }

  test::ToolRun tool(std::vector<std::string> args) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_);
  }

  void publish(const std::string& name, const Files& files) {
    const std::string folder = dir_ / name;
    for (const auto& [path, bytes] : files) test::writeFile(folder + "/" + path, bytes);
    const test::ToolRun m = tool({"manifest", folder, "--channel", kChannel, "--version", name, "--launch", "game.exe",
                                  "--valid-for", "30", "-o", folder + ".json"});
    ASSERT_EQ(m.status, 0) << m.err;
    const test::ToolRun p = tool({"publish", "--key", dir_ / "op.key", folder + ".json", folder, out_});
    ASSERT_EQ(p.status, 0) << p.err;
  }

  // One update of the install folder through a counting client; the counts stay readable.
  countingSource* update(enginetest::RecordingProgress& progress) {
    auto client = Client::NewClient(nginx_->url(), {}, kChannel, {}, std::chrono::seconds(20));
    EXPECT_TRUE(client) << client.error().text();
    auto source = std::make_unique<countingSource>(std::move(*client));
    countingSource* seen = source.get();
    Config c;
    c.InstallRoot = install_;
    c.Product = kProduct;
    c.AssetURL = nginx_->url();
    c.Channel = kChannel;
    EngineOptions options;
    options.Source = std::move(source);
    auto e = Engine::NewEngine(test::trustWith({key_}), c, std::move(options));
    EXPECT_TRUE(e) << e.error().text();
    engine_ = std::move(*e);
    Result<EngineResult> r = engine_->Update(std::stop_token{}, &progress);
    EXPECT_TRUE(r) << r.error().text();
    return seen;
  }

  void expectInstalled(const Files& files) {
    for (const auto& [path, bytes] : files) EXPECT_EQ(test::readFile(install_ + "/" + path), bytes) << path;
  }

  test::TempDir dir_;
  sign::KeyPair key_ = test::newKey();
  std::string out_ = dir_ / "out";
  std::string install_ = dir_ / "install";
  int port_ = freePort();
  std::unique_ptr<test::Nginx> nginx_;
  std::unique_ptr<Engine> engine_;
};

TEST_F(DeltaUpdateE2E, OnlyTheChangedPiecesAndFilesComeOverTheNetwork) {
  Files one = {{"game.exe", "MZ game one"},
               {"data/big.pak", test::prose(1 << 20) + test::noise(3 << 20, 7)},
               {"maps/old.map", test::noise(300000, 8)}};
  publish("r1", one);
  enginetest::RecordingProgress first;
  countingSource* installed = update(first);
  expectInstalled(one);
  // A first install has nothing to build on: every file comes whole.
  EXPECT_EQ(installed->wholeFiles.size(), 3u);
  EXPECT_EQ(installed->indexes, 0);

  Files two = one;
  two["game.exe"] = "MZ game two";
  two["data/big.pak"].replace(2 << 20, 256 * 1024, test::noise(256 * 1024, 9));
  two["data/big.pak"].replace(100000, 5000, test::prose(5000).substr(17));
  two.erase("maps/old.map");
  two["maps/new.map"] = one["maps/old.map"];
  publish("r2", two);
  enginetest::RecordingProgress second;
  countingSource* updated = update(second);
  expectInstalled(two);
  EXPECT_FALSE(fs::exists(install_ + "/maps/old.map"));
  EXPECT_EQ(updated->wholeFiles, std::vector<std::string>{"game.exe"});
  EXPECT_EQ(updated->indexes, 1);
  EXPECT_GT(updated->pieces, 0);
  // The two edits and at most the pieces on either side of each (256 KiB the largest).
  EXPECT_LE(updated->pieceBytes, 256 * 1024 + 5000 + 4 * 256 * 1024);
  EXPECT_FALSE(fs::exists(install_ + "/" + std::string(kPartialFolder)));
  bool told = false;
  for (const std::string& m : second.messages) {
    told = told || (m.starts_with("3 file(s), downloading ") && m.ends_with("; the rest is already on this computer"));
  }
  EXPECT_TRUE(told);
}

}  // namespace
}  // namespace vy::core
