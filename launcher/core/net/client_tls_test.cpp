// The asset client over HTTPS on loopback: certificate verification, key pinning and
// pins across redirects.
#include <gtest/gtest.h>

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
using test::redirect;

const std::string kReleasePath = std::string("/v1/") + kChannel + "/release";

class ClientTlsTest : public ::testing::Test {
 protected:
  ClientTlsTest()
      : realm_(ca_.issueServer("Brimwal Test Realm")),
        impostor_(ca_.issueServer("Brimwal Impostor")),
        caFile_(ca_.writePem(dir_ / "ca.pem").string()) {}

  std::unique_ptr<Client> newClient(const std::string& asset, std::vector<std::string> mirrors,
                                    std::vector<Digest> pins, bool trustTestCA = true) {
    ClientOptions opts;
    if (trustTestCA) opts.extraCAFile = caFile_;
    auto c = Client::NewClient(asset, mirrors, kChannel, pins, std::chrono::seconds(10), opts);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }

  NoProxyEnv env_;
  test::TempDir dir_;
  test::TestCA ca_;
  test::TlsIdentity realm_, impostor_;
  std::string caFile_;
};

TEST_F(ClientTlsTest, MatchingPinSucceeds) {
  HttpServer server(realm_);
  server.serve(kReleasePath, ok(smallEnvelope()));
  Digest other{};
  other[0] = 1;
  struct Case {
    const char* name;
    std::vector<Digest> pins;
  };
  const Case cases[] = {
      {"no pins", {}}, {"the pin", {realm_.spkiSha256}}, {"one of several", {other, realm_.spkiSha256}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = newClient(server.url(), {}, c.pins);
    auto rel = client->FetchRelease();
    ASSERT_TRUE(rel) << rel.error().text();
    EXPECT_EQ(rel->Sig, "c2ln");
  }
}

TEST_F(ClientTlsTest, NormalVerificationStaysInForce) {
  HttpServer server(realm_);
  server.serve(kReleasePath, ok(smallEnvelope()));
  // The pin matches, but the certificate's authority is not trusted.
  auto client = newClient(server.url(), {}, {realm_.spkiSha256}, false);
  auto rel = client->FetchRelease();
  ASSERT_FALSE(rel);
  std::string prefix = "fetch release: Get \"" + server.url() + kReleasePath + "\": ";
  EXPECT_TRUE(rel.error().text().starts_with(prefix)) << rel.error().text();
  EXPECT_EQ(rel.error().text().find("not pinned"), std::string::npos) << rel.error().text();
  EXPECT_TRUE(server.requests().empty());
}

// A bundled authority file replaces the system's store: the test authority alone verifies the
// server, and a file of another authority refuses it even where the system would trust it.
TEST_F(ClientTlsTest, ABundledAuthorityFileReplacesTheSystemStore) {
  HttpServer server(realm_);
  server.serve(kReleasePath, ok(smallEnvelope()));
  test::TestCA other;
  const std::string otherFile = other.writePem(dir_.path() / "other.pem").string();
  struct Case {
    const char* name;
    std::string caFile;
    bool want;
  };
  const Case cases[] = {
      {"the server's authority", caFile_, true},
      {"another authority", otherFile, false},
      {"a file that is missing", dir_ / "missing.pem", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.caFile = c.caFile;
    auto client = Client::NewClient(server.url(), {}, kChannel, {}, std::chrono::seconds(10), opts);
    ASSERT_TRUE(client) << client.error().text();
    auto rel = (*client)->FetchRelease();
    EXPECT_EQ(rel.has_value(), c.want) << (rel ? "" : rel.error().text());
  }
}

TEST_F(ClientTlsTest, WrongPinFailsWithTheSubjectAndMovesToTheNextBase) {
  HttpServer impostor(impostor_), realm(realm_);
  impostor.serve(kReleasePath, ok(smallEnvelope()));
  realm.serve(kReleasePath, ok(smallEnvelope()));

  auto single = newClient(impostor.url(), {}, {realm_.spkiSha256});
  auto rel = single->FetchRelease();
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().text(), "fetch release: Get \"" + impostor.url() + kReleasePath +
                                    "\": server certificate public key is not pinned (subject "
                                    "\"CN=localhost,O=Brimwal Impostor\")");

  auto client = newClient(impostor.url(), {realm.url()}, {realm_.spkiSha256});
  auto ok2 = client->FetchRelease();
  ASSERT_TRUE(ok2) << ok2.error().text();
  EXPECT_EQ(client->activeIndex(), 1);
  EXPECT_TRUE(impostor.requests().empty());
  EXPECT_EQ(realm.count(kReleasePath), 1u);
}

TEST_F(ClientTlsTest, PinsAreCheckedOnEveryConnectionAfterRedirects) {
  HttpServer front(realm_), pinnedBack(realm_), unpinnedBack(impostor_), plain;
  for (HttpServer* s : {&pinnedBack, &unpinnedBack, &plain}) s->serve(kReleasePath, ok("payload"));
  auto client = newClient(front.url(), {}, {realm_.spkiSha256});

  front.serve(std::string("/files/") + kChannel + "/to-pinned", redirect(pinnedBack.url("localhost") + kReleasePath));
  front.serve(std::string("/files/") + kChannel + "/to-unpinned",
              redirect(unpinnedBack.url("localhost") + kReleasePath));
  front.serve(std::string("/files/") + kChannel + "/to-plain", redirect(plain.url() + kReleasePath));

  MemWriter pinnedOut;
  ASSERT_TRUE(client->Fetch("to-pinned", "", 100, pinnedOut));
  EXPECT_EQ(pinnedOut.data, "payload");

  MemWriter out;
  auto err = client->Fetch("to-unpinned", "", 100, out);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "Get \"" + unpinnedBack.url("localhost") + kReleasePath +
                                    "\": server certificate public key is not pinned (subject "
                                    "\"CN=localhost,O=Brimwal Impostor\")");
  EXPECT_TRUE(unpinnedBack.requests().empty());

  // A pinned client never follows a redirect to plain http.
  auto plainErr = client->Fetch("to-plain", "", 100, out);
  ASSERT_FALSE(plainErr);
  EXPECT_TRUE(plainErr.error().text().starts_with("Get \"")) << plainErr.error().text();
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_EQ(out.data, "");
}

}  // namespace
}  // namespace vy::core
