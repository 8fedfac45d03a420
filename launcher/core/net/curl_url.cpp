#include "launcher/core/net/curl_url.h"

#include <cctype>
#include <string_view>

namespace vy::core {

curlURL::curlURL() : u_(curl_url()) {}

curlURL curlURL::copy() const { return curlURL(u_ ? curl_url_dup(u_.get()) : nullptr); }

CURLUcode curlURL::set(CURLUPart which, const char* value, unsigned flags) {
  if (!u_) return CURLUE_OUT_OF_MEMORY;
  return curl_url_set(u_.get(), which, value, flags);
}

curlURL::part curlURL::get(CURLUPart which, unsigned flags) const {
  if (!u_) return {CURLUE_OUT_OF_MEMORY, {}};
  char* value = nullptr;
  part out;
  out.rc = curl_url_get(u_.get(), which, &value, flags);
  if (out.rc == CURLUE_OK && value != nullptr) out.text = value;
  curl_free(value);
  return out;
}

std::string curlURL::text(CURLUPart which, unsigned flags) const {
  part p = get(which, flags);
  return p.ok() ? std::move(p.text) : std::string();
}

std::string hostOf(const char* url) {
  curlURL u;
  if (url == nullptr || u.set(CURLUPART_URL, url) != CURLUE_OK) return {};
  std::string host = u.text(CURLUPART_HOST);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

std::string httpsOrigin(const std::string& url) {
  static constexpr std::string_view kHttps = "https://";
  if (url.size() < kHttps.size()) return {};
  for (std::size_t i = 0; i < kHttps.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kHttps[i]) return {};
  }
  curlURL u;
  if (u.set(CURLUPART_URL, url.c_str()) != CURLUE_OK) return {};
  const curlURL::part host = u.get(CURLUPART_HOST);
  const curlURL::part port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!host.ok() || !port.ok()) return {};
  std::string origin = "https://" + host.text + ":" + port.text;
  for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

}  // namespace vy::core
