// A game file resumed with a Range request against a loopback server that answers ranges
// rightly or in each of the ways a server gets them wrong: whatever it does, the writer ends up
// holding the whole file, and a wrong answer costs one plain request, never a loop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/core/net/client.h"
#include "tests/support/client_helpers.h"
#include "tests/support/http_server.h"

namespace vy::core {
namespace {

using namespace nettest;
using test::HttpServer;
using test::RangeAnswer;

// A writer that already holds the first bytes of a file, as a partial does.
class HeldWriter final : public Writer {
 public:
  explicit HeldWriter(std::string held) : data(std::move(held)) {}
  Status startAt(std::int64_t at) override {
    starts.push_back(at);
    if (at > static_cast<std::int64_t>(data.size())) return fail(Error("past what is held"));
    data.resize(static_cast<std::size_t>(at));
    return {};
  }
  Status write(std::span<const std::uint8_t> piece) override {
    data.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }
  std::string data;
  std::vector<std::int64_t> starts;
};

std::string bodyOf(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 253) % 26);
  return s;
}

class ClientRangeTest : public ::testing::Test {
 protected:
  NoProxyEnv env_;
};

TEST_F(ClientRangeTest, EveryAnswerToARangeEndsWithTheWholeFileAndAtMostOnePlainRequest) {
  const std::string body = bodyOf(300000);
  constexpr std::int64_t kFrom = 123457;
  const std::string path = std::string("/files/") + kChannel + "/big.pak";
  struct Case {
    const char* name;
    RangeAnswer answer;
    std::vector<std::int64_t> starts;  // what the writer was told
    std::size_t requests;
  };
  const Case cases[] = {
      {"honoured", RangeAnswer::Honour, {kFrom}, 1},
      {"ignored: the whole body with 200", RangeAnswer::Ignore, {0}, 1},
      {"another start", RangeAnswer::OtherStart, {0}, 2},
      {"another length", RangeAnswer::OtherLength, {0}, 2},
      {"a total larger than the signed size", RangeAnswer::LargerTotal, {0}, 2},
      {"416", RangeAnswer::NotSatisfiable, {0}, 2},
      {"the rest gzip-encoded", RangeAnswer::Encoded, {0}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpServer server;
    test::Reply reply = test::ok(body);
    reply.Range = c.answer;
    server.serve(path, reply);
    auto client = Client::NewClient(server.url(), {}, kChannel, {}, std::chrono::seconds(10));
    ASSERT_TRUE(client) << client.error().text();
    HeldWriter out(body.substr(0, kFrom));
    Status s = (*client)->FetchFrom("big.pak", "", static_cast<std::int64_t>(body.size()), kFrom, out);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_TRUE(out.data == body) << "holds " << out.data.size() << " bytes";
    EXPECT_EQ(out.starts, c.starts);
    const std::vector<test::SeenRequest> seen = server.requests();
    ASSERT_EQ(seen.size(), c.requests);
    EXPECT_EQ(seen.front().header("range"), "bytes=123457-");
    // The request that starts over asks for the whole file.
    if (seen.size() > 1) {
      EXPECT_EQ(seen.back().header("range"), "");
    }
  }
}

TEST_F(ClientRangeTest, ARestLongerThanTheSignedSizeIsRefusedAndAPlainFetchSendsNoRange) {
  const std::string body = bodyOf(5000);
  const std::string path = std::string("/files/") + kChannel + "/a.bin";
  HttpServer server;
  server.serve(path, test::ok(body));
  auto client = Client::NewClient(server.url(), {}, kChannel, {}, std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text();

  // The server's rest is right for its file, which is longer than the release says.
  HeldWriter out(body.substr(0, 1000));
  Status s = (*client)->FetchFrom("a.bin", "", 4000, 1000, out);
  // A 206 for another total is refused, and the whole file asked for instead, which then
  // brings more than the signed size.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "server sent more than the signed 4000 bytes");
  ASSERT_EQ(server.requests().size(), 2u);
  EXPECT_EQ(out.starts, std::vector<std::int64_t>{0});
  EXPECT_EQ(out.data.size(), 4001u);

  MemWriter plain;
  ASSERT_TRUE((*client)->Fetch("a.bin", "", 5000, plain));
  EXPECT_EQ(server.requests().back().header("range"), "");
  EXPECT_EQ(plain.data, body);
}

}  // namespace
}  // namespace vy::core
