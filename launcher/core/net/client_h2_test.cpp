// The asset client over HTTP/2: many requests at once on one TLS connection to nginx, which
// passes the faults of an in-process server through; every guarantee of the client holds for
// each stream on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/net/client.h"
#include "launcher/core/net/lane_choice.h"
#include "tests/support/client_helpers.h"
#include "tests/support/eventually.h"
#include "tests/support/h2_front.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vy::core {
namespace {

using namespace nettest;
using test::H2Front;
using test::HttpServer;
using test::ok;
using test::Reply;

const std::string kHash = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
std::string filePath(std::string_view rel) { return std::string("/files/") + kChannel + "/" + std::string(rel); }

std::string bodyOf(std::size_t n, int seed) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>((i * 31 + i / 997 + static_cast<std::size_t>(seed)) & 0xff);
  return s;
}

struct Fetched {
  std::string path;
  std::int64_t size = 0;
  std::string want;  // the body served
  Status status;
  std::string data;
  std::chrono::steady_clock::time_point end;
};

// Fetches every file at once, a thread each.
void fetchAll(Client& client, std::vector<Fetched>& files) {
  std::vector<std::jthread> threads;
  for (Fetched& f : files) {
    threads.emplace_back([&client, &f] {
      MemWriter out;
      f.status = client.Fetch(f.path, kHash, f.size, out);
      f.data = std::move(out.data);
      f.end = std::chrono::steady_clock::now();
    });
  }
}

class H2ClientTest : public ::testing::Test {
 protected:
  H2ClientTest()
      : realm_(ca_.issueServer("Brimwal Test Realm")),
        impostor_(ca_.issueServer("Brimwal Impostor")),
        caFile_(ca_.writePem(dir_ / "ca.pem").string()) {}

  // A front for upstream_ with this identity and these settings.
  std::unique_ptr<H2Front> front(H2Front::Options o, const test::TlsIdentity* tls = nullptr) {
    o.Tls = tls != nullptr ? tls : &realm_;
    o.Upstream = upstream_.port();
    auto f = std::make_unique<H2Front>(dir_ / ("front" + std::to_string(fronts_++)), o);
    EXPECT_TRUE(f->up()) << f->error();
    return f;
  }
  std::unique_ptr<Client> newClient(const std::string& asset, std::vector<std::string> mirrors = {},
                                    std::vector<Digest> pins = {}, ClientOptions opts = {}) {
    opts.extraCAFile = caFile_;
    auto c = Client::NewClient(asset, mirrors, kChannel, pins, std::chrono::seconds(20), opts);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // Files f<i>.bin of varied sizes, served by the upstream.
  std::vector<Fetched> offer(int n, const std::string& folder, std::size_t largest = 40 * 1024) {
    std::vector<Fetched> files;
    for (int i = 0; i < n; ++i) {
      const std::string path = folder + "/f" + std::to_string(i) + ".bin";
      const std::string body = bodyOf(1 + (static_cast<std::size_t>(i) * 7919) % largest, i);
      upstream_.serve(filePath(path), ok(body));
      files.push_back({path, static_cast<std::int64_t>(body.size()), body, {}, {}, {}});
    }
    return files;
  }
  void expectServed(const std::vector<Fetched>& files) {
    for (const Fetched& f : files) {
      SCOPED_TRACE(f.path);
      ASSERT_TRUE(f.status) << f.status.error().text();
      EXPECT_EQ(f.data.size(), static_cast<std::size_t>(f.size));
      EXPECT_TRUE(f.data == f.want);
    }
  }

  NoProxyEnv env_;
  test::TempDir dir_;
  test::TestCA ca_;
  test::TlsIdentity realm_, impostor_;
  std::string caFile_;
  HttpServer upstream_{HttpServer::Options{0, nullptr, 100}};
  int fronts_ = 0;
};

// Sixty-four requests at once go out as streams of one connection, all at the server together:
// each with its exact URL and no header beyond libcurl's defaults, each answered in full.
TEST_F(H2ClientTest, ManyRequestsShareOneConnection) {
  auto f = front({});
  std::vector<Fetched> files = offer(64, "many");
  for (const Fetched& file : files) {
    Reply held = ok(file.want);
    held.StallBeforeHeaders = std::chrono::seconds(4);
    upstream_.serve(filePath(file.path), held);
  }
  auto client = newClient(f->url());
  EXPECT_FALSE(client->multiplexed());  // nothing known before the first answer
  {
    std::jthread all([&] { fetchAll(*client, files); });
    EXPECT_TRUE(
        test::eventually([&] { return upstream_.requests().size() == files.size(); }, std::chrono::milliseconds(3500)));
  }
  expectServed(files);
  EXPECT_TRUE(client->multiplexed());

  ASSERT_TRUE(test::eventually([&] { return f->log().size() == files.size(); }));
  std::set<std::string> uris, want;
  for (const auto& l : f->log()) {
    EXPECT_EQ(l.Protocol, "HTTP/2.0");
    uris.insert(l.Uri);
  }
  for (const Fetched& got : files) want.insert(filePath(got.path) + "?sha256=" + kHash);
  EXPECT_EQ(uris, want);
  EXPECT_EQ(f->connections(), 1u);
  EXPECT_EQ(client->connectionsOpened(), 1);
  // What reaches the upstream is the client's headers and the two that nginx sets itself.
  for (const auto& seen : upstream_.requests()) {
    std::set<std::string> names;
    for (const auto& [name, value] : seen.Headers) {
      // The test server's own notes of the connection.
      if (!name.starts_with("local_") && !name.starts_with("remote_")) names.insert(name);
    }
    EXPECT_EQ(names, (std::set<std::string>{"accept", "accept-encoding", "connection", "host"})) << seen.Target;
    EXPECT_EQ(seen.header("accept-encoding"), "gzip");
  }
}

// A stream that stalls, overflows its limit or breaks off fails alone, with the error it has
// over HTTP/1.1, while sixteen others on the same connection flow on and finish; only a broken
// read moves the next request to the mirror. The connection survives every such stream.
TEST_F(H2ClientTest, AFaultyStreamFailsAloneWhileTheOthersFlow) {
  const std::string body = bodyOf(6000, 7);
  const auto size = static_cast<std::int64_t>(body.size());
  Reply stalls = ok(body);
  stalls.StallAfterHeaders = std::chrono::seconds(30);
  Reply longer = ok(body + "x");
  Reply bomb;
  bomb.Body = test::gzipZeros(64 * 1024 * 1024);
  bomb.Headers = {{"Content-Encoding", "gzip"}};
  // Paced, so that its headers are through before it breaks off.
  Reply cut = ok(body);
  cut.CutAfter = 3000;
  cut.PieceBytes = 1000;
  cut.PieceDelay = std::chrono::milliseconds(100);
  struct Case {
    const char* name;
    Reply reply;
    std::string error;  // a text that ends with "*": the start of the error
    bool movesOn;
  };
  const Case cases[] = {
      {"stalls after its headers", stalls, "transfer from 127.0.0.1 stalled: less than 1024 bytes in 1 s", true},
      {"sends a byte more than signed", longer, "server sent more than the signed 6000 bytes", false},
      {"decodes past its limit", bomb, "server sent more than the signed 6000 bytes", false},
      // nginx resets the stream when its upstream breaks off.
      {"breaks off", cut, "HTTP/2 stream *", true},
  };
  auto f = front({});
  auto mirror = front({});
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "fault" + std::to_string(round++);
    upstream_.serve(filePath(folder + "/odd.bin"), c.reply);
    // The others trickle for about three seconds, far past the stall window, at 2 KiB a second.
    std::vector<Fetched> others;
    for (int i = 0; i < 16; ++i) {
      const std::string path = folder + "/f" + std::to_string(i) + ".bin";
      Reply r = ok(bodyOf(6144, i));
      r.PieceBytes = 1024;
      r.PieceDelay = std::chrono::milliseconds(500);
      upstream_.serve(filePath(path), r);
      others.push_back({path, 6144, bodyOf(6144, i), {}, {}, {}});
    }
    ClientOptions o;
    o.stallWindow = std::chrono::seconds(1);
    auto client = newClient(f->url(), {mirror->url()}, {}, o);
    Fetched odd{folder + "/odd.bin", size, body, {}, {}, {}};
    {
      std::jthread oddThread([&] {
        MemWriter out;
        odd.status = client->Fetch(odd.path, "", odd.size, out);
        odd.end = std::chrono::steady_clock::now();
      });
      fetchAll(*client, others);
    }
    expectServed(others);
    ASSERT_FALSE(odd.status);
    if (c.error.ends_with("*")) {
      EXPECT_TRUE(odd.status.error().text().starts_with(c.error.substr(0, c.error.size() - 1)))
          << odd.status.error().text();
    } else {
      EXPECT_EQ(odd.status.error().text(), c.error);
    }
    EXPECT_EQ(client->activeIndex(), c.movesOn ? 1 : 0);
    if (c.name == std::string("stalls after its headers")) {
      // Cut off while the others were still coming.
      for (const Fetched& other : others) EXPECT_LT(odd.end, other.end) << other.path;
    }
    EXPECT_EQ(client->connectionsOpened(), 1);
  }
  EXPECT_EQ(mirror->log().size(), 0u);
}

// Over HTTP/2 libcurl holds a response's header block to 128 KiB itself, below the client's
// own 256 KiB, and refuses it with its own text: such a response is refused, its writer gets
// nothing and the mirror is tried, while the streams beside it are served. nginx adds the
// headers itself, each below its limit of 4 KiB a directive.
TEST_F(H2ClientTest, OversizedResponseHeadersAreRefused) {
  const auto padded = [](const std::string& path, int count) {
    std::string block = "    location = " + path + " {\n";
    for (int i = 0; i < count; ++i)
      block += "      add_header X-Pad-" + std::to_string(i) + " " + std::string(4000, 'h') + ";\n";
    return block + "      return 200 \"game data\";\n    }\n";
  };
  H2Front::Options o;
  const std::string releasePath = std::string("/v1/") + kChannel + "/release";
  o.Locations = padded(filePath("over.bin"), 70) + padded(filePath("mid.bin"), 40) + padded(filePath("under.bin"), 20) +
                padded(releasePath, 70);
  auto f = front(o);
  auto mirror = front({});
  upstream_.serve(filePath("over.bin"), ok("game data"));
  struct Case {
    const char* name;
    const char* path;
    bool refused;
    bool viaHttp1;  // asked again over HTTP/1.1
  };
  // libcurl's HTTP/2 side refuses the 160 KiB by itself (before version 8), which takes the
  // connection down; the request is asked again over HTTP/1.1, where the client's own limit holds.
  const Case cases[] = {{"280 KiB of headers", "over.bin", true, true},
                        {"160 KiB of headers", "mid.bin", false, true},
                        {"80 KiB of headers", "under.bin", false, false}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(f->url());
    std::vector<Fetched> files = offer(16, "padded" + std::to_string(round++));
    // The others wait for their answers on the same connection while the padded one fails.
    // (Refused headers take that connection down in libcurl: a stream that is receiving its body
    // then breaks off, and is the installer's to try again; one that waits is sent again.)
    for (auto& beside : files) {
      Reply r = ok(beside.want);
      r.StallBeforeHeaders = std::chrono::seconds(2);
      upstream_.serve(filePath(beside.path), r);
    }
    const auto allWaiting = [&] {
      return std::all_of(files.begin(), files.end(),
                         [&](const Fetched& b) { return upstream_.count(filePath(b.path)) > 0; });
    };
    MemWriter out;
    Status got;
    {
      std::jthread t([&] {
        EXPECT_TRUE(test::eventually(allWaiting, std::chrono::seconds(10)));
        got = client->Fetch(c.path, "", 9, out);
      });
      fetchAll(*client, files);
    }
    expectServed(files);
    const auto askedOver = [&](std::string_view protocol) {
      const auto logged = f->log();
      return std::count_if(logged.begin(), logged.end(), [&](const H2Front::Logged& l) {
        return l.Uri == filePath(c.path) && l.Protocol == protocol;
      });
    };
    EXPECT_TRUE(test::eventually([&] { return askedOver("HTTP/2.0") >= 1 && askedOver("HTTP/1.1") == c.viaHttp1; }))
        << askedOver("HTTP/2.0") << " over HTTP/2, " << askedOver("HTTP/1.1") << " over HTTP/1.1";
    if (!c.refused) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(out.data, "game data");
      continue;
    }
    // The same text as over HTTP/1.1, and an answer of the server rather than a network failure.
    const std::string why = ": the server's response headers exceed the limit of 100 KB a line and 256 KB in all";
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "Get \"" + f->url() + filePath(c.path) + "\"" + why);
    EXPECT_EQ(out.data, "");
    auto rel = client->FetchRelease();
    ASSERT_FALSE(rel);
    EXPECT_EQ(rel.error().text(), "fetch release: Get \"" + f->url() + releasePath + "\"" + why);
    EXPECT_FALSE(is(rel.error(), ErrUnreachable));
    auto withMirror = newClient(f->url(), {mirror->url()});
    MemWriter fromMirror;
    ASSERT_TRUE(withMirror->Fetch(c.path, "", 9, fromMirror));
    EXPECT_EQ(fromMirror.data, "game data");
    EXPECT_EQ(withMirror->activeIndex(), 1);
  }
}

// Every new connection checks the pin: the first, one opened by a redirect to another server
// while the pinned connection carries other streams, and one to a mirror.
TEST_F(H2ClientTest, PinsAreCheckedOnEveryConnection) {
  auto pinned = front({});
  auto unpinned = front({}, &impostor_);
  H2Front::Options o;
  o.Locations = "    location = " + filePath("moved.bin") + " {\n      return 302 " + unpinned->url("localhost") +
                filePath("moved.bin") + ";\n    }\n";
  auto redirecting = front(o);
  std::vector<Fetched> files = offer(16, "pins");
  upstream_.serve(filePath("moved.bin"), ok("moved"));

  auto client = newClient(redirecting->url(), {}, {realm_.spkiSha256});
  Status moved;
  {
    std::jthread t([&] {
      MemWriter out;
      moved = client->Fetch("moved.bin", "", 5, out);
    });
    fetchAll(*client, files);
  }
  expectServed(files);
  ASSERT_FALSE(moved);
  const std::string refused =
      "server certificate public key is not pinned (subject \"CN=localhost,O=Brimwal Impostor\")";
  EXPECT_EQ(moved.error().text(), "Get \"" + unpinned->url("localhost") + filePath("moved.bin") + "\": " + refused);
  EXPECT_TRUE(unpinned->log().empty());

  // An unpinned primary fails over to the pinned mirror, which then serves every stream.
  auto withMirror = newClient(unpinned->url(), {pinned->url()}, {realm_.spkiSha256});
  std::vector<Fetched> again = offer(16, "pins");
  fetchAll(*withMirror, again);
  expectServed(again);
  EXPECT_EQ(withMirror->activeIndex(), 1);
  EXPECT_TRUE(withMirror->multiplexed());
  EXPECT_TRUE(unpinned->log().empty());
}

// A server that offers no HTTP/2 gets HTTP/1.1 over several connections, one request each:
// nginx without http2, and a server that knows no ALPN at all.
TEST_F(H2ClientTest, ServersWithoutHttp2GetSeveralHttp11Connections) {
  H2Front::Options noH2;
  noH2.Http2 = false;
  auto f = front(noH2);
  HttpServer direct(HttpServer::Options{0, &realm_, 16});
  struct Case {
    const char* name;
    std::string url;
    HttpServer* server;  // where the requests are seen
  };
  const Case cases[] = {{"nginx without http2", f->url(), &upstream_}, {"no ALPN", direct.url(), &direct}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "h1-" + std::to_string(round++);
    std::vector<Fetched> files;
    for (int i = 0; i < 8; ++i) {
      const std::string path = folder + "/f" + std::to_string(i) + ".bin";
      Reply r = ok(bodyOf(1000, i));
      r.StallBeforeHeaders = std::chrono::seconds(4);
      c.server->serve(filePath(path), r);
      files.push_back({path, 1000, bodyOf(1000, i), {}, {}, {}});
    }
    auto client = newClient(c.url);
    {
      std::jthread all([&] { fetchAll(*client, files); });
      // All eight are at the server at once, before the first answer (one after another, the
      // second would come only with the first answer).
      const auto seen = [&] {
        std::size_t n = 0;
        for (const Fetched& got : files) n += c.server->count(filePath(got.path));
        return n;
      };
      EXPECT_TRUE(test::eventually([&] { return seen() == files.size(); }, std::chrono::milliseconds(3500)));
    }
    expectServed(files);
    EXPECT_FALSE(client->multiplexed());
    EXPECT_EQ(client->connectionsOpened(), 8);
  }
  for (const auto& l : f->log()) EXPECT_EQ(l.Protocol, "HTTP/1.1");
}

// nginx ends a connection after ten requests with GOAWAY; the requests that were not taken
// go on a new connection, and every file arrives.
TEST_F(H2ClientTest, GoawayMovesTheRestToANewConnection) {
  H2Front::Options o;
  o.KeepaliveRequests = 10;
  auto f = front(o);
  std::vector<Fetched> files = offer(100, "goaway");
  auto client = newClient(f->url());
  // Thirty-two at a time, as slots that take the next file when one is done.
  std::atomic<std::size_t> next{0};
  {
    std::vector<std::jthread> slots;
    for (int s = 0; s < 32; ++s) {
      slots.emplace_back([&] {
        for (std::size_t i = next++; i < files.size(); i = next++) {
          MemWriter out;
          files[i].status = client->Fetch(files[i].path, kHash, files[i].size, out);
          files[i].data = std::move(out.data);
        }
      });
    }
  }
  expectServed(files);
  ASSERT_TRUE(test::eventually([&] { return f->log().size() >= files.size(); }));
  EXPECT_GE(f->connections(), 10u);
  EXPECT_EQ(client->connectionsOpened(), static_cast<std::int64_t>(f->connections()));
  for (const auto& l : f->log()) EXPECT_EQ(l.Protocol, "HTTP/2.0");
}

// A writer far slower than the link pauses its own stream only: small files on the same
// connection finish long before it, and the large body arrives whole and in order.
TEST_F(H2ClientTest, ASlowWriterPausesOnlyItsStream) {
  class SlowWriter : public Writer {
   public:
    Status write(std::span<const std::uint8_t> piece) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      data.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      got += piece.size();
      return {};
    }
    std::string data;
    std::atomic<std::size_t> got{0};
  };
  auto f = front({});
  const std::string big = bodyOf(12 * 1024 * 1024 + 5, 3);
  upstream_.serve(filePath("big.bin"), ok(big));
  std::vector<Fetched> files = offer(32, "beside");
  auto client = newClient(f->url());
  SlowWriter slow;
  Status bigStatus;
  std::chrono::steady_clock::time_point bigEnd;
  {
    std::jthread t([&] {
      bigStatus = client->Fetch("big.bin", "", static_cast<std::int64_t>(big.size()), slow);
      bigEnd = std::chrono::steady_clock::now();
    });
    // The large transfer is under way, its writer behind, before the others start.
    ASSERT_TRUE(test::eventually([&] { return slow.got.load() > 0; }));
    fetchAll(*client, files);
  }
  ASSERT_TRUE(bigStatus) << bigStatus.error().text();
  EXPECT_TRUE(slow.data == big);
  expectServed(files);
  for (const Fetched& other : files) EXPECT_LT(other.end, bigEnd) << other.path;
  EXPECT_EQ(client->connectionsOpened(), 1);
}

// Large files at once each get a connection of their own, up to the bound, so that no one TCP
// window over the link sets their pace; small files beside them stay on the first connection.
TEST_F(H2ClientTest, LargeFilesAtOnceTakeAConnectionEach) {
  auto f = front({});
  std::vector<Fetched> first = offer(1, "first");
  std::vector<Fetched> small = offer(8, "small");
  const std::size_t large = kMaxLanes + 1;
  std::vector<Fetched> big;
  for (std::size_t i = 0; i < large; ++i) {
    const std::string path = "big/b" + std::to_string(i) + ".pak";
    Reply r;
    r.FillTo = static_cast<std::size_t>(kLargeBody) + i;
    // Held, so that all are in flight together.
    r.StallBeforeHeaders = std::chrono::milliseconds(700);
    upstream_.serve(filePath(path), r);
    big.push_back({path, static_cast<std::int64_t>(r.FillTo), std::string(r.FillTo, 'A'), {}, {}, {}});
  }
  auto client = newClient(f->url());
  fetchAll(*client, first);
  expectServed(first);
  {
    std::jthread smallOnes([&] { fetchAll(*client, small); });
    fetchAll(*client, big);
  }
  expectServed(small);
  expectServed(big);
  ASSERT_TRUE(test::eventually([&] { return f->log().size() == 1 + small.size() + big.size(); }));
  std::map<std::string, long> connOf;
  for (const auto& l : f->log()) {
    EXPECT_EQ(l.Protocol, "HTTP/2.0");
    connOf[l.Uri.substr(0, l.Uri.find('?'))] = l.Connection;
  }
  std::set<long> bigConns;
  for (const Fetched& b : big) bigConns.insert(connOf[filePath(b.path)]);
  // One over the bound: two of them share a connection.
  EXPECT_EQ(bigConns.size(), kMaxLanes);
  for (const Fetched& s : small) EXPECT_EQ(connOf[filePath(s.path)], connOf[filePath(first[0].path)]) << s.path;
  EXPECT_EQ(f->connections(), kMaxLanes);
  EXPECT_EQ(client->connectionsOpened(), static_cast<std::int64_t>(kMaxLanes));
}

// A server that allows few streams on a connection still gets every request answered, large
// and small, and all of them over HTTP/2.
TEST_F(H2ClientTest, AServerWithFewStreamsServesEveryRequest) {
  H2Front::Options o;
  o.MaxStreams = 3;
  auto f = front(o);
  std::vector<Fetched> first = offer(1, "first");
  std::vector<Fetched> files = offer(80, "few");
  for (int i = 0; i < 2; ++i) {
    const std::string path = "big/b" + std::to_string(i) + ".pak";
    Reply r;
    r.FillTo = static_cast<std::size_t>(kLargeBody);
    upstream_.serve(filePath(path), r);
    files.push_back({path, kLargeBody, std::string(r.FillTo, 'A'), {}, {}, {}});
  }
  auto client = newClient(f->url());
  fetchAll(*client, first);
  fetchAll(*client, files);
  expectServed(first);
  expectServed(files);
  ASSERT_TRUE(test::eventually([&] { return f->log().size() == 1 + files.size(); }));
  for (const auto& l : f->log()) EXPECT_EQ(l.Protocol, "HTTP/2.0");
}

// The player's limit holds over every connection at once: two large files, each on a connection
// of its own, come no faster together than the limit allows.
TEST_F(H2ClientTest, TheLimitHoldsOverEveryConnection) {
  auto f = front({});
  std::vector<Fetched> first = offer(1, "first");
  std::vector<Fetched> big;
  for (int i = 0; i < 2; ++i) {
    const std::string path = "big/l" + std::to_string(i) + ".pak";
    Reply r;
    r.FillTo = static_cast<std::size_t>(kLargeBody);
    upstream_.serve(filePath(path), r);
    big.push_back({path, kLargeBody, std::string(r.FillTo, 'A'), {}, {}, {}});
  }
  ClientOptions opts;
  opts.control = std::make_shared<downloadControl>();
  auto client = newClient(f->url(), {}, {}, opts);
  fetchAll(*client, first);
  expectServed(first);
  const std::int64_t limit = 24 * 1000 * 1000;
  opts.control->setLimit(limit);
  const auto began = std::chrono::steady_clock::now();
  fetchAll(*client, big);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  expectServed(big);
  EXPECT_EQ(f->connections(), 2u);
  // 32 MiB at 24 MB/s: about 1.4 s, however fast the machine; the bucket's burst is 50 ms.
  EXPECT_GE(took, 2.0 * static_cast<double>(kLargeBody) / static_cast<double>(limit) - 0.1);
  EXPECT_EQ(opts.control->admitted(), 2 * kLargeBody + first[0].size);
}

}  // namespace
}  // namespace vy::core
