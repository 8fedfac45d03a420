// The realm's key document through the asset client: one path for every channel, below a base
// URL's own path, a 404 of its own kind, and a limit held in every transfer form.
#include <gtest/gtest.h>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/net/client.h"
#include "launcher/core/release/key_document.h"
#include "tests/support/client_helpers.h"
#include "tests/support/http_server.h"

namespace vy::core {
namespace {

using namespace nettest;
using test::BodyForm;
using test::HttpServer;
using test::ok;
using test::Reply;

TEST(ClientKeys, OneDocumentBelowEveryBaseWithinItsLimit) {
  NoProxyEnv env;
  HttpServer server;
  // A mirror under a path of its own keeps the path as a prefix; the channel is no part of it.
  auto client = Client::NewClient(server.url() + "/realm", {}, "any-channel", {}, std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text();

  auto missing = (*client)->FetchKeys();
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrNoKeyDocument));

  const std::size_t limit = static_cast<std::size_t>(kKeyDocumentLimit);
  server.serve("/realm/v1/keys", ok(std::string(limit, 'k')));
  auto whole = (*client)->FetchKeys();
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->size(), limit);

  Reply bomb = ok(test::gzipZeros(size_t{64} << 20));
  bomb.Headers = {{"Content-Encoding", "gzip"}};
  Reply endless = ok("", BodyForm::Chunked);
  endless.FillTo = std::size_t{1} << 30;
  const Reply over[] = {ok(std::string(limit + 1, 'k')), ok(std::string(limit + 1, 'k'), BodyForm::Chunked),
                        ok(std::string(limit + 1, 'k'), BodyForm::Gzip), bomb, endless};
  for (const Reply& r : over) {
    server.serve("/realm/v1/keys", r);
    auto refused = (*client)->FetchKeys();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "key document exceeds 256 KiB");
    EXPECT_FALSE(is(refused.error(), ErrNoKeyDocument));
  }
  server.serve("/realm/v1/keys", test::status(503));
  EXPECT_EQ((*client)->FetchKeys().error().text(), "fetch key document: HTTP 503");
  EXPECT_FALSE(is((*client)->FetchKeys().error(), ErrUnreachable));
}

TEST(ClientKeys, NoServerAnsweringIsUnreachable) {
  NoProxyEnv env;
  auto client = Client::NewClient("http://127.0.0.1:" + std::to_string(test::closedPort()), {}, "c", {},
                                  std::chrono::seconds(10));
  ASSERT_TRUE(client) << client.error().text();
  auto refused = (*client)->FetchKeys();
  ASSERT_FALSE(refused);
  EXPECT_TRUE(is(refused.error(), ErrUnreachable)) << refused.error().text();
  EXPECT_TRUE(refused.error().text().starts_with("fetch key document: ")) << refused.error().text();
}

}  // namespace
}  // namespace vy::core
