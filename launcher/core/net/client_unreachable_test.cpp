// Which failures of the release fetch count as "no server could be reached": the network's own
// (refused, timed out, stalled, dropped) on every base URL, never an answer the server gave
// or a certificate it showed.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/errors/kinds.h"
#include "launcher/core/net/client.h"
#include "tests/support/client_helpers.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vy::core {
namespace {

using namespace nettest;
using test::HttpServer;
using test::ok;
using test::Reply;

const std::string kReleasePath = std::string("/v1/") + kChannel + "/release";

Reply stallBeforeHeaders() {
  Reply r = ok(smallEnvelope());
  r.StallBeforeHeaders = std::chrono::seconds(20);
  return r;
}
Reply stallAfterHeaders() {
  Reply r = ok(envelopeOfSize(600));
  r.StallAfterHeaders = std::chrono::seconds(20);
  return r;
}
Reply cutBody() {
  Reply r = ok(envelopeOfSize(4000));
  r.CutAfter = 100;
  return r;
}

// A base URL: a port nobody listens on, or one of the servers with a reply.
struct Base {
  std::optional<Reply> reply;  // none: refused
  bool tls = false;            // HTTPS with a certificate the client does not trust
};

TEST(ClientUnreachable, OnlyNetworkFailuresOnEveryBaseAreUnreachable) {
  NoProxyEnv env;
  test::TestCA ca;
  const test::TlsIdentity untrusted = ca.issueServer("Brimwal Impostor");
  struct Case {
    const char* name;
    std::vector<Base> bases;
    bool unreachable;
  };
  const Case cases[] = {
      {"refused", {{std::nullopt}}, true},
      {"refused everywhere", {{std::nullopt}, {std::nullopt}}, true},
      {"no headers in time", {{stallBeforeHeaders()}}, true},
      {"body stalled", {{stallAfterHeaders()}}, true},
      {"body cut off", {{cutBody()}}, true},
      {"refused, then stalled", {{std::nullopt}, {stallAfterHeaders()}}, true},
      {"not published", {{test::status(404)}}, false},
      {"server error", {{test::status(500)}}, false},
      {"refused, then an error status", {{std::nullopt}, {test::status(503)}}, false},
      {"not an envelope", {{ok("this is no envelope")}}, false},
      {"untrusted certificate", {{ok(smallEnvelope()), true}}, false},
      {"refused, then an untrusted certificate", {{std::nullopt}, {ok(smallEnvelope()), true}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<HttpServer>> servers;
    std::vector<std::string> urls;
    for (const Base& b : c.bases) {
      if (!b.reply) {
        urls.push_back("http://127.0.0.1:" + std::to_string(test::closedPort()));
        continue;
      }
      servers.push_back(b.tls ? std::make_unique<HttpServer>(untrusted) : std::make_unique<HttpServer>());
      servers.back()->serve(kReleasePath, *b.reply);
      urls.push_back(servers.back()->url());
    }
    ClientOptions opts;
    opts.stallWindow = std::chrono::milliseconds(500);
    const std::vector<std::string> mirrors(urls.begin() + 1, urls.end());
    auto client = Client::NewClient(urls.front(), mirrors, kChannel, {}, std::chrono::milliseconds(1500), opts);
    ASSERT_TRUE(client) << client.error().text();
    auto rel = (*client)->FetchRelease();
    ASSERT_FALSE(rel);
    EXPECT_EQ(is(rel.error(), ErrUnreachable), c.unreachable) << rel.error().text();
    EXPECT_TRUE(rel.error().text().starts_with("fetch release: ") || rel.error().text().starts_with("read release: ") ||
                rel.error().text().starts_with("no signed release") ||
                rel.error().text().starts_with("parse release envelope: "))
        << "the text is the fetch's own: " << rel.error().text();
  }
}

TEST(ClientUnreachable, KeepsTheTextOfTheFirstAttempt) {
  NoProxyEnv env;
  const std::string first = "http://127.0.0.1:" + std::to_string(test::closedPort());
  auto client = Client::NewClient(first, {}, kChannel, {}, std::chrono::seconds(5));
  ASSERT_TRUE(client);
  auto rel = (*client)->FetchRelease();
  ASSERT_FALSE(rel);
  EXPECT_TRUE(is(rel.error(), ErrUnreachable));
  EXPECT_TRUE(rel.error().text().starts_with("fetch release: Get \"" + first + kReleasePath + "\": "))
      << rel.error().text();
  EXPECT_EQ(rel.error().text().find(ErrUnreachable.text()), std::string::npos) << "the kind adds no text";

  // A game file that cannot be fetched is a failed download, not an unreachable realm: the
  // release was fetched before it.
  MemWriter out;
  Status file = (*client)->Fetch("a.bin", "", 4, out);
  ASSERT_FALSE(file);
  EXPECT_FALSE(is(file.error(), ErrUnreachable)) << file.error().text();
}

}  // namespace
}  // namespace vy::core
