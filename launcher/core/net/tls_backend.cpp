#include "launcher/core/net/tls_backend.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace vy::core {

void curlGlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Only a libcurl with several TLS libraries takes the choice; any other answers that it has
    // one, which the check of the version text then judges.
    (void)curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
    curl_global_init(CURL_GLOBAL_DEFAULT);
  });
}

tlsBackend currentTLSBackend() {
  curlGlobalInit();
  tlsBackend b;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info != nullptr && info->ssl_version != nullptr) b.version = info->ssl_version;
  CURL* e = curl_easy_init();
  if (e == nullptr) {
    b.hookRefused = "cannot create an HTTP handle";
    return b;
  }
  const CURLcode rc = curl_easy_setopt(
      e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL*, void*, void*) -> CURLcode { return CURLE_OK; });
  if (rc != CURLE_OK) b.hookRefused = curl_easy_strerror(rc);
  curl_easy_cleanup(e);
  return b;
}

std::string activeTLSLibrary(std::string_view version) {
  std::size_t i = 0;
  while (i < version.size()) {
    while (i < version.size() && version[i] == ' ') ++i;
    const std::size_t end = std::min(version.find(' ', i), version.size());
    const std::string_view token = version.substr(i, end - i);
    if (!token.empty() && token.front() != '(') return std::string(token);
    i = end;
  }
  return {};
}

Status pinsCheckable(const tlsBackend& b, std::string_view openSSL) {
  const std::string active = activeTLSLibrary(b.version);
  if (active.empty()) return fail(Error("pinning was requested but libcurl has no TLS library in use"));
  // Another version is another copy of the library in the process, with contexts of its own.
  if (active != "OpenSSL/" + std::string(openSSL)) {
    return fail(
        errorf("pinning was requested but libcurl uses the TLS library {}; the pin check needs a libcurl built on this "
               "launcher's OpenSSL ({})",
               active, openSSL));
  }
  if (!b.hookRefused.empty()) {
    return fail(
        errorf("pinning was requested but libcurl ({}) refused the pin check's hook: {}", active, b.hookRefused));
  }
  return {};
}

Status pinsCheckable(const tlsBackend& b) { return pinsCheckable(b, OpenSSL_version(OPENSSL_VERSION_STRING)); }

}  // namespace vy::core
