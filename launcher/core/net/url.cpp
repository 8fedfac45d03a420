#include "launcher/core/net/url.h"

#include <memory>

#include <curl/curl.h>

namespace vy::core {
namespace {

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

// An optional part: CURLUE_NO_* codes mean the URL simply has none.
std::string part(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  if (curl_url_get(u, which, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string out(value);
  curl_free(value);
  return out;
}

// Whether the URL has the part at all; an empty user name still counts.
bool present(CURLU* u, CURLUPart which) {
  char* value = nullptr;
  const CURLUcode rc = curl_url_get(u, which, &value, 0);
  curl_free(value);
  return rc == CURLUE_OK;
}

}  // namespace

Result<URLParts> parseURL(std::string_view text) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u) return fail(Error("out of memory"));
  const std::string copy(text);  // curl wants a NUL-terminated string
  if (copy.find('\0') != std::string::npos) return fail(Error("URL contains NUL"));
  if (const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), 0); rc != CURLUE_OK) {
    return fail(Error(curl_url_strerror(rc)));
  }
  URLParts parts{part(u.get(), CURLUPART_SCHEME), part(u.get(), CURLUPART_HOST), part(u.get(), CURLUPART_USER),
                 part(u.get(), CURLUPART_PASSWORD), part(u.get(), CURLUPART_PATH)};
  parts.HasUserInfo =
      present(u.get(), CURLUPART_USER) || present(u.get(), CURLUPART_PASSWORD) || present(u.get(), CURLUPART_OPTIONS);
  return parts;
}

}  // namespace vy::core
