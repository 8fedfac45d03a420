// The pin check's demands on libcurl's TLS library: judged from libcurl's own version text,
// on this program's real libcurl, and through the client that refuses to start without it.
#include "launcher/core/net/tls_backend.h"

#include <gtest/gtest.h>

#include "launcher/core/net/client.h"
#include "tests/support/client_helpers.h"

namespace vy::core {
namespace {

TEST(TlsBackend, OnlyTheOpenSSLOfThisProgramCanCheckPins) {
  const std::string need = "; the pin check needs a libcurl built on OpenSSL 3";
  struct Case {
    const char* version;
    const char* hookRefused;
    std::string want;  // empty: pins can be checked
  };
  const Case cases[] = {
      {"OpenSSL/3.0.11", "", ""},
      {"OpenSSL/3.2.1", "", ""},
      {"OpenSSL/3.0.10+quic", "", ""},
      {"(SecureTransport) OpenSSL/3.1.4", "", ""},
      {"OpenSSL/3.0.11 (Schannel)", "", ""},
      {"SecureTransport", "", "pinning was requested but libcurl uses the TLS library SecureTransport" + need},
      {"(SecureTransport) LibreSSL/3.3.6", "",
       "pinning was requested but libcurl uses the TLS library LibreSSL/3.3.6" + need},
      {"SecureTransport (LibreSSL/3.3.6)", "",
       "pinning was requested but libcurl uses the TLS library SecureTransport" + need},
      {"GnuTLS/3.7.9", "", "pinning was requested but libcurl uses the TLS library GnuTLS/3.7.9" + need},
      {"mbedTLS/2.28.3", "", "pinning was requested but libcurl uses the TLS library mbedTLS/2.28.3" + need},
      {"wolfSSL/5.5.4", "", "pinning was requested but libcurl uses the TLS library wolfSSL/5.5.4" + need},
      {"BoringSSL", "", "pinning was requested but libcurl uses the TLS library BoringSSL" + need},
      {"OpenSSL/1.1.1w", "",
       "pinning was requested but libcurl uses the TLS library OpenSSL/1.1.1w, and this launcher OpenSSL 3" + need},
      {"OpenSSL/", "",
       "pinning was requested but libcurl uses the TLS library OpenSSL/, and this launcher OpenSSL 3" + need},
      {"", "", "pinning was requested but libcurl has no TLS library in use"},
      {"(GnuTLS/3.7.9)", "", "pinning was requested but libcurl has no TLS library in use"},
      {"OpenSSL/3.0.11",
       "A requested feature, protocol or option was not found built-in in this libcurl due to a build-time decision.",
       "pinning was requested but libcurl (OpenSSL/3.0.11) refused the pin check's hook: A requested feature, protocol "
       "or "
       "option was not found built-in in this libcurl due to a build-time decision."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Status got = pinsCheckable(tlsBackend{c.version, c.hookRefused}, 3);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
}

TEST(TlsBackend, ThisProgramsLibcurlTakesTheHookOnItsOwnOpenSSL) {
  const tlsBackend real = currentTLSBackend();
  EXPECT_TRUE(real.version.find("OpenSSL/3.") != std::string::npos) << real.version;
  EXPECT_EQ(real.hookRefused, "");
  Status got = pinsCheckable(real);
  EXPECT_TRUE(got) << got.error().text();
}

TEST(TlsBackend, APinnedClientRefusesToStartWhereThePinCannotBeChecked) {
  Digest pin{};
  pin[0] = 7;
  struct Case {
    const char* name;
    std::optional<tlsBackend> tls;
    std::vector<Digest> pins;
    std::string want;  // empty: the client is built
  };
  const Case cases[] = {
      {"this libcurl, pinned", std::nullopt, {pin}, ""},
      {"another TLS library, pinned",
       tlsBackend{"SecureTransport", ""},
       {pin},
       "pinning was requested but libcurl uses the TLS library SecureTransport; the pin check needs a libcurl built "
       "on OpenSSL 3"},
      {"the hook refused, pinned",
       tlsBackend{"OpenSSL/3.0.11", "Unknown option"},
       {pin},
       "pinning was requested but libcurl (OpenSSL/3.0.11) refused the pin check's hook: Unknown option"},
      {"another TLS library, no pins", tlsBackend{"SecureTransport", "Unknown option"}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions opts;
    opts.tls = c.tls;
    auto got = Client::NewClient("https://127.0.0.1:9", {}, nettest::kChannel, c.pins, std::chrono::seconds(5), opts);
    if (c.want.empty()) {
      EXPECT_TRUE(got) << got.error().text();
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want);
    }
  }
  // The plain-http refusal comes first, as it does for any pinned client.
  ClientOptions other;
  other.tls = tlsBackend{"SecureTransport", ""};
  auto plain = Client::NewClient("http://127.0.0.1:9", {}, nettest::kChannel, {pin}, std::chrono::seconds(5), other);
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().text(), "pinning was requested but the asset URL http://127.0.0.1:9 is plain http");
}

}  // namespace
}  // namespace vy::core
