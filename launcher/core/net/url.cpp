#include "launcher/core/net/url.h"

#include "launcher/core/net/curl_url.h"

namespace vy::core {

Result<URLParts> parseURL(std::string_view text) {
  curlURL u;
  if (!u.valid()) return fail(Error("out of memory"));
  const std::string copy(text);  // curl wants a NUL-terminated string
  if (copy.find('\0') != std::string::npos) return fail(Error("URL contains NUL"));
  if (const CURLUcode rc = u.set(CURLUPART_URL, copy.c_str()); rc != CURLUE_OK) {
    return fail(Error(curl_url_strerror(rc)));
  }
  URLParts parts{u.text(CURLUPART_SCHEME), u.text(CURLUPART_HOST), u.text(CURLUPART_USER), u.text(CURLUPART_PASSWORD),
                 u.text(CURLUPART_PATH)};
  // Whether the URL has the part at all; an empty user name still counts.
  parts.HasUserInfo = u.get(CURLUPART_USER).ok() || u.get(CURLUPART_PASSWORD).ok() || u.get(CURLUPART_OPTIONS).ok();
  return parts;
}

}  // namespace vy::core
