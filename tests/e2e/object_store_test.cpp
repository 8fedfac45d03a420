// Releases published with vy-release-sign into a bucket of a real object store (a loopback
// Swift cluster: S3 API, three object servers, three replicas), and installed by the
// launcher's engine straight from the bucket's public read URL. One cluster serves every row;
// each row publishes under a prefix of its own.
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/content/launcher_content.h"
#include "launcher/core/delta/piece_codec.h"
#include "launcher/core/engine/engine.h"
#include "launcher/core/net/client.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/key_document.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/background_program.h"
#include "tests/support/http_server.h"
#include "tests/support/keys.h"
#include "tests/support/nginx_server.h"
#include "tests/support/piece_files.h"
#include "tests/support/swift_store.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tool_run.h"
#include "tests/support/tools_on_path.h"
#include "tools/release-sign/s3_client.h"
#include "tools/release-sign/signing.h"

namespace vy::core {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChannel = "linux-test";
constexpr const char* kProduct = "BrimwalVy";

using Files = std::map<std::string, std::string>;

std::string hashOf(std::string_view bytes) { return hexEncode(sha256(asBytes(bytes))); }

// Bytes that differ from file to file, so every file is an object of its own.
std::string filler(std::size_t size, char seed) {
  std::string s(size, '\0');
  std::uint32_t x = 2463534242u ^ static_cast<std::uint8_t>(seed);
  for (char& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Regular files below a folder (Swift's object servers keep each replica as one ".data" file).
std::size_t dataFilesBelow(const std::string& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().extension() == ".data") ++n;
  }
  return n;
}

struct Fetched {
  long status = 0;
  std::string headers;  // lower-cased
  std::string body;
};

// One plain HTTP/1.0 GET of target on 127.0.0.1:port, as a cache or a player would send it.
Fetched fetch(int port, const std::string& target) {
  Fetched f;
  const int s = test::connectTo(port);
  if (s < 0) return f;
  const std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
    std::string all;
    char buf[65536];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    const auto end = all.find("\r\n\r\n");
    if (end != std::string::npos && all.size() >= 12) {
      f.status = std::stol(all.substr(9, 3));
      f.headers = lowerCase(all.substr(0, end));
      f.body = all.substr(end + 4);
    }
  }
  ::close(s);
  return f;
}

class ObjectStore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    storeDir_ = new test::TempDir();
    ::chmod(storeDir_->str().c_str(), 0755);
    store_ = new test::SwiftStore(*storeDir_);
  }
  static void TearDownTestSuite() {
    delete store_;
    delete storeDir_;
    store_ = nullptr;
    storeDir_ = nullptr;
  }

  void SetUp() override {
    if (auto why = test::missingTools({"swift-proxy-server", "swift-object-server", "swift-ring-builder"})) {
      GTEST_SKIP() << *why;
    }
    ASSERT_TRUE(store_->up()) << store_->error();
    ASSERT_TRUE(sign::savePrivateKey(key_, dir_ / "op.key"));
    prefix_ = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (char& c : prefix_) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    prefix_ += "/";
    s3_ = std::make_unique<sign::S3Client>(
        sign::S3Config{store_->endpoint(), "us-east-1", "realm:operator", store_->secretKey()}, store_->bucket());
  }

  [[nodiscard]] std::string target() const { return "s3://" + store_->bucket() + "/" + prefix_; }
  [[nodiscard]] std::string baseUrl() const {
    return store_->publicUrl() + "/" + prefix_.substr(0, prefix_.size() - 1);
  }

  test::ToolRun tool(std::vector<std::string> args, std::vector<std::string> env) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_, std::move(env));
  }

  // The game folder `name` holding files, and its manifest.
  std::string manifest(const std::string& name, const Files& files) {
    const std::string folder = dir_ / name;
    for (const auto& [path, bytes] : files) test::writeFile(folder + "/" + path, bytes);
    const test::ToolRun m = tool({"manifest", folder, "--channel", kChannel, "--version", name, "--launch", "game.exe",
                                  "--valid-for", "30", "-o", folder + ".json"},
                                 store_->toolEnv());
    EXPECT_EQ(m.status, 0) << m.err;
    return folder;
  }

  // Publishes the game folder `name` with files; its manifest is made once, so publishing the
  // same name again publishes the same release.
  test::ToolRun publish(const std::string& name, const Files& files, std::vector<std::string> env = {},
                        std::vector<std::string> extra = {}) {
    const std::string folder = fs::exists(dir_ / (name + ".json")) ? dir_ / name : manifest(name, files);
    if (env.empty()) env = store_->toolEnv();
    std::vector<std::string> args = {"publish", "--key", dir_ / "op.key"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.insert(args.end(), {folder + ".json", folder, target()});
    return tool(std::move(args), std::move(env));
  }

  std::unique_ptr<Engine> engineFor(const std::string& root, const std::string& asset,
                                    std::vector<std::string> mirrors = {}) {
    fs::create_directories(root);
    EXPECT_TRUE(MarkInstall(root, kProduct, kChannel));
    Config c;
    c.InstallRoot = root;
    c.Product = kProduct;
    c.AssetURL = asset;
    c.MirrorURLs = std::move(mirrors);
    c.Channel = kChannel;
    auto e = Engine::NewEngine(test::trustWith({key_}), c);
    EXPECT_TRUE(e) << e.error().text();
    return e ? std::move(*e) : nullptr;
  }

  // Updates the install folder root from the bucket; the sequence it reached, 0 on failure.
  std::uint64_t update(const std::string& root, const std::string& asset = "") {
    auto engine = engineFor(root, asset.empty() ? baseUrl() : asset);
    if (!engine) return 0;
    auto done = engine->Update(std::stop_token{});
    EXPECT_TRUE(done) << done.error().text();
    return done ? done->Release.Sequence : 0;
  }

  // The sequence of the live envelope as anyone reads it from the bucket, 0 when there is none.
  std::uint64_t liveSequence() {
    auto client = Client::NewClient(baseUrl(), {}, kChannel, {}, std::chrono::seconds(10));
    if (!client) return 0;
    auto envelope = (*client)->FetchRelease();
    if (!envelope) return 0;
    auto release = envelope->Verify(test::keyMap({key_}));
    return release ? release->Sequence : 0;
  }

  std::vector<std::string> keysBelow(const std::string& rel) {
    auto listed = s3_->list(prefix_ + rel);
    EXPECT_TRUE(listed) << listed.error().text();
    std::vector<std::string> out;
    if (listed) {
      for (const auto& o : *listed) out.push_back(o.key.substr(prefix_.size()));
    }
    return out;
  }

  // Runs work on a thread and calls stop as soon as a new object reaches object server 1's
  // devices; false when work ended first or stop failed. Returns once work has ended.
  template <class Work, class Stop>
  static bool whileRunning(const Work& work, const Stop& stop) {
    const std::string devices = storeDir_->str() + "/swift/srv/object1";
    const std::size_t before = dataFilesBelow(devices);
    std::atomic<bool> done{false};
    std::thread runner([&] {
      work();
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done && dataFilesBelow(devices) == before && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const bool inTime = !done;
    const bool stopped = stop();
    runner.join();
    return inTime && stopped;
  }

  static Files gameFilesOf(const std::string& root) {
    Files out;
    for (const auto& [path, what] : test::treeOf(root)) {
      if (what != "folder" && !path.starts_with(".vylauncher")) out[path] = what;
    }
    return out;
  }

  static test::TempDir* storeDir_;
  static test::SwiftStore* store_;
  test::TempDir dir_;
  sign::KeyPair key_ = test::newKey();
  std::string prefix_;
  std::unique_ptr<sign::S3Client> s3_;
};

test::TempDir* ObjectStore::storeDir_ = nullptr;
test::SwiftStore* ObjectStore::store_ = nullptr;

const Files kRelease1 = {{"game.exe", "game one"},
                         {"data/a.bin", filler(300000, 'a')},
                         {"data/same.bin", "the same bytes"},
                         {"data/twin.bin", "the same bytes"},
                         {"maps/old map.txt", "dropped in two"}};
const Files kRelease2 = {{"game.exe", "game two"},
                         {"data/a.bin", filler(300000, 'a')},
                         {"data/same.bin", "the same bytes"},
                         {"data/twin.bin", "the same bytes"},
                         {"data/new file+1.bin", "new in two"}};

TEST_F(ObjectStore, PlayersUpdateStraightFromTheBucketAndOnlyNewObjectsGoUp) {
  // A file above the multipart threshold goes up in parts and comes down whole.
  Files first = kRelease1;
  first["data/large.pak"] = filler((64 << 20) + 12345, 'L');
  Files second = kRelease2;
  second["data/large.pak"] = first["data/large.pak"];

  // It is also chunked: each distinct piece goes up once, then its index.
  const test::IndexOf index = test::indexOf(first["data/large.pak"]);
  std::int64_t stored = 0;
  for (const std::string& name : index.names) {
    const auto& p = *std::find_if(index.pieces.begin(), index.pieces.end(),
                                  [&](const auto& q) { return hexEncode(q.piece.sha256) == name; });
    stored += static_cast<std::int64_t>(
        delta::encodePiece(asBytes(first["data/large.pak"]).subspan(p.offset, p.piece.size)).size());
  }
  const std::string pieces = std::to_string(index.names.size());

  const test::ToolRun p1 = publish("r1", first);
  ASSERT_EQ(p1.status, 0) << p1.err;
  EXPECT_EQ(p1.out, "published release 1 of channel linux-test: 6 files, 5 new objects\npieces: " + pieces +
                        " new of " + pieces + " (" + std::to_string(stored) + " bytes stored), 1 new of 1 indexes\n");
  EXPECT_EQ(keysBelow("indexes/"), std::vector<std::string>{"indexes/" + index.sha256});
  auto indexDoc = s3_->get(prefix_ + "indexes/" + index.sha256, 1 << 20);
  ASSERT_TRUE(indexDoc && *indexDoc) << (indexDoc ? "missing" : indexDoc.error().text());
  EXPECT_EQ(**indexDoc, index.document);
  std::set<std::string> storedPieces;
  for (const std::string& k : keysBelow("chunks/")) storedPieces.insert(k.substr(7));
  EXPECT_EQ(storedPieces, index.names);
  const std::string install = dir_ / "install";
  EXPECT_EQ(update(install), 1u);
  EXPECT_EQ(gameFilesOf(install), first);

  const test::ToolRun again = publish("r1", first);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "release 1 of channel linux-test is already live; nothing changed\n");

  // Two paths with new bytes: two objects go up, the large one is not sent again.
  const test::ToolRun p2 = publish("r2", second);
  ASSERT_EQ(p2.status, 0) << p2.err;
  EXPECT_EQ(p2.out, "published release 2 of channel linux-test: 6 files, 2 new objects\npieces: 0 new of " + pieces +
                        " (0 bytes stored), 0 new of 1 indexes\n");
  EXPECT_EQ(update(install), 2u);
  EXPECT_EQ(gameFilesOf(install), second);

  // Every object of both releases, both history entries, one live envelope.
  std::vector<std::string> objects = keysBelow("objects/");
  std::set<std::string> want;
  for (const Files* r : {&first, &second}) {
    for (const auto& [path, bytes] : *r) want.insert("objects/" + hashOf(bytes));
  }
  EXPECT_EQ(std::set<std::string>(objects.begin(), objects.end()), want);
  EXPECT_EQ(keysBelow("history/"),
            (std::vector<std::string>{"history/linux-test/1.json", "history/linux-test/2.json"}));
  EXPECT_EQ(keysBelow("v1/"), std::vector<std::string>{"v1/linux-test/release"});

  const test::ToolRun lower = publish("r3", kRelease1, {}, {"--sequence", "2"});
  EXPECT_EQ(lower.status, 1);
  EXPECT_NE(lower.err.find("sequence 2 is not higher than the published release's 2"), std::string::npos) << lower.err;
}

TEST_F(ObjectStore, APublishStoppedHalfWayLeavesTheOldReleaseLive) {
#ifndef VY_FAULT_POINTS
  GTEST_SKIP() << "needs a build with VY_FAULT_POINTS=ON to stop the tool at a chosen upload";
#else
  ASSERT_EQ(publish("r1", kRelease1).status, 0);
  Files second = kRelease2;
  for (int i = 0; i < 30; ++i) second["bulk/" + std::to_string(i) + ".bin"] = filler(200000, static_cast<char>(i));

  // Killed before its tenth upload: some objects are in, no path or envelope changed.
  std::vector<std::string> env = store_->toolEnv();
  env.push_back("VY_FAULT_KILL_AT=10");
  const test::ToolRun stopped = publish("r2", second, env);
  EXPECT_EQ(stopped.status, 128 + SIGKILL) << stopped.err;
  EXPECT_FALSE(keysBelow("objects/").empty());
  EXPECT_EQ(liveSequence(), 1u);
  const std::string fresh = dir_ / "fresh";
  EXPECT_EQ(update(fresh), 1u);
  EXPECT_EQ(gameFilesOf(fresh), kRelease1);

  const test::ToolRun resumed = publish("r2", second);
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(update(fresh), 2u);
  EXPECT_EQ(gameFilesOf(fresh), second);
#endif
}

TEST_F(ObjectStore, AnObjectServerStoppedDuringAPublishCostsNothing) {
  ASSERT_EQ(publish("r1", kRelease1).status, 0);
  const std::string install = dir_ / "install";
  ASSERT_EQ(update(install), 1u);
  Files second = kRelease2;
  for (int i = 0; i < 40; ++i) second["bulk/" + std::to_string(i) + ".bin"] = filler(1 << 20, static_cast<char>(i));
  const std::string folder = manifest("r2", second);

  // Object server 2 goes as soon as the first new object reaches server 1; two replicas of three
  // make a write, so the publish goes on.
  test::ToolRun p2;
  const bool stoppedInTime = whileRunning(
      [&] {
        p2 = tool({"publish", "--key", dir_ / "op.key", folder + ".json", folder, target()}, store_->toolEnv());
      },
      [&] { return store_->stopObject(2); });
  ASSERT_TRUE(stoppedInTime) << "the publish ended before the object server could be stopped";
  EXPECT_EQ(p2.status, 0) << p2.err;
  EXPECT_EQ(update(install), 2u);
  EXPECT_EQ(gameFilesOf(install), second);
  ASSERT_TRUE(store_->startObject(2));
}

TEST_F(ObjectStore, TheProxyStoppedMidPublishLeavesTheOldReleaseAndTheNextPublishCompletes) {
  ASSERT_EQ(publish("r1", kRelease1).status, 0);
  Files second = kRelease2;
  for (int i = 0; i < 40; ++i) second["bulk/" + std::to_string(i) + ".bin"] = filler(1 << 20, static_cast<char>(i));
  const std::string folder = manifest("r2", second);

  // The proxy goes as soon as the first new object reaches an object server.
  test::ToolRun cut;
  const bool stoppedInTime = whileRunning(
      [&] {
        cut = tool({"publish", "--key", dir_ / "op.key", folder + ".json", folder, target()}, store_->toolEnv());
      },
      [&] { return store_->stopProxy(); });
  ASSERT_TRUE(store_->startProxy());
  ASSERT_TRUE(stoppedInTime) << "the publish ended before the proxy could be stopped";

  EXPECT_EQ(cut.status, 1);
  EXPECT_NE(cut.err.find(store_->endpoint()), std::string::npos) << cut.err;
  EXPECT_EQ(liveSequence(), 1u);
  const test::ToolRun next = publish("r2", second);
  ASSERT_EQ(next.status, 0) << next.err;
  const std::string install = dir_ / "install";
  EXPECT_EQ(update(install), 2u);
  EXPECT_EQ(gameFilesOf(install), second);
}

TEST_F(ObjectStore, RefusalsNameTheProblemAndWriteNothing) {
  std::vector<std::string> wrongKey = store_->toolEnv();
  for (auto& e : wrongKey) {
    if (e.starts_with("AWS_SECRET_ACCESS_KEY=")) e = "AWS_SECRET_ACCESS_KEY=not-the-secret-at-all";
  }
  std::vector<std::string> noKeys;
  for (const auto& e : store_->toolEnv()) {
    if (!e.starts_with("AWS_ACCESS_KEY_ID=") && !e.starts_with("AWS_SECRET_ACCESS_KEY=")) noKeys.push_back(e);
  }
  struct Case {
    const char* name;
    std::vector<std::string> env;
    std::vector<std::string> extra;
    std::string where;  // empty: this row's own target
    std::string error;
  };
  const std::vector<Case> cases = {
      {"wrong secret key", wrongKey, {}, "", "HTTP 403 SignatureDoesNotMatch"},
      {"no keys", noKeys, {}, "", "no object-store credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"},
      {"no endpoint",
       store_->toolEnv(false),
       {},
       "",
       "no object-store endpoint: give --endpoint URL or set AWS_ENDPOINT_URL"},
      {"a bucket that does not exist",
       store_->toolEnv(),
       {},
       "s3://no-such-bucket/x",
       "s3://no-such-bucket: HTTP 404 NoSuchBucket"},
      {"nobody at the endpoint",
       store_->toolEnv(false),
       {"--endpoint", "http://127.0.0.1:9"},
       "",
       "http://127.0.0.1:9"},
  };
  const std::string folder = manifest("r1", kRelease1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"publish", "--key", dir_ / "op.key"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    args.insert(args.end(), {folder + ".json", folder, c.where.empty() ? target() : c.where});
    const test::ToolRun r = tool(args, c.env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(store_->secretKey()), std::string::npos) << "the secret key was printed";
    EXPECT_TRUE(r.out.empty()) << r.out;
  }
  EXPECT_TRUE(keysBelow("").empty());
}

TEST_F(ObjectStore, AFileThatIsNotTheManifestsNeverLands) {
  // The manifest is made, then a file changes: same size, other bytes. Small files are checked
  // as they go up, large ones before their parts do; either way no object of theirs completes.
  Files files = kRelease1;
  files["data/large.pak"] = filler((64 << 20) + 1, 'p');
  const std::string folder = manifest("r1", files);
  for (const char* path : {"data/a.bin", "data/large.pak"}) {
    SCOPED_TRACE(path);
    std::string changed = files.at(path);
    changed[changed.size() / 2] ^= 1;
    test::writeFile(folder + "/" + path, changed);
    const test::ToolRun r = publish("r1", files);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("is not the file the manifest names"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(hashOf(changed)), std::string::npos) << r.err;
    auto object = s3_->head(prefix_ + "objects/" + hashOf(files.at(path)));
    ASSERT_TRUE(object) << object.error().text();
    EXPECT_FALSE(*object) << "an object of " << object->value_or(-1) << " bytes landed";
    EXPECT_TRUE(keysBelow("v1/").empty());
    test::writeFile(folder + "/" + path, files.at(path));
  }
  const test::ToolRun fixed = publish("r1", files);
  ASSERT_EQ(fixed.status, 0) << fixed.err;
}

TEST_F(ObjectStore, ACachingFrontKeepsObjectsAndNeverTheEnvelope) {
  ASSERT_EQ(publish("r1", kRelease1).status, 0);
  const int port = test::closedPort();
  const test::ToolRun block = tool({"nginx-config", "--upstream", baseUrl(), "--cache", dir_ / "cache", "--listen",
                                    "127.0.0.1:" + std::to_string(port)},
                                   store_->toolEnv());
  ASSERT_EQ(block.status, 0) << block.err;
  test::Nginx nginx(dir_ / "nginx", block.out, port);
  ASSERT_TRUE(nginx.up()) << nginx.error();

  const std::string install = dir_ / "install";
  EXPECT_EQ(update(install, nginx.url()), 1u);
  EXPECT_EQ(gameFilesOf(install), kRelease1);

  // Every object the update fetched is now served from the cache.
  const std::string path = std::string("/files/") + kChannel + "/data/a.bin";
  const Fetched object = fetch(port, path + "?sha256=" + hashOf(kRelease1.at("data/a.bin")));
  EXPECT_EQ(object.status, 200);
  EXPECT_EQ(object.body, kRelease1.at("data/a.bin"));
  EXPECT_NE(object.headers.find("x-cache-status: hit"), std::string::npos) << object.headers;
  EXPECT_NE(object.headers.find("cache-control: public, max-age=31536000, immutable"), std::string::npos)
      << object.headers;
  const Fetched envelope = fetch(port, std::string("/v1/") + kChannel + "/release");
  EXPECT_EQ(envelope.status, 200);
  EXPECT_NE(envelope.headers.find("cache-control: no-cache"), std::string::npos) << envelope.headers;
  EXPECT_EQ(envelope.headers.find("x-cache-status"), std::string::npos) << envelope.headers;

  // A new release is seen through the front at once.
  ASSERT_EQ(publish("r2", kRelease2).status, 0);
  EXPECT_EQ(update(install, nginx.url()), 2u);
  EXPECT_EQ(gameFilesOf(install), kRelease2);
  // An object the bucket does not have is a 404, and the path without a digest is the newest bytes.
  EXPECT_EQ(fetch(port, path + "?sha256=" + std::string(64, '0')).status, 404);
  EXPECT_EQ(fetch(port, path).body, kRelease2.at("data/a.bin"));
}

TEST_F(ObjectStore, AMirrorCarriesPlayersWhileTheStoreIsDown) {
  // The same signed release in the bucket and in a folder that nginx serves.
  ASSERT_EQ(publish("r1", kRelease1).status, 0);
  const std::string site = dir_ / "site";
  const test::ToolRun folder =
      tool({"publish", "--key", dir_ / "op.key", dir_ / "r1.json", dir_ / "r1", site}, store_->toolEnv());
  ASSERT_EQ(folder.status, 0) << folder.err;
  ::chmod(dir_.str().c_str(), 0755);
  const int port = test::closedPort();
  const test::ToolRun block =
      tool({"nginx-config", site, "--listen", "127.0.0.1:" + std::to_string(port)}, store_->toolEnv());
  ASSERT_EQ(block.status, 0) << block.err;
  test::Nginx nginx(dir_ / "nginx", block.out, port);
  ASSERT_TRUE(nginx.up()) << nginx.error();

  const std::string first = dir_ / "first";
  auto withStore = engineFor(first, baseUrl(), {nginx.url()});
  ASSERT_TRUE(withStore);
  auto done = withStore->Update(std::stop_token{});
  ASSERT_TRUE(done) << done.error().text();
  EXPECT_EQ(gameFilesOf(first), kRelease1);

  ASSERT_TRUE(store_->stopProxy());
  const std::string second = dir_ / "second";
  auto withoutStore = engineFor(second, baseUrl(), {nginx.url()});
  ASSERT_TRUE(withoutStore);
  auto mirrored = withoutStore->Update(std::stop_token{});
  ASSERT_TRUE(store_->startProxy());
  ASSERT_TRUE(mirrored) << mirrored.error().text();
  EXPECT_EQ(mirrored->Release.Sequence, 1u);
  EXPECT_EQ(gameFilesOf(second), kRelease1);
}

TEST_F(ObjectStore, PruneDeletesThroughTheApiWhatNoKeptReleaseUses) {
  // A large file with its pieces in releases 1, and another in 2 and 3.
  Files first = kRelease1, second = kRelease2;
  first["data/big.pak"] = filler(3 << 20, 'b');
  second["data/big.pak"] = filler(3 << 20, 'c');
  Files third = {{"game.exe", "game three"}, {"data/same.bin", "the same bytes"}, {"data/c.bin", "only in three"}};
  third["data/big.pak"] = second["data/big.pak"];
  for (const auto& [name, files] : {std::pair{"r1", &first}, {"r2", &second}, {"r3", &third}}) {
    const test::ToolRun p = publish(name, *files);
    ASSERT_EQ(p.status, 0) << p.err;
  }
  // A stray key in objects/ that no publish wrote is not prune's to judge.
  ASSERT_TRUE(s3_->put(prefix_ + "objects/notes.txt", "operator's notes", {}));

  const test::ToolRun pruned = tool({"prune", target(), "--keep", "2"}, store_->toolEnv());
  ASSERT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("removed history/linux-test/1.json\n"), std::string::npos) << pruned.out;
  EXPECT_NE(pruned.out.find("left alone objects/notes.txt (not named by a SHA-256)\n"), std::string::npos)
      << pruned.out;

  // What releases 2 and 3 list stays, everything only release 1 had is gone.
  std::set<std::string> want = {"objects/notes.txt"};
  for (const Files* r : {&second, &third}) {
    for (const auto& [path, bytes] : *r) want.insert("objects/" + hashOf(bytes));
  }
  const std::vector<std::string> objects = keysBelow("objects/");
  EXPECT_EQ(std::set<std::string>(objects.begin(), objects.end()), want);
  EXPECT_EQ(keysBelow("history/"),
            (std::vector<std::string>{"history/linux-test/2.json", "history/linux-test/3.json"}));
  const test::IndexOf dropped = test::indexOf(first["data/big.pak"]), kept = test::indexOf(second["data/big.pak"]);
  EXPECT_NE(pruned.out.find("removed indexes/" + dropped.sha256 + "\n"), std::string::npos) << pruned.out;
  EXPECT_NE(pruned.out.find("removed " + std::to_string(dropped.names.size()) + " pieces and 1 index ("),
            std::string::npos)
      << pruned.out;
  EXPECT_EQ(keysBelow("indexes/"), std::vector<std::string>{"indexes/" + kept.sha256});
  std::set<std::string> pieces;
  for (const std::string& k : keysBelow("chunks/")) pieces.insert(k.substr(7));
  EXPECT_EQ(pieces, kept.names);
  const std::string install = dir_ / "install";
  EXPECT_EQ(update(install), 3u);
  EXPECT_EQ(gameFilesOf(install), third);

  // An entry prune cannot read makes it refuse before it deletes anything.
  ASSERT_TRUE(s3_->put(prefix_ + "history/linux-test/9.json", "not an envelope", {}));
  const test::ToolRun refused = tool({"prune", target(), "--keep", "1"}, store_->toolEnv());
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("nothing was pruned"), std::string::npos) << refused.err;
  EXPECT_EQ(keysBelow("history/").size(), 3u);
}

TEST_F(ObjectStore, LauncherContentGoesUpHeroFirstAndVerifiesFromTheBucket) {
  const std::string hero = filler(5000, 'h');
  test::writeFile(dir_ / "assets/img/hero.png", hero);
  test::writeFile(dir_ / "content.json",
                  "{\"schema\":1,\"channel\":\"launcher-pc\",\"sequence\":3,\"issued\":\"2024-05-01T00:00:00Z\","
                  "\"expires\":\"2200-01-01T00:00:00Z\",\"news\":[{\"title\":\"Gates open\",\"body\":\"Again.\"}],"
                  "\"hero\":{\"path\":\"img/hero.png\"}}");
  const test::ToolRun r =
      tool({"content", "--key", dir_ / "op.key", dir_ / "content.json", dir_ / "assets", target()}, store_->toolEnv());
  ASSERT_EQ(r.status, 0) << r.err;

  // As a launcher takes it: the envelope from the bucket, verified, then the hero it names.
  auto client = Client::NewClient(baseUrl(), {}, "launcher-pc", {}, std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text();
  auto envelope = (*client)->FetchContent();
  ASSERT_TRUE(envelope) << envelope.error().text();
  auto content = VerifyContent(*envelope, test::keyMap({key_}));
  ASSERT_TRUE(content) << content.error().text();
  EXPECT_EQ(content->Sequence, 3u);
  ASSERT_TRUE(content->Hero);
  EXPECT_EQ(content->Hero->SHA256, hashOf(hero));
  auto bytes = (*client)->FetchContentAsset(content->Hero->Path, content->Hero->Size);
  ASSERT_TRUE(bytes) << bytes.error().text();
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), hero);
}

// Swift's S3 layer refuses conditional writes (501), so the lock object is written plainly and
// read back: of publishes started together, one publishes and the others are held off.
TEST_F(ObjectStore, PublishesStartedTogetherOnSwiftNeverBothPublish) {
  ASSERT_EQ(publish("one", kRelease1).status, 0);
  const std::string folder = manifest("two", kRelease2);
  std::vector<std::unique_ptr<test::BackgroundProgram>> runs;
  for (int i = 0; i < 3; ++i) {
    const std::string base = dir_ / ("run" + std::to_string(i));
    runs.push_back(std::make_unique<test::BackgroundProgram>(
        VY_RELEASE_SIGN_EXE,
        std::vector<std::string>{"publish", "--key", dir_ / "op.key", folder + ".json", folder, target()},
        base + ".out", base + ".err", store_->toolEnv()));
  }
  int published = 0;
  for (auto& run : runs) {
    const test::ToolRun r = run->wait();
    if (r.out.find("published release 2 ") != std::string::npos) {
      ++published;
    } else if (r.status == 0) {
      EXPECT_EQ(r.out, "release 2 of channel linux-test is already live; nothing changed\n");
    } else {
      EXPECT_NE(r.err.find(" is in use: "), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(published, 1);
  EXPECT_EQ(liveSequence(), 2u);
  EXPECT_EQ(keysBelow(".vy-lock"), std::vector<std::string>{});
}

TEST_F(ObjectStore, DryRunsLeaveTheBucketByteForByteAsItWas) {
  ASSERT_EQ(publish("one", kRelease1).status, 0);
  ASSERT_EQ(publish("two", kRelease2).status, 0);
  const auto contents = [&] {
    std::map<std::string, std::string> out;
    for (const std::string& key : keysBelow("")) {
      auto bytes = s3_->get(prefix_ + key, 64 << 20);
      out[key] = bytes && *bytes ? **bytes : "(unreadable)";
    }
    return out;
  };
  const auto before = contents();
  const test::ToolRun prune = tool({"prune", target(), "--keep", "1", "--dry-run"}, store_->toolEnv());
  ASSERT_EQ(prune.status, 0) << prune.err;
  EXPECT_NE(prune.out.find("would remove history/linux-test/1.json\n"), std::string::npos) << prune.out;
  Files three = kRelease2;
  three["game.exe"] = "game three";
  const test::ToolRun dry = publish("three", three, {}, {"--dry-run"});
  ASSERT_EQ(dry.status, 0) << dry.err;
  EXPECT_NE(dry.out.find("would publish release 3 of channel linux-test"), std::string::npos) << dry.out;
  EXPECT_EQ(contents(), before);
  EXPECT_EQ(liveSequence(), 2u);
}

TEST_F(ObjectStore, BehindTheFrontPlayersStillUpdateWhileTheStoreIsDown) {
  ASSERT_EQ(publish("r1", kRelease1).status, 0);
  const int port = test::closedPort();
  const test::ToolRun block = tool({"nginx-config", "--upstream", baseUrl(), "--cache", dir_ / "cache", "--listen",
                                    "127.0.0.1:" + std::to_string(port)},
                                   store_->toolEnv());
  ASSERT_EQ(block.status, 0) << block.err;
  test::Nginx nginx(dir_ / "nginx", block.out, port);
  ASSERT_TRUE(nginx.up()) << nginx.error();
  EXPECT_EQ(update(dir_ / "first", nginx.url()), 1u);

  // The store's proxy stops: the envelope comes from the front's last good copy, the objects
  // from its cache.
  ASSERT_TRUE(store_->stopProxy());
  const std::string second = dir_ / "second";
  EXPECT_EQ(update(second, nginx.url()), 1u);
  EXPECT_EQ(gameFilesOf(second), kRelease1);
  ASSERT_TRUE(store_->startProxy());
}

// The key document goes to the bucket as to a folder: drafted from the live one, signed root by
// root, verified by the launcher's client from the bucket, and heeded by the next publish.
TEST_F(ObjectStore, TheKeyDocumentGoesUpAndStopsARevokedKeyFromPublishing) {
  ASSERT_EQ(publish("1", {{"game.exe", "MZ one"}}).status, 0);
  std::string roots;
  std::vector<sign::KeyPair> rootKeys;
  for (int i = 0; i < 2; ++i) {
    rootKeys.push_back(test::newKey());
    ASSERT_TRUE(sign::savePrivateKey(rootKeys.back(), dir_ / fmt::format("root{}.key", i)));
    roots += rootKeys.back().publicBase64() + "\n";
  }
  test::writeFile(dir_ / "roots.txt", roots);
  const test::ToolRun draft =
      tool({"keys", "draft", target(), "--revoke", key_.keyID(), "-o", dir_ / "draft.json"}, store_->toolEnv());
  ASSERT_EQ(draft.status, 0) << draft.err;
  for (int i = 0; i < 2; ++i) {
    const test::ToolRun s = tool({"keys", "sign", dir_ / fmt::format("root{}.key", i), dir_ / "draft.json", "-o",
                                  dir_ / fmt::format("sig{}.json", i)},
                                 store_->toolEnv());
    ASSERT_EQ(s.status, 0) << s.err;
  }
  const test::ToolRun up = tool({"keys", "publish", "--roots", dir_ / "roots.txt", "--threshold", "2",
                                 dir_ / "draft.json", dir_ / "sig0.json", dir_ / "sig1.json", target()},
                                store_->toolEnv());
  ASSERT_EQ(up.status, 0) << up.err;

  auto client = Client::NewClient(baseUrl(), {}, kChannel, {}, std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text();
  auto served = (*client)->FetchKeys();
  ASSERT_TRUE(served) << served.error().text();
  auto envelope = decodeKeyEnvelope(*served);
  ASSERT_TRUE(envelope) << envelope.error().text();
  auto keys = VerifyKeys(*envelope, RootSet{test::keyMap(rootKeys), 2});
  ASSERT_TRUE(keys) << keys.error().text();
  EXPECT_TRUE(keys->Document.Revoked.contains(key_.keyID()));

  const test::ToolRun refused = publish("2", {{"game.exe", "MZ two"}});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("is revoked by the live key document #1"), std::string::npos) << refused.err;
}

}  // namespace
}  // namespace vy::core
