// The shared limit and pause: the bucket's arithmetic on a clock of the test's own, and the
// limit and pause through the real client against a loopback server.
#include "launcher/core/net/download_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "launcher/core/net/client.h"
#include "tests/support/client_helpers.h"
#include "tests/support/http_server.h"
#include "tests/support/served_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vy::core {
namespace {

using namespace std::chrono_literals;
using Clock = downloadControl::Clock;

// A receiver that takes a piece whenever the bucket lets it, over simulated time: the mean
// must be the limit, whatever the piece size, and no limit must hold nothing back.
TEST(DownloadControl, AGreedyReceiverGetsTheLimitOnAverage) {
  struct Case {
    std::int64_t limit;
    std::int64_t piece;
  };
  const Case cases[] = {{2'000'000, 16 * 1024}, {8'000'000, 128 * 1024}, {50'000'000, 16 * 1024}, {1, 16 * 1024}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit);
    downloadControl control;
    control.setLimit(c.limit);
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    const Clock::time_point end = start + 30s;
    std::int64_t got = 0;
    while (now < end) {
      const Clock::duration wait = control.admit(c.piece, now);
      if (wait == Clock::duration::zero()) {
        got += c.piece;
      } else {
        EXPECT_EQ(control.waitFor(now), wait);
        now += wait;
      }
    }
    const double expected = static_cast<double>(c.limit) * 30.0;
    // One piece of debt and one burst at most beyond the limit's bytes.
    EXPECT_LE(static_cast<double>(got),
              expected + static_cast<double>(c.piece) + 16 * 1024 + 0.05 * static_cast<double>(c.limit));
    EXPECT_GE(static_cast<double>(got), expected - static_cast<double>(c.piece));
    EXPECT_EQ(control.admitted(), got);
  }
  downloadControl none;
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(none.admit(1 << 20), Clock::duration::zero());
  EXPECT_EQ(none.admitted(), 1000LL << 20);
}

TEST(DownloadControl, PausedNothingIsAdmittedAndWaitersGoOnWhenResumedOrStopped) {
  downloadControl control;
  std::atomic<int> woken{0};
  const int id = control.subscribe([&] { ++woken; });
  control.pause();
  EXPECT_TRUE(control.paused());
  EXPECT_GT(control.admit(1), Clock::duration::zero());
  EXPECT_EQ(control.admitted(), 0);
  std::stop_source stop;
  std::atomic<int> result{-1};
  std::jthread stopped([&] { result = control.awaitRunning(stop.get_token()) ? 1 : 0; });
  stop.request_stop();
  stopped.join();
  EXPECT_EQ(result.load(), 0);
  std::jthread waiter([&] { result = control.awaitRunning(std::stop_token{}) ? 1 : 0; });
  control.resume();
  waiter.join();
  EXPECT_EQ(result.load(), 1);
  EXPECT_EQ(control.admit(5), Clock::duration::zero());
  EXPECT_EQ(woken.load(), 2);
  control.unsubscribe(id);
  control.setLimit(10);
  EXPECT_EQ(woken.load(), 2);
}

// A writer that holds what it was given and can take up a rest.
class HeldWriter final : public Writer {
 public:
  Status startAt(std::int64_t at) override {
    std::lock_guard lock(mu);
    starts.push_back(at);
    if (at > static_cast<std::int64_t>(data.size())) return fail(Error("past what is held"));
    data.resize(static_cast<std::size_t>(at));
    return {};
  }
  Status write(std::span<const std::uint8_t> piece) override {
    std::lock_guard lock(mu);
    data.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return data.size();
  }
  std::mutex mu;
  std::string data;
  std::vector<std::int64_t> starts;
};

std::string bodyOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

class ControlledClient : public ::testing::Test {
 protected:
  void SetUp() override {
    ClientOptions opts;
    opts.control = control;
    auto c = Client::NewClient(server.url(), {}, nettest::kChannel, {}, 60s, opts);
    ASSERT_TRUE(c) << c.error().text();
    client = std::move(*c);
  }
  [[nodiscard]] std::vector<std::string> ranges() const {
    std::vector<std::string> out;
    for (const test::SeenRequest& r : server.requests()) out.push_back(r.header("range"));
    return out;
  }
  nettest::NoProxyEnv env;
  test::HttpServer server;
  std::shared_ptr<downloadControl> control = std::make_shared<downloadControl>();
  std::unique_ptr<Client> client;
};

TEST_F(ControlledClient, ALimitHoldsAFileBackAndNoLimitDoesNot) {
  const std::string body = bodyOf(600 * 1024);
  server.serve(std::string("/files/") + nettest::kChannel + "/a.bin", test::ok(body));
  // At 300 KB/s the file cannot come in less than about two seconds, however fast the machine.
  control->setLimit(300 * 1000);
  HeldWriter out;
  const auto began = Clock::now();
  ASSERT_TRUE(client->Fetch("a.bin", "", static_cast<std::int64_t>(body.size()), out));
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  EXPECT_TRUE(out.data == body);
  EXPECT_GE(took, (600.0 * 1024 - 16 * 1024) / (300.0 * 1000) - 0.05);
  EXPECT_EQ(control->admitted(), static_cast<std::int64_t>(body.size()));
}

TEST_F(ControlledClient, APausedDownloadStopsAndResumedAsksForTheRest) {
  const std::string body = bodyOf(4 * 1024 * 1024);
  test::Reply slow = test::ok(body);
  slow.PieceBytes = 64 * 1024;
  slow.PieceDelay = 20ms;
  server.serve(std::string("/files/") + nettest::kChannel + "/a.bin", slow);
  HeldWriter out;
  Status result;
  std::jthread fetching([&] { result = client->Fetch("a.bin", "", static_cast<std::int64_t>(body.size()), out); });
  while (out.size() < 256 * 1024) std::this_thread::sleep_for(5ms);
  control->pause();
  // The request in flight ends; no other starts while paused.
  std::this_thread::sleep_for(300ms);
  const std::size_t held = out.size();
  ASSERT_LT(held, body.size());
  EXPECT_EQ(server.requests().size(), 1u);
  control->resume();
  fetching.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(out.data == body);
  EXPECT_EQ(ranges(), (std::vector<std::string>{"", "bytes=" + std::to_string(held) + "-"}));
}

// A pause as long as a player's hour: the servers close what stays idle (here after a second),
// so nothing of the paused download's connection is left when it resumes. It must take up the
// rest from where it was, on a fresh connection, whatever the transport.
class LongPause : public ::testing::TestWithParam<test::Transport> {};

TEST_P(LongPause, ResumedAfterTheServerClosedTheIdleConnectionItAsksAFreshOneForTheRest) {
  test::TempDir dir;
  test::TestCA ca;
  const test::TlsIdentity identity = ca.issueServer("Brimwal Test Realm");
  test::HttpServer server;  // closes an idle connection after a second
  std::unique_ptr<test::H2Front> front;
  ClientOptions opts;
  opts.control = std::make_shared<downloadControl>();
  std::string url = server.url();
  if (GetParam() == test::Transport::Http2) {
    test::H2Front::Options o;
    o.Tls = &identity;
    o.Upstream = server.port();
    o.KeepaliveTimeout = 1;
    front = std::make_unique<test::H2Front>(dir.path() / "front", o);
    ASSERT_TRUE(front->up()) << front->error();
    url = front->url();
    opts.extraCAFile = ca.writePem(dir.path() / "ca.pem").string();
  }
  nettest::NoProxyEnv env;
  auto client = Client::NewClient(url, {}, nettest::kChannel, {}, 30s, opts);
  ASSERT_TRUE(client) << client.error().text();
  const std::string body = bodyOf(4 * 1024 * 1024);
  test::Reply slow = test::ok(body);
  slow.PieceBytes = 64 * 1024;
  slow.PieceDelay = 20ms;
  server.serve(std::string("/files/") + nettest::kChannel + "/a.bin", slow);
  // A run asks for its release before any file, so the client knows what the server speaks.
  server.serve(std::string("/files/") + nettest::kChannel + "/first.bin", test::ok("first"));
  HeldWriter first;
  ASSERT_TRUE((*client)->Fetch("first.bin", "", 5, first));
  HeldWriter out;
  Status result;
  std::jthread fetching([&] { result = (*client)->Fetch("a.bin", "", static_cast<std::int64_t>(body.size()), out); });
  while (out.size() < 256 * 1024) std::this_thread::sleep_for(5ms);
  opts.control->pause();
  // Three idle timeouts, and no byte meanwhile.
  std::this_thread::sleep_for(1s);
  const std::size_t held = out.size();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(out.size(), held);
  ASSERT_LT(held, body.size());
  opts.control->resume();
  fetching.join();
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(out.data == body);
  std::vector<std::string> ranges;
  std::vector<int> ports;
  for (const test::SeenRequest& r : server.requests()) {
    if (!r.Path.ends_with("/a.bin")) continue;
    ranges.push_back(r.header("range"));
    ports.push_back(r.RemotePort);
  }
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(held) + "-"}));
  if (front) {
    std::vector<test::H2Front::Logged> log;
    for (const test::H2Front::Logged& l : front->log()) {
      if (l.Uri.find("/a.bin") != std::string::npos) log.push_back(l);
    }
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].Connection, log[1].Connection);
    EXPECT_EQ(log[1].Protocol, "HTTP/2.0");
  } else {
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(ports[0], ports[1]);
  }
}

INSTANTIATE_TEST_SUITE_P(Transports, LongPause, ::testing::Values(test::Transport::Http11, test::Transport::Http2),
                         test::transportName);

}  // namespace
}  // namespace vy::core

namespace vy::core {
namespace {

// A limit below what the stall rule allows: the transfer is given up as stalled and the next
// request starts at the mirror, rather than trickling on for ever.
TEST(DownloadControlStall, ALimitOfOneByteASecondStillFailsOverAsAStall) {
  nettest::NoProxyEnv env;
  test::HttpServer primary, mirror;
  const std::string body = bodyOf(256 * 1024);
  for (test::HttpServer* s : {&primary, &mirror})
    s->serve(std::string("/files/") + nettest::kChannel + "/a.bin", test::ok(body));
  ClientOptions opts;
  opts.control = std::make_shared<downloadControl>();
  opts.control->setLimit(1);
  opts.stallWindow = 500ms;
  auto client = Client::NewClient(primary.url(), {mirror.url()}, nettest::kChannel, {}, 60s, opts);
  ASSERT_TRUE(client) << client.error().text();
  HeldWriter out;
  Status s = (*client)->Fetch("a.bin", "", static_cast<std::int64_t>(body.size()), out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "transfer from 127.0.0.1 stalled: less than 1024 bytes in 500 ms");
  EXPECT_EQ((*client)->activeIndex(), 1);
  EXPECT_LT(out.size(), body.size());
}

}  // namespace
}  // namespace vy::core

namespace vy::core {
namespace {

// One limit over several downloads at once, HTTP/1.1 connections and HTTP/2 streams alike: four
// files at once come no faster than the limit allows for all of them together.
class SharedLimit : public ::testing::TestWithParam<test::Transport> {};

TEST_P(SharedLimit, FourDownloadsAtOnceShareOneLimit) {
  ClientOptions opts;
  opts.control = std::make_shared<downloadControl>();
  test::ServedClient served(GetParam(), 0, nettest::kChannel, 30s, opts);
  ASSERT_TRUE(served.client);
  const std::string body = bodyOf(300 * 1024);
  for (int i = 0; i < 4; ++i) {
    served.server.serve(std::string("/files/") + nettest::kChannel + "/f" + std::to_string(i), test::ok(body));
  }
  opts.control->setLimit(600 * 1000);
  const auto began = Clock::now();
  std::vector<std::jthread> fetches;
  std::vector<HeldWriter> outs(4);
  std::vector<Status> results(4);
  for (int i = 0; i < 4; ++i) {
    fetches.emplace_back([&, i] {
      results[i] = served.client->Fetch("f" + std::to_string(i), "", static_cast<std::int64_t>(body.size()), outs[i]);
    });
  }
  fetches.clear();
  const double took = std::chrono::duration<double>(Clock::now() - began).count();
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().text();
    EXPECT_TRUE(outs[i].data == body) << i;
  }
  // 1.2 MB at 600 KB/s: about two seconds, whatever the transport, however fast the machine.
  EXPECT_GE(took, (4 * 300.0 * 1024 - 16 * 1024) / (600.0 * 1000) - 0.05);
  EXPECT_EQ(opts.control->admitted(), 4 * static_cast<std::int64_t>(body.size()));
}

INSTANTIATE_TEST_SUITE_P(Transports, SharedLimit, ::testing::Values(test::Transport::Http11, test::Transport::Http2),
                         test::transportName);

}  // namespace
}  // namespace vy::core

namespace vy::core {
namespace {

// Which requests keep to the shared HTTP/2 connection: all but large bodies under a limit.
TEST(OwnConnections, OnlyLargeBodiesUnderALimitLeaveTheSharedConnection) {
  struct Case {
    const char* name;
    std::int64_t limit;
    std::size_t size;
    std::string protocol;
  };
  const Case cases[] = {
      {"no limit, large", 0, 2 * 1024 * 1024, "HTTP/2.0"},
      {"a limit, small", 50 << 20, 512 * 1024, "HTTP/2.0"},
      {"a limit, large", 50 << 20, 2 * 1024 * 1024, "HTTP/1.1"},
  };
  ClientOptions opts;
  opts.control = std::make_shared<downloadControl>();
  test::ServedClient served(test::Transport::Http2, 0, nettest::kChannel, 60s, opts);
  ASSERT_TRUE(served.client);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = bodyOf(c.size);
    const std::string name = std::string("f") + std::to_string(&c - cases);
    served.server.serve(std::string("/files/") + nettest::kChannel + "/" + name, test::ok(body));
    opts.control->setLimit(c.limit);
    HeldWriter out;
    ASSERT_TRUE(served.client->Fetch(name, "", static_cast<std::int64_t>(body.size()), out));
    EXPECT_TRUE(out.data == body);
    std::string protocol;
    for (const test::H2Front::Logged& l : served.front->log()) {
      if (l.Uri.find("/" + name) != std::string::npos) protocol = l.Protocol;
    }
    EXPECT_EQ(protocol, c.protocol);
  }
}

}  // namespace
}  // namespace vy::core
