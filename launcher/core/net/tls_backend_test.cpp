// The pin check's demands on libcurl's TLS library: judged from libcurl's own version text,
// on this program's real libcurl, and through the client that refuses to start without it.
#include "launcher/core/net/tls_backend.h"

#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "launcher/core/net/client.h"
#include "tests/support/client_helpers.h"

namespace vy::core {
namespace {

TEST(TlsBackend, OnlyTheOpenSSLOfThisProgramCanCheckPins) {
  const auto refused = [](const std::string& library) {
    return "pinning was requested but libcurl uses the TLS library " + library +
           "; the pin check needs a libcurl built on this launcher's OpenSSL (3.0.11)";
  };
  struct Case {
    const char* version;
    const char* hookRefused;
    std::string want;  // empty: pins can be checked
  };
  const Case cases[] = {
      {"OpenSSL/3.0.11", "", ""},
      {"(SecureTransport) OpenSSL/3.0.11", "", ""},
      {"OpenSSL/3.0.11 (Schannel)", "", ""},
      {"  OpenSSL/3.0.11", "", ""},
      // Another copy of OpenSSL in the process has contexts of its own.
      {"OpenSSL/3.2.1", "", refused("OpenSSL/3.2.1")},
      {"OpenSSL/3.0.1", "", refused("OpenSSL/3.0.1")},
      {"OpenSSL/3.0.11+quic", "", refused("OpenSSL/3.0.11+quic")},
      {"OpenSSL/1.1.1w", "", refused("OpenSSL/1.1.1w")},
      {"OpenSSL/", "", refused("OpenSSL/")},
      {"SecureTransport", "", refused("SecureTransport")},
      {"(SecureTransport) LibreSSL/3.3.6", "", refused("LibreSSL/3.3.6")},
      {"SecureTransport (OpenSSL/3.0.11)", "", refused("SecureTransport")},
      {"GnuTLS/3.7.9", "", refused("GnuTLS/3.7.9")},
      {"mbedTLS/2.28.3", "", refused("mbedTLS/2.28.3")},
      {"wolfSSL/5.5.4", "", refused("wolfSSL/5.5.4")},
      {"BoringSSL", "", refused("BoringSSL")},
      {"", "", "pinning was requested but libcurl has no TLS library in use"},
      {"(GnuTLS/3.7.9)", "", "pinning was requested but libcurl has no TLS library in use"},
      {"OpenSSL/3.0.11", "Unknown option",
       "pinning was requested but libcurl (OpenSSL/3.0.11) refused the pin check's hook: Unknown option"},
      // The library is judged first: its name says more than the hook's refusal.
      {"GnuTLS/3.7.9", "Unknown option", refused("GnuTLS/3.7.9")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    Status got = pinsCheckable(tlsBackend{c.version, c.hookRefused}, "3.0.11");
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
  EXPECT_EQ(activeTLSLibrary(real.version), std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING));
  EXPECT_EQ(real.hookRefused, "");
  Status got = pinsCheckable(real);
  EXPECT_TRUE(got) << got.error().text();
}

TEST(TlsBackend, APinnedClientRefusesToStartWhereThePinCannotBeChecked) {
  const std::string ours = OpenSSL_version(OPENSSL_VERSION_STRING);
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
       "on this launcher's OpenSSL (" +
           ours + ")"},
      {"the hook refused, pinned",
       tlsBackend{"OpenSSL/" + ours, "Unknown option"},
       {pin},
       "pinning was requested but libcurl (OpenSSL/" + ours + ") refused the pin check's hook: Unknown option"},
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
