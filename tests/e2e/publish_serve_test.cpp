// A release published with vy-release-sign, served by nginx on loopback with the server block
// the tool prints, and installed by the launcher's engine; then a second release published
// over it while a client is still fetching the first.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "launcher/core/engine/engine.h"
#include "launcher/core/net/client.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/paths.h"
#include "launcher/core/safety/install_marker.h"
#include "tests/support/http_server.h"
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

// Exercises the publishing tool, a real nginx and the client code together over loopback. The
// fixture starts nginx from the tool's printed configuration before anything is published, so each
// later publish has to become visible without a restart. One test drives the engine and a bare
// client across two releases, and the other sends hand-written requests to probe which paths and
// queries the server answers. Both depend on the two releases going into the same output folder in
// order, since sequences 1 and 2 come from the tool and not from the test.
constexpr const char* kChannel = "linux-test";
constexpr const char* kProduct = "BrimwalVy";

using Files = std::map<std::string, std::string>;

// Gives 64 hex digits in lower case; the query test relies on that case, because its upper-case
// variant must be a different string.
std::string hashOf(std::string_view bytes) { return hexEncode(sha256(asBytes(bytes))); }

// The zeroed address asks for port 0, so the kernel picks an unused port and getsockname reads it
// back. Closing the socket leaves nobody listening, which suits both uses: nginx binds the port,
// or the dead primary URL gets its connection refused.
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

// A status of 0 means no usable reply: the connection or the send failed, or the header block
// never ended.
struct Response {
  int status = 0;
  std::string headers;  // lower-cased
  std::string body;
};

// One HTTP/1.1 GET with the request target sent exactly as given, which no URL library would.
Response rawGet(int port, const std::string& target, const std::string& extraHeaders = "") {
  Response r;
  const int s = test::connectTo(port);
  if (s < 0) return r;
  // Connection: close matters to the read loop below, which parses no length and takes the
  // server's closing of the connection as the end of the body.
  const std::string req =
      "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extraHeaders + "\r\n";
  // With MSG_NOSIGNAL a peer that has already closed yields an error here instead of a SIGPIPE
  // that would end the whole test process.
  if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(s);
    return r;
  }
  std::string all;
  char buf[65536];
  for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) all.append(buf, static_cast<std::size_t>(n));
  ::close(s);
  const auto end = all.find("\r\n\r\n");
  if (end == std::string::npos || all.size() < 12) return r;
  // In "HTTP/1.1 200 OK" the version and its space fill offsets 0 to 8, so the code is the three
  // characters from offset 9. That is why a reply shorter than 12 bytes is turned away first.
  r.status = std::stoi(all.substr(9, 3));
  // The status line stays in front, so even the first header has a line break before it and can be
  // searched for as "\r\nname: ".
  r.headers = lowerCase(all.substr(0, end));
  r.body = all.substr(end + 4);
  return r;
}

struct StringWriter final : Writer {
  std::string bytes;
  Status write(std::span<const std::uint8_t> piece) override {
    bytes.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }
};

class PublishServe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = test::missingTools({"nginx"})) GTEST_SKIP() << *why;
    ::chmod(dir_.str().c_str(), 0755);
    ASSERT_TRUE(sign::savePrivateKey(key_, dir_ / "op.key"));
    const test::ToolRun block = tool({"nginx-config", out_, "--listen", "127.0.0.1:" + std::to_string(port_)});
    ASSERT_EQ(block.status, 0) << block.err;
    nginx_ = std::make_unique<test::Nginx>(dir_ / "nginx", block.out, port_);
    ASSERT_TRUE(nginx_->up()) << "nginx did not start: " << nginx_->error();
  }

  test::ToolRun tool(std::vector<std::string> args) {
    return test::runProgram(VY_RELEASE_SIGN_EXE, std::move(args), dir_);
  }

  // The game folder `name` holding files, its manifest, published into OUT.
  void publish(const std::string& name, const Files& files) {
    // The name does triple duty: "r1" is the folder, the version, and the stem of the manifest
    // r1.json beside the folder.
    const std::string folder = dir_ / name;
    for (const auto& [path, bytes] : files) test::writeFile(folder + "/" + path, bytes);
    const test::ToolRun m = tool({"manifest", folder, "--channel", kChannel, "--version", name, "--launch", "game.exe",
                                  "--valid-for", "30", "-o", folder + ".json"});
    ASSERT_EQ(m.status, 0) << m.err;
    const test::ToolRun p = tool({"publish", "--key", dir_ / "op.key", folder + ".json", folder, out_});
    ASSERT_EQ(p.status, 0) << p.err;
  }

  // An engine on a fresh, marked install folder; the first base URL may be one nobody answers.
  std::unique_ptr<Engine> engineFor(const std::string& root, std::vector<std::string> mirrors = {},
                                    std::string asset = "") {
    fs::create_directories(root);
    // The first test calls this twice for install1, so marking must also succeed on a folder that
    // already carries the same mark.
    EXPECT_TRUE(MarkInstall(root, kProduct, kChannel));
    Config c;
    c.InstallRoot = root;
    c.Product = kProduct;
    c.AssetURL = asset.empty() ? nginx_->url() : asset;
    c.MirrorURLs = std::move(mirrors);
    c.Channel = kChannel;
    auto e = Engine::NewEngine(test::trustWith({key_}), c);
    EXPECT_TRUE(e) << e.error().text();
    // ASSERT macros cannot be used in a function that returns a value, so failure is reported as a
    // null pointer and each caller asserts on it before use.
    return e ? std::move(*e) : nullptr;
  }

  // The install folder's game files, without the launcher's own folder.
  static Files gameFilesOf(const std::string& root) {
    Files out;
    for (const auto& [path, what] : test::treeOf(root)) {
      // For a file, treeOf gives the contents, so comparing the result with a release map catches
      // missing, altered and leftover files alike.
      if (what != "folder" && !path.starts_with(".vylauncher")) out[path] = what;
    }
    return out;
  }

  test::TempDir dir_;
  sign::KeyPair key_ = test::newKey();
  std::string out_ = dir_ / "out";
  int port_ = freePort();
  std::unique_ptr<test::Nginx> nginx_;
};

const Files kRelease1 = {{"game.exe", "MZ game one"},
                         {"data/a.bin", std::string(200000, 'a')},
                         {"data/b.bin", "bee"},
                         {"readme.txt", std::string(4000, 'r')}};
// Against release 1, game.exe and data/a.bin change but keep their sizes, so only content or
// digest tells them apart. data/b.bin and readme.txt stay identical, and data/c.bin is new.
const Files kRelease2 = {{"game.exe", "MZ game two"},
                         {"data/a.bin", std::string(200000, 'A')},
                         {"data/b.bin", "bee"},
                         {"data/c.bin", "new in two"},
                         {"readme.txt", std::string(4000, 'r')}};

TEST_F(PublishServe, TheEngineInstallsWhatWasPublishedAndAnOlderClientKeepsItsRelease) {
  publish("r1", kRelease1);
  const std::string install1 = dir_ / "install1";
  {
    // The inner block destroys this engine before the folder is inspected and before another
    // engine opens it.
    auto engine = engineFor(install1);
    ASSERT_TRUE(engine);
    auto check = engine->Check();
    ASSERT_TRUE(check) << check.error().text();
    EXPECT_EQ(check->Release.Sequence, 1u);
    EXPECT_FALSE(check->UpToDate);
    auto update = engine->Update(std::stop_token{});
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(update->Release.Sequence, 1u);
  }
  EXPECT_EQ(gameFilesOf(install1), kRelease1);

  // A client that has release 1 and fetches its files only after release 2 went live.
  auto client = Client::NewClient(nginx_->url(), {}, kChannel, {}, std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text();
  // Must come before the second publish: the release verified from this envelope keeps the old
  // digests that the fetch loop asks for.
  auto envelope = (*client)->FetchRelease();
  ASSERT_TRUE(envelope) << envelope.error().text();
  auto release1 = envelope->Verify(test::keyMap({key_}));
  ASSERT_TRUE(release1) << release1.error().text();
  ASSERT_EQ(release1->Sequence, 1u);

  publish("r2", kRelease2);

  for (const File& f : release1->Files) {
    SCOPED_TRACE(f.Path);
    StringWriter w;
    // For data/a.bin the plain path now yields 'A' bytes, so getting the 'a' bytes back shows that
    // the digest selected the older object and that publishing kept it.
    ASSERT_TRUE((*client)->Fetch(f.Path, f.SHA256, f.Size, w));
    EXPECT_EQ(w.bytes, kRelease1.at(f.Path));
  }

  // A fresh update gets release 2, here from a mirror after the primary URL refuses.
  const std::string dead = "http://127.0.0.1:" + std::to_string(freePort());
  const std::string install2 = dir_ / "install2";
  {
    auto engine = engineFor(install2, {nginx_->url()}, dead);
    ASSERT_TRUE(engine);
    auto update = engine->Update(std::stop_token{});
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(update->Release.Sequence, 2u);
  }
  EXPECT_EQ(gameFilesOf(install2), kRelease2);
  // And the first install moves on to release 2 as well.
  {
    // This is an upgrade in place: data/a.bin must be replaced and data/c.bin added on top of
    // release 1.
    auto engine = engineFor(install1);
    ASSERT_TRUE(engine);
    auto update = engine->Update(std::stop_token{});
    ASSERT_TRUE(update) << update.error().text();
    EXPECT_EQ(update->Release.Sequence, 2u);
  }
  EXPECT_EQ(gameFilesOf(install1), kRelease2);
}

TEST_F(PublishServe, TheQueryNeverReachesBeyondObjectsAndFiles) {
  publish("r1", kRelease1);
  publish("r2", kRelease2);
  // Planted inside the served output folder but never published, so its text in any reply means a
  // request got out of the public paths.
  test::writeFile(out_ + "/secret.txt", "operator secret");
  // Only release 1 has this digest, so the reply shows which route was taken: 'a' bytes for the
  // object, 'A' bytes for the live file.
  const std::string old = hashOf(kRelease1.at("data/a.bin"));
  const std::string newest = kRelease2.at("data/a.bin");
  const std::string path = std::string("/files/") + kChannel + "/data/a.bin";
  std::string upper = old;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Case {
    const char* name;
    std::string target;
    int status;
    std::string body;  // empty: not compared
    std::string cacheControl;
  };
  // Only a query of exactly 64 lower-case hex digits selects an object. Anything else, such as 63
  // or 65 digits, is ignored and gives the live file with no-cache. A well-formed digest without
  // an object is a 404, not a fallback to the live file. Bytes found by digest cannot change,
  // hence the one-year immutable caching (31536000 s is 365 days).
  const std::vector<Case> cases = {
      {"the object by its digest", path + "?sha256=" + old, 200, kRelease1.at("data/a.bin"),
       "public, max-age=31536000, immutable"},
      {"no query", path, 200, newest, "no-cache"},
      {"upper-case digest", path + "?sha256=" + upper, 200, newest, "no-cache"},
      {"65 digits", path + "?sha256=" + old + "0", 200, newest, "no-cache"},
      {"63 digits", path + "?sha256=" + old.substr(1), 200, newest, "no-cache"},
      {"parent folders", path + "?sha256=../../secret.txt", 200, newest, "no-cache"},
      {"encoded slashes", path + "?sha256=..%2F..%2Fsecret.txt", 200, newest, "no-cache"},
      {"encoded dots and slashes", path + "?sha256=%2e%2e%2f%2e%2e%2fsecret.txt", 200, newest, "no-cache"},
      {"digest then an encoded slash", path + "?sha256=" + old + "%2F..%2F..%2Fsecret.txt", 200, newest, "no-cache"},
      {"digest then a NUL", path + "?sha256=" + old + "%00", 200, newest, "no-cache"},
      {"a digest no object has", path + "?sha256=" + std::string(64, '0'), 404, "", ""},
      {"objects directly", "/objects/" + old, 404, "", ""},
      {"history", std::string("/history/") + kChannel + "/1.json", 404, "", ""},
      {"the folder itself", "/secret.txt", 404, "", ""},
      {"climbing out of files", "/files/../secret.txt", 404, "", ""},
      {"climbing out encoded", "/files/%2e%2e/secret.txt", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.target);
    const Response r = rawGet(port_, c.target);
    EXPECT_EQ(r.status, c.status) << r.headers;
    // Checked for every case, including the 404 rows whose body is not compared.
    EXPECT_EQ(r.body.find("operator secret"), std::string::npos);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (!c.cacheControl.empty()) {
      // The line breaks on both sides make this match the whole header value, not just a prefix of
      // it.
      EXPECT_NE(r.headers.find("\r\ncache-control: " + c.cacheControl + "\r\n"), std::string::npos) << r.headers;
    }
  }

  // Envelopes revalidate and may be compressed; game files are sent as they are.
  const Response release = rawGet(port_, std::string("/v1/") + kChannel + "/release", "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(release.status, 200);
  EXPECT_NE(release.headers.find("\r\ncache-control: no-cache\r\n"), std::string::npos) << release.headers;
  EXPECT_NE(release.headers.find("\r\ncontent-encoding: gzip"), std::string::npos) << release.headers;
  // 4000 repeated letters would shrink well, so an uncompressed answer to a client that accepts
  // gzip reflects the server's rule and not a file too small to bother with.
  const Response readme =
      rawGet(port_, std::string("/files/") + kChannel + "/readme.txt?sha256=" + hashOf(kRelease2.at("readme.txt")),
             "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(readme.status, 200);
  EXPECT_EQ(readme.headers.find("content-encoding"), std::string::npos) << readme.headers;
  EXPECT_EQ(readme.body, kRelease2.at("readme.txt"));
}

// Pieces and indexes of delta updates are served by digest exactly as stored (a zstd piece is
// not compressed again, its length is the stored one), marked immutable, from the folder and
// through a caching front in front of it; nothing else below chunks/ or indexes/ is served.
TEST_F(PublishServe, PiecesAndIndexesAreServedAsStoredByDigestOnly) {
  Files files = kRelease1;
  files["data/big.pak"] = test::prose(1 << 20) + test::noise(1 << 20, 5);
  publish("r1", files);
  const test::IndexOf index = test::indexOf(files["data/big.pak"]);
  ASSERT_GE(index.pieces.size(), 2u);
  // The first piece is prose (stored compressed), the last noise (stored raw).
  std::map<std::string, std::string> served = {{"/indexes/" + index.sha256, index.document}};
  for (const auto* p : {&index.pieces.front(), &index.pieces.back()}) {
    const std::string name = hexEncode(p->piece.sha256);
    served["/chunks/" + name] = test::readFile(out_ + "/chunks/" + name);
  }
  ASSERT_LT(served["/chunks/" + hexEncode(index.pieces.front().piece.sha256)].size(), index.pieces.front().piece.size);

  const int frontPort = freePort();
  const test::ToolRun block = tool({"nginx-config", "--upstream", nginx_->url(), "--cache", dir_ / "cache", "--listen",
                                    "127.0.0.1:" + std::to_string(frontPort)});
  ASSERT_EQ(block.status, 0) << block.err;
  test::Nginx front(dir_ / "front", block.out, frontPort);
  ASSERT_TRUE(front.up()) << front.error();

  const std::string piece = hexEncode(index.pieces.front().piece.sha256);
  for (const int port : {port_, frontPort}) {
    SCOPED_TRACE(port == port_ ? "folder" : "caching front");
    for (int round = 0; round < 2; ++round) {
      for (const auto& [path, bytes] : served) {
        SCOPED_TRACE(path);
        const Response r = rawGet(port, path, "Accept-Encoding: gzip, zstd\r\n");
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, bytes);
        EXPECT_NE(r.headers.find("content-length: " + std::to_string(bytes.size()) + "\r\n"), std::string::npos)
            << r.headers;
        EXPECT_EQ(r.headers.find("content-encoding"), std::string::npos) << r.headers;
        EXPECT_NE(r.headers.find("cache-control: public, max-age=31536000, immutable"), std::string::npos) << r.headers;
        if (port == frontPort && round == 1) {
          EXPECT_NE(r.headers.find("x-cache-status: hit"), std::string::npos) << r.headers;
        }
      }
    }
    // Only names that are digests: no temporaries, no other spelling, nothing missing.
    test::writeFile(out_ + "/chunks/." + piece + ".vypub-abcdef", "half written");
    for (const std::string& path :
         {"/chunks/." + piece + ".vypub-abcdef", "/chunks/" + upperCase(piece), "/chunks/" + piece + "0",
          std::string("/chunks/"), "/indexes/" + std::string(64, '0')}) {
      SCOPED_TRACE(path);
      const Response r = rawGet(port, path);
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.headers.find("immutable"), std::string::npos) << r.headers;  // no cache keeps the miss
    }
  }
}

// The caching front over a store that once answered an object with other bytes: the front kept
// them, the launcher found them wrong, asked past the cache, and the front took the right bytes
// and kept those. A client that asks past the cache at will gets the cached copy instead.
TEST_F(PublishServe, ACachingFrontHealsAWrongCopyButIsNoRelayOfTheStore) {
  Files files = {{"game.exe", "MZ game one"}, {"data/a.bin", std::string(3000, 'a')}};
  for (int i = 0; i < 14; ++i) files[fmt::format("data/f{:02}.bin", i)] = fmt::format("filler {}", i);
  publish("r1", files);
  // The store: the published tree's envelope and objects, served as a bucket's public URL would.
  test::HttpServer store;
  const std::string envelopePath = std::string("/v1/") + kChannel + "/release";
  store.serve(envelopePath, test::ok(test::readFile(out_ + envelopePath)));
  const auto objectPath = [&](const std::string& path) { return "/objects/" + hashOf(files.at(path)); };
  for (const auto& [path, bytes] : files) store.serve(objectPath(path), test::ok(bytes));
  std::string wrong = files.at("data/a.bin");
  wrong[1500] = 'b';
  store.serve(objectPath("data/a.bin"), test::ok(wrong));

  const int frontPort = freePort();
  const test::ToolRun block = tool({"nginx-config", "--upstream", store.url(), "--cache", dir_ / "cache", "--listen",
                                    "127.0.0.1:" + std::to_string(frontPort)});
  ASSERT_EQ(block.status, 0) << block.err;
  test::Nginx front(dir_ / "front", block.out, frontPort);
  ASSERT_TRUE(front.up()) << front.error();
  const auto fileTarget = [&](const std::string& path) {
    return std::string("/files/") + kChannel + "/" + path + "?sha256=" + hashOf(files.at(path));
  };

  // The front keeps the wrong bytes; the store has the right ones from now on.
  const Response kept = rawGet(frontPort, fileTarget("data/a.bin"));
  ASSERT_EQ(kept.status, 200);
  ASSERT_EQ(kept.body, wrong);
  const Response cached = rawGet(frontPort, fileTarget("data/a.bin"));
  ASSERT_EQ(cached.body, wrong);
  ASSERT_NE(cached.headers.find("x-cache-status: hit"), std::string::npos) << cached.headers;
  store.serve(objectPath("data/a.bin"), test::ok(files.at("data/a.bin")));
  ASSERT_EQ(store.count(objectPath("data/a.bin")), 1u);

  const auto start = std::chrono::steady_clock::now();
  const std::string install = dir_ / "install";
  {
    auto engine = engineFor(install, {}, "http://127.0.0.1:" + std::to_string(frontPort));
    ASSERT_TRUE(engine);
    auto update = engine->Update(std::stop_token{});
    ASSERT_TRUE(update) << update.error().text();
  }
  EXPECT_EQ(gameFilesOf(install), files);
  // One request past the cache reached the store, and the front now serves what it brought.
  EXPECT_EQ(store.count(objectPath("data/a.bin")), 2u);
  const Response healed = rawGet(frontPort, fileTarget("data/a.bin"));
  EXPECT_EQ(healed.body, files.at("data/a.bin"));
  EXPECT_NE(healed.headers.find("x-cache-status: hit"), std::string::npos) << healed.headers;

  // Asked past the cache again within the minute: the cached copy, and the store is not asked.
  const Response again = rawGet(frontPort, fileTarget("data/a.bin"), "Cache-Control: no-cache\r\n");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, files.at("data/a.bin"));
  EXPECT_NE(again.headers.find("x-cache-status: hit"), std::string::npos) << again.headers;
  EXPECT_EQ(store.count(objectPath("data/a.bin")), 2u);

  // Past the cache for every other object at once: a few reach the store, the rest are served
  // from the cache; every answer is the object.
  std::size_t reached = 0;
  for (int i = 0; i < 14; ++i) {
    const std::string path = fmt::format("data/f{:02}.bin", i);
    SCOPED_TRACE(path);
    const std::size_t before = store.count(objectPath(path));
    EXPECT_EQ(before, 1u);
    const Response r = rawGet(frontPort, fileTarget(path), "Cache-Control: no-cache\r\n");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, files.at(path));
    reached += store.count(objectPath(path)) - before;
  }
  // Ten at once over all objects (the heal above took one of them), then one every ten seconds.
  const auto tenSeconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count() / 10;
  EXPECT_GE(reached, 10u);
  EXPECT_LE(reached, 10u + static_cast<std::size_t>(tenSeconds));
  EXPECT_LT(reached, 14u);
  // Outside the front the way past the cache does not exist.
  EXPECT_EQ(rawGet(frontPort, "/refresh/" + hashOf(files.at("data/a.bin"))).status, 404);
}

}  // namespace
}  // namespace vy::core
