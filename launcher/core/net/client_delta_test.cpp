// The asset client's delta objects (pieces and piece indexes) against real loopback servers:
// their URLs, fail-over, statuses, limits counted after decoding, the stall watch and a stop.
#include <gtest/gtest.h>

#include <chrono>
#include <stop_token>
#include <thread>

#include "launcher/core/net/client.h"
#include "tests/support/client_helpers.h"
#include "tests/support/http_server.h"

namespace vy::core {
namespace {

using namespace nettest;
using test::BodyForm;
using test::closedPort;
using test::HttpServer;
using test::ok;
using test::Reply;
using test::status;

const std::string kSha = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::unique_ptr<Client> newClient(const std::string& asset, std::vector<std::string> mirrors = {},
                                  ClientOptions opts = {}) {
  auto c = Client::NewClient(asset, mirrors, kChannel, {}, std::chrono::seconds(10), std::move(opts));
  EXPECT_TRUE(c) << c.error().text();
  return c ? std::move(*c) : nullptr;
}

class ClientDeltaTest : public ::testing::Test {
 protected:
  NoProxyEnv env_;
};

// Shared by every channel, below the base's own path, and without the base's query.
TEST_F(ClientDeltaTest, ObjectsLiveBelowTheBaseWithoutChannelOrQuery) {
  HttpServer server;
  server.serve("/realm/chunks/" + kSha, ok("piece bytes"));
  server.serve("/realm/indexes/" + kSha, ok("index bytes"));
  auto client = newClient(server.url() + "/realm?token=1");
  auto piece = client->FetchPiece(kSha, 100);
  ASSERT_TRUE(piece) << piece.error().text();
  EXPECT_EQ(asText(*piece), "piece bytes");
  auto index = client->FetchChunkIndex(kSha, 11);
  ASSERT_TRUE(index) << index.error().text();
  EXPECT_EQ(asText(*index), "index bytes");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(server.requests()[0].Target, "/realm/chunks/" + kSha);
  EXPECT_EQ(server.requests()[1].Target, "/realm/indexes/" + kSha);
}

TEST_F(ClientDeltaTest, StatusesAndLimits) {
  HttpServer server;
  const std::string body(5000, 'p');
  auto client = newClient(server.url());
  Reply bomb = ok(test::gzipZeros(std::size_t{64} << 20));
  bomb.Headers = {{"Content-Encoding", "gzip"}};
  struct Case {
    const char* name;
    Reply reply;
    std::int64_t limit;
    std::string error;  // empty: the body comes
  };
  const Case cases[] = {
      {"exact", ok(body), 5000, ""},
      {"shorter is the caller's to judge", ok(body.substr(0, 10)), 5000, ""},
      {"gzip counts decoded bytes", ok(body, BodyForm::Gzip), 5000, ""},
      {"one byte over", ok(body + "!"), 5000, "piece 0123456789ab exceeds 5000 bytes"},
      {"gzip over after decoding", bomb, 5000, "piece 0123456789ab exceeds 5000 bytes"},
      {"not found", status(404), 5000, "fetch piece 0123456789ab: HTTP 404"},
      {"server error", status(500, "boom"), 5000, "fetch piece 0123456789ab: HTTP 500"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.serve("/chunks/" + kSha, c.reply);
    auto got = client->FetchPiece(kSha, c.limit);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_LE(static_cast<std::int64_t>(got->size()), c.limit);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.error);
    }
  }
  server.serve("/indexes/" + kSha, status(404));
  auto index = client->FetchChunkIndex(kSha, 100);
  ASSERT_FALSE(index);
  EXPECT_EQ(index.error().text(), "fetch piece index 0123456789ab: HTTP 404");
}

TEST_F(ClientDeltaTest, FailsOverAndMovesOnFromAStalledBody) {
  HttpServer primary, mirror;
  Reply stalls = ok(std::string(300, 's'));
  stalls.StallAfterHeaders = std::chrono::seconds(30);
  primary.serve("/chunks/" + kSha, stalls);
  mirror.serve("/chunks/" + kSha, ok("from the mirror"));
  ClientOptions o;
  o.stallBytes = 100;
  o.stallWindow = std::chrono::milliseconds(500);
  auto client = newClient(primary.url(), {mirror.url()}, o);
  // The stalled body fails this request and moves the next one on, as for game files.
  auto first = client->FetchPiece(kSha, 1000);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "read piece 0123456789ab: transfer from 127.0.0.1 stalled: less than 100 bytes in 500 ms");
  EXPECT_EQ(client->activeIndex(), 1);
  auto second = client->FetchPiece(kSha, 1000);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(asText(*second), "from the mirror");

  // An unreachable first base is passed over within the same request.
  auto down = newClient("http://127.0.0.1:" + std::to_string(closedPort()), {mirror.url()});
  auto over = down->FetchPiece(kSha, 1000);
  ASSERT_TRUE(over) << over.error().text();
  EXPECT_EQ(asText(*over), "from the mirror");
}

TEST_F(ClientDeltaTest, AStopEndsAWaitingTransferAtOnce) {
  HttpServer primary, mirror;
  Reply held = ok("late");
  held.StallBeforeHeaders = std::chrono::seconds(20);
  primary.serve("/chunks/" + kSha, held);
  mirror.serve("/chunks/" + kSha, ok("never asked"));
  auto client = newClient(primary.url(), {mirror.url()});
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  auto got = client->FetchPiece(kSha, 1000, stop.get_token());
  ASSERT_FALSE(got);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  // A body nobody wants is no reason to try the mirror.
  EXPECT_EQ(mirror.count("/chunks/" + kSha), 0u);
}

}  // namespace
}  // namespace vy::core
