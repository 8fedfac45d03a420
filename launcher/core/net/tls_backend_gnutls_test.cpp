// The pin check's judgement of a real libcurl on another TLS library: this program links
// Debian's GnuTLS libcurl in place of the OpenSSL one.
#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "launcher/core/net/tls_backend.h"

namespace vy::core {
namespace {

TEST(TlsBackendGnuTLS, ALibcurlOnGnuTLSCannotCheckPins) {
  const tlsBackend real = currentTLSBackend();
  ASSERT_TRUE(real.version.starts_with("GnuTLS/")) << real.version;
  // This libcurl has no context to hand over at all.
  EXPECT_NE(real.hookRefused, "");
  Status got = pinsCheckable(real);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "pinning was requested but libcurl uses the TLS library " + real.version +
                                    "; the pin check needs a libcurl built on this launcher's OpenSSL (" +
                                    OpenSSL_version(OPENSSL_VERSION_STRING) + ")");
}

}  // namespace
}  // namespace vy::core
