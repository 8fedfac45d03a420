// The asset client against real loopback servers: fail-over, statuses, limits, paths.
#include "launcher/core/net/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/support/client_helpers.h"
#include "tests/support/http_server.h"

namespace vy::core {
namespace {

using namespace nettest;
using test::BodyForm;
using test::closedPort;
using test::HttpServer;
using test::ok;
using test::redirect;
using test::Reply;
using test::status;

const std::string kReleasePath = std::string("/v1/") + kChannel + "/release";
const std::string kContentPath = std::string("/v1/") + kChannel + "/content";
std::string filePath(std::string_view rel) { return std::string("/files/") + kChannel + "/" + std::string(rel); }

std::string closedURL() { return "http://127.0.0.1:" + std::to_string(closedPort()); }

std::unique_ptr<Client> newClient(const std::string& asset, std::vector<std::string> mirrors = {},
                                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto c = Client::NewClient(asset, mirrors, kChannel, {}, timeout);
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

Reply cutReply(std::string body, std::int64_t after, BodyForm form = BodyForm::Length) {
  Reply r = ok(std::move(body), form);
  r.CutAfter = after;
  return r;
}

class ClientTest : public ::testing::Test {
 protected:
  NoProxyEnv env_;
};

TEST_F(ClientTest, FailsOverFromUnreachablePrimaryAndStaysOnTheMirror) {
  int primaryPort = closedPort();
  HttpServer mirror;
  mirror.serve(kReleasePath, ok(smallEnvelope()));
  mirror.serve(filePath("a.bin"), ok("game data"));
  auto client = newClient("http://127.0.0.1:" + std::to_string(primaryPort), {mirror.url()});

  auto env = client->FetchRelease();
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Sig, "c2ln");
  EXPECT_EQ(client->activeIndex(), 1);

  // The primary comes back, but the next requests still start at the mirror.
  HttpServer primary(HttpServer::Options{primaryPort, nullptr});
  primary.serve(kReleasePath, ok(smallEnvelope()));
  ASSERT_TRUE(client->FetchRelease());
  MemWriter out;
  ASSERT_TRUE(client->Fetch("a.bin", "", 9, out));
  EXPECT_EQ(out.data, "game data");
  EXPECT_EQ(mirror.count(kReleasePath), 2u);
  EXPECT_EQ(mirror.count(filePath("a.bin")), 1u);
  EXPECT_TRUE(primary.requests().empty());
}

TEST_F(ClientTest, ErrorStatusesDoNotFailOver) {
  HttpServer primary, mirror;
  for (HttpServer* s : {&primary, &mirror}) {
    Reply r = s == &primary ? status(500, "boom") : ok(smallEnvelope());
    s->serve(kReleasePath, r);
    s->serve(kContentPath, r);
    s->serve(filePath("news/hero.png"), r);
    s->serve(filePath("a.bin"), r);
  }
  auto client = newClient(primary.url(), {mirror.url()});
  MemWriter out;
  struct Case {
    const char* name;
    std::function<std::optional<Error>()> run;
    std::string want;
  };
  const Case cases[] = {
      {"release",
       [&] {
         auto r = client->FetchRelease();
         return r ? std::nullopt : std::optional(r.error());
       },
       "fetch release: HTTP 500"},
      {"content",
       [&] {
         auto r = client->FetchContent();
         return r ? std::nullopt : std::optional(r.error());
       },
       "fetch launcher content: HTTP 500"},
      {"asset",
       [&] {
         auto r = client->FetchContentAsset("news/hero.png", 100);
         return r ? std::nullopt : std::optional(r.error());
       },
       "fetch launcher asset: HTTP 500"},
      {"game file",
       [&] {
         auto r = client->Fetch("a.bin", "", 100, out);
         return r ? std::nullopt : std::optional(r.error());
       },
       "HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), c.want);
    EXPECT_EQ(client->activeIndex(), 0);
  }
  EXPECT_TRUE(mirror.requests().empty());
  EXPECT_EQ(out.data, "");
}

TEST_F(ClientTest, NotFoundMessages) {
  HttpServer server;  // nothing routed: every path is 404
  auto client = newClient(server.url());
  auto rel = client->FetchRelease();
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(),
            "no signed release for channel \"linux-x86_64\" \xE2\x80\x94 the server has not published one");
  auto content = client->FetchContent();
  ASSERT_FALSE(content);
  EXPECT_EQ(content.error().text(), "no signed launcher content for channel \"linux-x86_64\"");
  auto asset = client->FetchContentAsset("hero.png", 10);
  ASSERT_FALSE(asset);
  EXPECT_EQ(asset.error().text(), "fetch launcher asset: HTTP 404");
  MemWriter out;
  auto file = client->Fetch("a.bin", "", 10, out);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "HTTP 404");
  EXPECT_EQ(out.data, "");
}

TEST_F(ClientTest, AllBasesDownReportsTheFirstAttempt) {
  std::string first = closedURL(), second = closedURL();
  auto client = newClient(first, {second});
  auto rel = client->FetchRelease();
  ASSERT_FALSE(rel);
  std::string prefix = "fetch release: Get \"" + first + kReleasePath + "\": ";
  EXPECT_EQ(rel.error().text().substr(0, prefix.size()), prefix) << rel.error().text();
  EXPECT_GT(rel.error().text().size(), prefix.size());

  MemWriter out;
  auto file = client->Fetch("dir\\a.bin", "", 4, out);
  ASSERT_FALSE(file);
  std::string filePrefix = "Get \"" + first + filePath("dir/a.bin") + "\": ";
  EXPECT_EQ(file.error().text().substr(0, filePrefix.size()), filePrefix) << file.error().text();
  EXPECT_EQ(client->activeIndex(), 0);
}

TEST_F(ClientTest, AllBasesDownReportsTheActiveBaseFirst) {
  std::string primary = closedURL();
  auto mirror = std::make_unique<HttpServer>();
  mirror->serve(kReleasePath, ok(smallEnvelope()));
  std::string mirrorURL = mirror->url();
  auto client = newClient(primary, {mirrorURL});
  ASSERT_TRUE(client->FetchRelease());
  ASSERT_EQ(client->activeIndex(), 1);
  mirror.reset();
  auto rel = client->FetchRelease();
  ASSERT_FALSE(rel);
  std::string prefix = "fetch release: Get \"" + mirrorURL + kReleasePath + "\": ";
  EXPECT_EQ(rel.error().text().substr(0, prefix.size()), prefix) << rel.error().text();
  EXPECT_EQ(client->activeIndex(), 1);
}

TEST_F(ClientTest, BrokenReleaseBodyIsRepeatedOnceFromTheOtherBase) {
  const std::string body = envelopeOfSize(100000);
  {
    SCOPED_TRACE("mirror answers");
    HttpServer primary, mirror;
    primary.serve(kReleasePath, cutReply(body, 50000));
    mirror.serve(kReleasePath, ok(body));
    auto client = newClient(primary.url(), {mirror.url()});
    auto rel = client->FetchRelease();
    ASSERT_TRUE(rel) << rel.error().text();
    EXPECT_EQ(rel->KeyID, "0011223344556677");
    EXPECT_EQ(primary.count(kReleasePath), 1u);
    EXPECT_EQ(mirror.count(kReleasePath), 1u);
    EXPECT_EQ(client->activeIndex(), 1);
  }
  for (BodyForm form : {BodyForm::Length, BodyForm::Chunked}) {
    SCOPED_TRACE("both broken, form " + std::to_string(static_cast<int>(form)));
    HttpServer primary, mirror;
    primary.serve(kReleasePath, cutReply(body, 50000, form));
    mirror.serve(kReleasePath, cutReply(body, 70000, form));
    auto client = newClient(primary.url(), {mirror.url()});
    auto rel = client->FetchRelease();
    ASSERT_FALSE(rel);
    EXPECT_TRUE(rel.error().text().starts_with("read release: ")) << rel.error().text();
    EXPECT_GT(rel.error().text().size(), std::string("read release: ").size());
    EXPECT_EQ(primary.count(kReleasePath), 1u);
    EXPECT_EQ(mirror.count(kReleasePath), 1u);
    // Each broken read moved the start on: past the primary, then past the mirror.
    EXPECT_EQ(client->activeIndex(), 0);
  }
  {
    SCOPED_TRACE("one base fails at once");
    HttpServer only;
    only.serve(kReleasePath, cutReply(body, 50000));
    auto client = newClient(only.url());
    auto rel = client->FetchRelease();
    ASSERT_FALSE(rel);
    EXPECT_TRUE(rel.error().text().starts_with("read release: ")) << rel.error().text();
    EXPECT_EQ(only.count(kReleasePath), 1u);
    EXPECT_EQ(client->activeIndex(), 0);
  }
}

TEST_F(ClientTest, BrokenBodiesMoveOnWithoutRepeating) {
  // Serves as content envelope, asset and game file alike.
  const std::string body = R"({"content":"eyJ9","sig":")" + std::string(100000, 'A') + R"(","key_id":"k"})";
  const auto size = static_cast<std::int64_t>(body.size());
  HttpServer primary, mirror;
  for (HttpServer* s : {&primary, &mirror}) {
    Reply r = s == &primary ? cutReply(body, 40000) : ok(body);
    s->serve(kContentPath, r);
    s->serve(filePath("hero.png"), r);
    s->serve(filePath("a.bin"), r);
  }
  struct Case {
    const char* name;
    std::function<std::optional<Error>(Client&)> run;
    std::string wantPrefix;
  };
  const Case cases[] = {
      {"content",
       [](Client& c) {
         auto r = c.FetchContent();
         return r ? std::nullopt : std::optional(r.error());
       },
       "read launcher content: "},
      {"asset",
       [&](Client& c) {
         auto r = c.FetchContentAsset("hero.png", size);
         return r ? std::nullopt : std::optional(r.error());
       },
       "read launcher asset: "},
      {"game file",
       [&](Client& c) {
         MemWriter out;
         auto r = c.Fetch("a.bin", "", size, out);
         return r ? std::nullopt : std::optional(r.error());
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(primary.url(), {mirror.url()});
    size_t mirrorBefore = mirror.requests().size();
    auto err = c.run(*client);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err->text().starts_with(c.wantPrefix)) << err->text();
    EXPECT_FALSE(err->text().starts_with("Get ")) << err->text();
    EXPECT_EQ(mirror.requests().size(), mirrorBefore);
    EXPECT_EQ(client->activeIndex(), 1);
    // The next request starts at the mirror and succeeds.
    EXPECT_FALSE(c.run(*client));
  }
}

TEST_F(ClientTest, WriterFailureIsReturnedAndDoesNotMoveOn) {
  HttpServer primary, mirror;
  primary.serve(filePath("a.bin"), ok(std::string(50000, 'x')));
  auto client = newClient(primary.url(), {mirror.url()});
  FailingWriter out;
  auto err = client->Fetch("a.bin", "", 50000, out);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "write game file: no space left on device");
  EXPECT_EQ(client->activeIndex(), 0);
  EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(ClientTest, LimitsCountDecodedBytesInEveryTransferForm) {
  constexpr std::int64_t kSize = 100000;
  std::string exact(kSize, 'g');
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>('a' + (i * 7) % 26);
  const std::string over = exact + "!";
  const std::string far = exact + std::string(5 * 1024 * 1024, 'z');
  struct Case {
    const char* name;
    BodyForm form;
  };
  const Case forms[] = {{"length", BodyForm::Length},
                        {"chunked", BodyForm::Chunked},
                        {"gzip", BodyForm::Gzip},
                        {"gzip chunked", BodyForm::GzipChunked}};
  HttpServer server;
  auto client = newClient(server.url());
  for (const Case& c : forms) {
    SCOPED_TRACE(c.name);
    server.serve(filePath("exact.bin"), ok(exact, c.form));
    server.serve(filePath("over.bin"), ok(over, c.form));
    server.serve(filePath("far.bin"), ok(far, c.form));
    server.serve(filePath("short.bin"), ok(exact.substr(0, 10), c.form));

    MemWriter got;
    ASSERT_TRUE(client->Fetch("exact.bin", "", kSize, got));
    EXPECT_EQ(got.data, exact);

    for (const char* name : {"over.bin", "far.bin"}) {
      SCOPED_TRACE(name);
      MemWriter big;
      auto err = client->Fetch(name, "", kSize, big);
      ASSERT_FALSE(err);
      EXPECT_EQ(err.error().text(), "server sent more than the signed 100000 bytes");
      EXPECT_EQ(big.data.size(), static_cast<size_t>(kSize + 1));
      EXPECT_EQ(big.data.substr(0, 100), exact.substr(0, 100));
    }

    MemWriter fewer;  // fewer bytes are the caller's to judge
    EXPECT_TRUE(client->Fetch("short.bin", "", kSize, fewer));
    EXPECT_EQ(fewer.data.size(), 10u);

    auto asset = client->FetchContentAsset("exact.bin", kSize);
    ASSERT_TRUE(asset) << asset.error().text();
    EXPECT_EQ(asText(*asset), exact);
    auto bigAsset = client->FetchContentAsset("over.bin", kSize);
    ASSERT_FALSE(bigAsset);
    EXPECT_EQ(bigAsset.error().text(), "launcher asset exceeds 100000 bytes");
  }
  EXPECT_EQ(client->activeIndex(), 0);
}

// Bodies of several MiB pass the inbox to the calling thread, which pauses the transfer while
// it is full: same bytes, same limits, and a writer failure still ends the download without
// moving on.
TEST_F(ClientTest, LargeGameFilesThroughTheInbox) {
  constexpr std::int64_t kSize = 6 * 1024 * 1024 + 3;
  std::string exact(kSize, '\0');
  for (size_t i = 0; i < exact.size(); ++i) exact[i] = static_cast<char>((i * 31 + i / 4093) & 0xff);
  HttpServer server, mirror;
  auto client = newClient(server.url(), {mirror.url()});
  for (BodyForm form : {BodyForm::Length, BodyForm::Chunked, BodyForm::GzipChunked}) {
    SCOPED_TRACE(static_cast<int>(form));
    server.serve(filePath("big.bin"), ok(exact, form));
    server.serve(filePath("bigger.bin"), ok(exact + "xyz", form));
    MemWriter got;
    ASSERT_TRUE(client->Fetch("big.bin", "", kSize, got));
    EXPECT_EQ(got.data.size(), exact.size());
    EXPECT_TRUE(got.data == exact);
    MemWriter over;
    auto err = client->Fetch("bigger.bin", "", kSize, over);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().text(), "server sent more than the signed 6291459 bytes");
    EXPECT_EQ(over.data.size(), static_cast<size_t>(kSize + 1));
  }
  class FailLate : public Writer {
   public:
    Status write(std::span<const std::uint8_t> piece) override {
      seen += piece.size();
      if (seen > 3 * 1024 * 1024) return fail(Error("write game file: disk full"));
      return {};
    }
    size_t seen = 0;
  } failing;
  auto err = client->Fetch("big.bin", "", kSize, failing);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "write game file: disk full");
  EXPECT_EQ(client->activeIndex(), 0);
  EXPECT_TRUE(mirror.requests().empty());
}

TEST_F(ClientTest, ReleaseEnvelopeLimitIs64MiB) {
  constexpr size_t k64MiB = 64u * 1024 * 1024;
  HttpServer server;
  auto client = newClient(server.url(), {}, std::chrono::seconds(60));
  const std::string exact = envelopeOfSize(k64MiB);
  const std::string over = envelopeOfSize(k64MiB + 1);
  for (BodyForm form : {BodyForm::Length, BodyForm::GzipChunked}) {
    SCOPED_TRACE(static_cast<int>(form));
    server.serve(kReleasePath, ok(exact, form));
    auto rel = client->FetchRelease();
    ASSERT_TRUE(rel) << rel.error().text();
    EXPECT_EQ(rel->Sig.size(), k64MiB - smallEnvelope().size() + 4);
    server.serve(kReleasePath, ok(over, form));
    auto big = client->FetchRelease();
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "release exceeds 64 MiB");
  }
}

TEST_F(ClientTest, LauncherContentLimitIs2MiB) {
  constexpr size_t k2MiB = 2u * 1024 * 1024;
  HttpServer server;
  auto client = newClient(server.url());
  std::string head = R"({"content":"eyJ9","sig":")", tail = R"(","key_id":"k"})";
  auto bodyOf = [&](size_t n) { return head + std::string(n - head.size() - tail.size(), 'A') + tail; };
  server.serve(kContentPath, ok(bodyOf(k2MiB), BodyForm::Chunked));
  auto env = client->FetchContent();
  ASSERT_TRUE(env) << env.error().text();
  EXPECT_EQ(env->Content, "eyJ9");
  server.serve(kContentPath, ok(bodyOf(k2MiB + 1), BodyForm::Chunked));
  auto big = client->FetchContent();
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "launcher content exceeds 2 MiB");
}

// Launcher content past its limit in every transfer form, and a gzip bomb that decodes to
// 64 MiB from a fraction of a MiB on the wire.
TEST_F(ClientTest, EndlessContentIsCutAtItsLimit) {
  constexpr size_t k2MiB = 2u * 1024 * 1024;
  Reply bomb = ok(test::gzipZeros(size_t{64} << 20));
  bomb.Headers = {{"Content-Encoding", "gzip"}};
  struct Case {
    const char* name;
    Reply reply;
  };
  const std::string over(k2MiB + 1, 'A');
  const Case cases[] = {
      {"declared length", ok(over)},
      {"chunked", ok(over, BodyForm::Chunked)},
      {"gzip", ok(over, BodyForm::Gzip)},
      {"gzip bomb", bomb},
  };
  HttpServer server;
  auto client = newClient(server.url());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve(kContentPath, c.reply);
    auto env = client->FetchContent();
    ASSERT_FALSE(env);
    EXPECT_EQ(env.error().text(), "launcher content exceeds 2 MiB");
  }
}

TEST_F(ClientTest, UndecodableEnvelopes) {
  HttpServer server;
  server.serve(kReleasePath, ok("<html>maintenance</html>"));
  server.serve(kContentPath, ok("[1,2]"));
  auto client = newClient(server.url());
  auto rel = client->FetchRelease();
  ASSERT_FALSE(rel);
  EXPECT_TRUE(rel.error().text().starts_with("parse release envelope: ")) << rel.error().text();
  auto content = client->FetchContent();
  ASSERT_FALSE(content);
  EXPECT_TRUE(content.error().text().starts_with("parse launcher content envelope: ")) << content.error().text();
}

TEST_F(ClientTest, GameFileRequestsCarryPathAndHash) {
  const std::string hash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  HttpServer server;
  server.serve("/cdn/files/linux-x86_64/data/maps/z 1.map", ok("map"));
  auto client = newClient(server.url() + "/cdn/?cache=no");
  for (const char* path : {"data/maps/z 1.map", "data\\maps\\z 1.map"}) {
    SCOPED_TRACE(path);
    MemWriter out;
    ASSERT_TRUE(client->Fetch(path, hash, 3, out));
    EXPECT_EQ(out.data, "map");
    MemWriter noHash;
    ASSERT_TRUE(client->Fetch(path, "", 3, noHash));
  }
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  for (size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].Method, "GET");
    if (i % 2 == 0) {
      EXPECT_EQ(seen[i].Target, "/cdn/files/linux-x86_64/data/maps/z%201.map?sha256=" + hash);
      EXPECT_EQ(seen[i].Query, "sha256=" + hash);
    } else {
      EXPECT_EQ(seen[i].Target, "/cdn/files/linux-x86_64/data/maps/z%201.map");
    }
    EXPECT_EQ(seen[i].header("accept-encoding"), "gzip");
  }
}

// A file whose bytes were wrong is asked for once more past every cache on the way; nothing
// else ever carries the header, and the mark is used up by the one request.
TEST_F(ClientTest, ADistrustedFileIsAskedForOnceFromTheOrigin) {
  const std::string a(64, 'a'), b(64, 'b');
  HttpServer primary, mirror;
  primary.serve(filePath("a.bin"), ok("game data"));
  primary.serve(filePath("b.bin"), ok("game data"));
  primary.serve(filePath("long.bin"), ok("game data and more"));
  mirror.serve(filePath("a.bin"), ok("game data"));
  auto client = newClient(primary.url());
  auto fetch = [&](Client& c, const char* path, const std::string& hash) {
    MemWriter out;
    return c.Fetch(path, hash, 9, out);
  };
  struct Step {
    const char* name;
    const char* distrust;  // hash marked before the fetch; null: none
    const char* path;
    const std::string* hash;
    bool fetched;
    const char* cacheControl;  // what the request carried
  };
  const Step steps[] = {
      {"a plain fetch", nullptr, "a.bin", &a, true, ""},
      {"after a's bytes were wrong", "a", "a.bin", &a, true, "no-cache"},
      {"a again: the mark is used up", nullptr, "a.bin", &a, true, ""},
      {"another file is not touched by a's mark", "a", "b.bin", &b, true, ""},
      {"a's mark was still there", nullptr, "a.bin", &a, true, "no-cache"},
      {"a body past the signed size marks the file itself", nullptr, "long.bin", &b, false, ""},
      {"b after its oversized body", nullptr, "b.bin", &b, true, "no-cache"},
  };
  for (const Step& st : steps) {
    SCOPED_TRACE(st.name);
    if (st.distrust != nullptr) client->distrust(std::string(64, st.distrust[0]));
    const std::size_t before = primary.requests().size();
    Status got = fetch(*client, st.path, *st.hash);
    EXPECT_EQ(static_cast<bool>(got), st.fetched) << (got ? "" : got.error().text());
    auto seen = primary.requests();
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back().header("cache-control"), st.cacheControl);
  }
  // A fail-over asks the mirror the same way; a file without a hash is never marked.
  auto failing = newClient(closedURL(), {mirror.url()});
  failing->distrust(a);
  failing->distrust("");
  ASSERT_TRUE(fetch(*failing, "a.bin", a));
  ASSERT_TRUE(fetch(*failing, "a.bin", ""));
  auto seen = mirror.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("cache-control"), "no-cache");
  EXPECT_EQ(seen[1].header("cache-control"), "");

  // A mark that reached no server is kept for the next fetch.
  const int port = closedPort();
  auto later = newClient("http://127.0.0.1:" + std::to_string(port));
  later->distrust(a);
  ASSERT_FALSE(fetch(*later, "a.bin", a));
  HttpServer::Options at;
  at.Port = port;
  HttpServer back(at);
  back.serve(filePath("a.bin"), ok("game data"));
  ASSERT_TRUE(fetch(*later, "a.bin", a));
  ASSERT_TRUE(fetch(*later, "a.bin", a));
  seen = back.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("cache-control"), "no-cache");
  EXPECT_EQ(seen[1].header("cache-control"), "");
}

TEST_F(ClientTest, ConnectionsAreReusedAndErrorPagesDrainedOnlyWhenSmall) {
  HttpServer server;
  server.serve(filePath("a.bin"), ok("aaaa"));
  server.serve(filePath("small-error"), status(503, std::string(1000, 'e')));
  server.serve(filePath("large-error"), status(503, std::string(4 * 1024 * 1024, 'e')));
  auto client = newClient(server.url());
  auto fetch = [&](const char* path) {
    MemWriter out;
    return client->Fetch(path, "", 4, out);
  };
  ASSERT_TRUE(fetch("a.bin"));
  ASSERT_TRUE(fetch("a.bin"));
  EXPECT_EQ(fetch("small-error").error().text(), "HTTP 503");
  ASSERT_TRUE(fetch("a.bin"));
  EXPECT_EQ(fetch("large-error").error().text(), "HTTP 503");
  ASSERT_TRUE(fetch("a.bin"));
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 6u);
  // One connection until the large error page, which is cut off after a few KiB.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(seen[i].RemotePort, seen[0].RemotePort) << i;
  EXPECT_NE(seen[5].RemotePort, seen[0].RemotePort);
}

TEST_F(ClientTest, TimeoutBeforeHeadersFailsOver) {
  HttpServer primary, mirror;
  Reply stalled = ok(smallEnvelope());
  stalled.StallBeforeHeaders = std::chrono::seconds(20);
  primary.serve(kReleasePath, stalled);
  mirror.serve(kReleasePath, ok(smallEnvelope()));
  auto client = newClient(primary.url(), {mirror.url()}, std::chrono::milliseconds(500));
  auto started = std::chrono::steady_clock::now();
  auto rel = client->FetchRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(client->activeIndex(), 1);

  auto single = newClient(primary.url(), {}, std::chrono::milliseconds(300));
  auto err = single->FetchRelease();
  ASSERT_FALSE(err);
  std::string prefix = "fetch release: Get \"" + primary.url() + kReleasePath + "\": ";
  EXPECT_TRUE(err.error().text().starts_with(prefix)) << err.error().text();
}

// A body that stops coming is given up once a window passes with too few bytes, and the
// next base URL is used; a slow body that keeps coming, or a late answer, is not.
TEST_F(ClientTest, StalledBodiesMoveOnToTheNextBase) {
  const std::string body(300, 'g');
  const auto size = static_cast<std::int64_t>(body.size());
  const auto options = [] {
    ClientOptions o;
    o.stallBytes = 100;
    o.stallWindow = std::chrono::milliseconds(500);
    return o;
  };
  const auto stopAfterHeaders = [&] {
    Reply r = ok(body);
    r.StallAfterHeaders = std::chrono::seconds(30);
    return r;
  };
  const auto trickle = [&](std::size_t bytes, int everyMs, BodyForm form = BodyForm::Length) {
    Reply r = ok(body, form);
    r.PieceBytes = bytes;
    r.PieceDelay = std::chrono::milliseconds(everyMs);
    return r;
  };
  const auto heldBack = [&] {
    Reply r = ok(body);
    r.StallBeforeHeaders = std::chrono::milliseconds(700);
    return r;
  };
  const std::string stalled = "transfer from 127.0.0.1 stalled: less than 100 bytes in 500 ms";
  struct Case {
    const char* name;
    Reply primary;
    bool stalls;
    bool release = false;  // also fetch the release through it
  };
  const Case cases[] = {
      {"stops after the headers", stopAfterHeaders(), true, true},
      {"trickles a byte at a time", trickle(1, 100), true, true},
      {"trickles chunks below the threshold", trickle(20, 300, BodyForm::Chunked), true},
      // 50 bytes every 100 ms: 250 bytes a window, slow but never stalled.
      {"slow but steady", trickle(50, 100), false},
      // The wait for the headers is not part of the body's window.
      {"headers held back longer than a window", heldBack(), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer primary, mirror;
    primary.serve(kReleasePath, c.primary);
    primary.serve(filePath("a.bin"), c.primary);
    mirror.serve(kReleasePath, ok(envelopeOfSize(600)));
    mirror.serve(filePath("a.bin"), ok(body));

    auto game = Client::NewClient(primary.url(), {mirror.url()}, kChannel, {}, std::chrono::seconds(20), options());
    ASSERT_TRUE(game) << game.error().text();
    MemWriter out;
    Status fetched = (*game)->Fetch("a.bin", "", size, out);
    if (c.stalls) {
      ASSERT_FALSE(fetched);
      EXPECT_EQ(fetched.error().text(), stalled);
      EXPECT_EQ((*game)->activeIndex(), 1);
      // The installer's next attempt starts at the mirror.
      MemWriter again;
      ASSERT_TRUE((*game)->Fetch("a.bin", "", size, again));
      EXPECT_EQ(again.data, body);
      EXPECT_EQ(mirror.count(filePath("a.bin")), 1u);
    } else {
      ASSERT_TRUE(fetched) << fetched.error().text();
      EXPECT_EQ(out.data, body);
      EXPECT_EQ((*game)->activeIndex(), 0);
      EXPECT_EQ(mirror.count(filePath("a.bin")), 0u);
    }

    // A stalled release is fetched again from the mirror within the same call.
    auto release = Client::NewClient(primary.url(), {mirror.url()}, kChannel, {}, std::chrono::seconds(20), options());
    ASSERT_TRUE(release) << release.error().text();
    if (c.release) {
      auto rel = (*release)->FetchRelease();
      ASSERT_TRUE(rel) << rel.error().text();
      EXPECT_EQ(mirror.count(kReleasePath), 1u);
      EXPECT_EQ((*release)->activeIndex(), 1);
    }
  }
}

// With one base a stall is the error of the fetch, with the fetch's own prefix.
TEST_F(ClientTest, AStalledReleaseWithoutAMirrorNamesTheHost) {
  HttpServer only;
  Reply r = ok(envelopeOfSize(600));
  r.StallAfterHeaders = std::chrono::seconds(30);
  only.serve(kReleasePath, r);
  ClientOptions o;
  o.stallWindow = std::chrono::milliseconds(1000);
  auto client = Client::NewClient(only.url("localhost"), {}, kChannel, {}, std::chrono::seconds(20), o);
  ASSERT_TRUE(client) << client.error().text();
  auto rel = (*client)->FetchRelease();
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "read release: transfer from localhost stalled: less than 1024 bytes in 1 s");
}

// Response headers beyond the limits, as one huge line or as many ordinary ones: the error
// says that the server's headers were too large, for the release and a game file alike, and
// the next base URL is tried as for any failed request. Headers just below both limits pass.
TEST_F(ClientTest, OversizedResponseHeadersAreNamedAsSuch) {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  const auto headers = [](int count, std::size_t each) {
    Headers out;
    for (int i = 0; i < count; ++i) out.emplace_back("X-Filler-" + std::to_string(i), std::string(each, 'h'));
    return out;
  };
  struct Case {
    const char* name;
    Headers headers;
    bool refused;
  };
  const Case cases[] = {
      {"one header of a MiB", headers(1, 1024 * 1024), true},
      {"one header just past 100 KiB", headers(1, 100 * 1024), true},
      {"forty headers of 10 KiB", headers(40, 10 * 1024), true},
      {"one header of 90 KiB", headers(1, 90 * 1024), false},
      {"twenty headers of 10 KiB", headers(20, 10 * 1024), false},
  };
  const std::string why = ": the server's response headers exceed the limit of 100 KB a line and 256 KB in all";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer primary, mirror;
    Reply release = ok(smallEnvelope());
    release.Headers = c.headers;
    primary.serve(kReleasePath, release);
    Reply file = ok("game data");
    file.Headers = c.headers;
    primary.serve(filePath("a.bin"), file);

    auto client = newClient(primary.url());
    auto rel = client->FetchRelease();
    MemWriter out;
    auto got = client->Fetch("a.bin", "", 9, out);
    if (!c.refused) {
      EXPECT_TRUE(rel) << rel.error().text();
      EXPECT_TRUE(got) << got.error().text();
      EXPECT_EQ(out.data, "game data");
      continue;
    }
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().text(), "fetch release: Get \"" + primary.url() + kReleasePath + "\"" + why);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Get \"" + primary.url() + filePath("a.bin") + "\"" + why);
    EXPECT_EQ(out.data, "");

    mirror.serve(kReleasePath, ok(smallEnvelope()));
    auto withMirror = newClient(primary.url(), {mirror.url()});
    auto fromMirror = withMirror->FetchRelease();
    EXPECT_TRUE(fromMirror) << fromMirror.error().text();
    EXPECT_EQ(withMirror->activeIndex(), 1);
  }
}

TEST_F(ClientTest, RedirectsAreFollowedUpToTen) {
  HttpServer primary, target, mirror;
  target.serve(kReleasePath, ok(smallEnvelope()));
  primary.serve(kReleasePath, redirect(target.url() + kReleasePath));
  // A chain of hops on one server: /hop/0 -> /hop/1 -> ... -> the release.
  for (int i = 0; i < 11; ++i) {
    primary.serve("/hop/" + std::to_string(i), redirect(primary.url() + "/hop/" + std::to_string(i + 1), 307));
  }
  primary.serve("/hop/11", ok(smallEnvelope()));
  mirror.serve(kReleasePath, ok(smallEnvelope()));
  mirror.serve(filePath("a.bin"), ok("from the mirror"));

  auto client = newClient(primary.url(), {mirror.url()});
  auto rel = client->FetchRelease();
  ASSERT_TRUE(rel) << rel.error().text();
  EXPECT_EQ(target.count(kReleasePath), 1u);
  EXPECT_EQ(client->activeIndex(), 0);

  // Ten hops are followed; eleven are a transport failure, so the mirror answers.
  primary.serve(filePath("a.bin"), redirect(primary.url() + "/hop/2"));
  MemWriter ten;
  ASSERT_TRUE(client->Fetch("a.bin", "", 100, ten));
  EXPECT_EQ(ten.data, smallEnvelope());
  EXPECT_EQ(client->activeIndex(), 0);
  primary.serve(filePath("a.bin"), redirect(primary.url() + "/hop/1"));
  MemWriter eleven;
  ASSERT_TRUE(client->Fetch("a.bin", "", 100, eleven));
  EXPECT_EQ(eleven.data, "from the mirror");
  EXPECT_EQ(client->activeIndex(), 1);
}

TEST_F(ClientTest, SeveralThreadsShareOneClient) {
  constexpr int kThreads = 8, kFiles = 30;
  HttpServer mirror;
  for (int i = 0; i < kFiles; ++i) {
    std::string name = "f" + std::to_string(i) + ".bin";
    mirror.serve(filePath(name), ok(std::string(1000 + i * 997, static_cast<char>('a' + i % 26)),
                                    i % 2 ? BodyForm::Chunked : BodyForm::Gzip));
  }
  auto client = newClient(closedURL(), {mirror.url()});
  std::atomic<int> good{0};
  std::vector<std::string> failures(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < kFiles; ++k) {
          int i = (k + t * 7) % kFiles;
          MemWriter out;
          auto s = client->Fetch("f" + std::to_string(i) + ".bin", "", 1000 + i * 997, out);
          if (s && out.data == std::string(1000 + i * 997, static_cast<char>('a' + i % 26))) {
            ++good;
          } else if (failures[t].empty()) {
            failures[t] = s ? "wrong body" : s.error().text();
          }
        }
      });
    }
  }
  for (const std::string& f : failures) EXPECT_EQ(f, "");
  EXPECT_EQ(good.load(), kThreads * kFiles);
  EXPECT_EQ(client->activeIndex(), 1);
  EXPECT_EQ(mirror.requests().size(), static_cast<size_t>(kThreads * kFiles));
}

}  // namespace
}  // namespace vy::core
