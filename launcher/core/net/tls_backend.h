// Which TLS library libcurl runs on, and whether the certificate pin check can run on it: the
// check is an OpenSSL verify hook installed on the SSL_CTX that libcurl hands over, so on any
// other library (or another OpenSSL than this program's) it would never run, or be handed
// something that is not that context. Pure but for currentTLSBackend; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"

namespace vy::core {

struct tlsBackend {
  // libcurl's own text for its TLS side ("OpenSSL/3.0.11"; with several libraries built in,
  // all of them, those not in use in parentheses: "(SecureTransport) LibreSSL/3.3.6").
  std::string version;
  // Why libcurl refused the hook that hands over each connection's context (the option
  // CURLOPT_SSL_CTX_FUNCTION); empty when it took it.
  std::string hookRefused;
};

// libcurl as this program runs it, after curlGlobalInit.
[[nodiscard]] tlsBackend currentTLSBackend();

// Whether pins can be checked over b, for a program on OpenSSL of this version ("3.0.11");
// otherwise an error that names the TLS library in use.
[[nodiscard]] Status pinsCheckable(const tlsBackend& b, std::string_view openSSL);
// The same against the OpenSSL this program is linked with.
[[nodiscard]] Status pinsCheckable(const tlsBackend& b);

// The library in use in such a version text: the first one not in parentheses.
[[nodiscard]] std::string activeTLSLibrary(std::string_view version);

// libcurl's process-wide start, once: OpenSSL is chosen first where libcurl has several TLS
// libraries, as the pin check needs it.
void curlGlobalInit();

}  // namespace vy::core
