// Configure-time probe: prints the TLS side of the libcurl being linked, choosing OpenSSL first as
// the launcher does, and exits 1 when libcurl refuses the context hook that the pin check needs.
#include <curl/curl.h>

#include <cstdio>

namespace {
CURLcode hook(CURL*, void*, void*) { return CURLE_OK; }
}  // namespace

int main() {
  (void)curl_global_sslset(CURLSSLBACKEND_OPENSSL, nullptr, nullptr);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::printf("%s\n", info != nullptr && info->ssl_version != nullptr ? info->ssl_version : "");
  CURL* e = curl_easy_init();
  const bool taken = e != nullptr && curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, hook) == CURLE_OK;
  if (e != nullptr) curl_easy_cleanup(e);
  curl_global_cleanup();
  return taken ? 0 : 1;
}
