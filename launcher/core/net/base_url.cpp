#include "launcher/core/net/base_url.h"

#include <curl/curl.h>

#include <cctype>

#include "launcher/core/errors/quote.h"
#include "launcher/core/net/curl_url.h"
#include "launcher/core/release/paths.h"

namespace vy::core {
namespace {

// The scheme as written ("" when the text does not start with one). curl refuses texts
// without a scheme as malformed; they belong to the scheme check instead.
std::string lexicalScheme(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return {};
  for (size_t i = 1; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ':') return std::string(text.substr(0, i));
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return {};
  }
  return {};
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string escape(std::string_view segment) {
  if (segment.empty()) return {};
  char* e = curl_easy_escape(nullptr, segment.data(), static_cast<int>(segment.size()));
  if (e == nullptr) return std::string(segment);
  std::string out(e);
  curl_free(e);
  return out;
}

// curl writes escapes in lower case; the usual form is upper case (%3F). Only real escapes
// change: a "%" that starts none (a base URL may hold one) keeps the bytes after it as written.
void upperEscapes(std::string& url) {
  for (size_t i = 0; i + 2 < url.size(); ++i) {
    if (url[i] != '%' || !std::isxdigit(static_cast<unsigned char>(url[i + 1])) ||
        !std::isxdigit(static_cast<unsigned char>(url[i + 2]))) {
      continue;
    }
    for (size_t k = i + 1; k <= i + 2; ++k)
      url[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(url[k])));
    i += 2;
  }
}

Result<std::string> getPart(const curlURL& u, CURLUPart which) {
  curlURL::part p = u.get(which);
  if (p.rc == CURLUE_NO_QUERY || p.rc == CURLUE_NO_FRAGMENT) return std::string();
  if (!p.ok()) return fail(Error(curl_url_strerror(p.rc)));
  return std::move(p.text);
}

}  // namespace

Result<BaseURL> BaseURL::parse(std::string_view text, bool pinned) {
  BaseURL b;
  b.text_ = std::string(text);
  std::string scheme = lower(lexicalScheme(text));
  if (!scheme.empty()) {
    auto u = std::make_shared<curlURL>();
    if (!u->valid()) return fail(Error("bad asset URL: out of memory"));
    b.url_ = u;
    CURLUcode rc = u->set(CURLUPART_URL, b.text_.c_str(), CURLU_NON_SUPPORT_SCHEME);
    if (rc != CURLUE_OK) {
      return fail(wrapAs(Error(curl_url_strerror(rc)),
                         fmt::format("bad asset URL: parse {}: {}", quote(text), curl_url_strerror(rc))));
    }
    auto s = getPart(*u, CURLUPART_SCHEME);
    if (!s) return fail(prefixed("bad asset URL", s.error()));
    scheme = lower(*s);
  }
  if (scheme != "https" && scheme != "http") {
    return fail(errorf("asset URL must be http or https, got {}", quote(scheme)));
  }
  if (scheme == "http" && pinned) {
    return fail(errorf("pinning was requested but the asset URL {} is plain http", text));
  }
  b.scheme_ = scheme;
  auto path = getPart(*b.url_, CURLUPART_PATH);
  if (!path) return fail(prefixed("bad asset URL", path.error()));
  b.path_ = *path;
  return b;
}

Result<std::string> BaseURL::join(const std::vector<std::string_view>& elements,
                                  std::optional<std::string_view> query) const {
  std::string path = path_.empty() ? "/" : path_;
  for (std::string_view element : elements) {
    size_t start = 0;
    while (start <= element.size()) {
      size_t slash = element.find('/', start);
      if (slash == std::string_view::npos) slash = element.size();
      path += '/';
      path += escape(element.substr(start, slash - start));
      start = slash + 1;
    }
  }
  path = cleanPath(path);

  curlURL u = url_->copy();
  if (!u.valid()) return fail(Error("build URL: out of memory"));
  CURLUcode rc = u.set(CURLUPART_PATH, path.c_str());
  if (rc == CURLUE_OK && query) {
    std::string q(*query);
    rc = u.set(CURLUPART_QUERY, q.empty() ? nullptr : q.c_str());
  }
  if (rc == CURLUE_OK) rc = u.set(CURLUPART_FRAGMENT, nullptr);
  if (rc != CURLUE_OK) return fail(errorf("build URL below {}: {}", text_, curl_url_strerror(rc)));
  auto url = getPart(u, CURLUPART_URL);
  if (url) upperEscapes(*url);
  return url;
}

Result<std::string> releaseURL(const BaseURL& base, std::string_view channel) {
  return base.join({"v1", channel, "release"}, std::nullopt);
}

Result<std::string> keysURL(const BaseURL& base) { return base.join({"v1", "keys"}, std::nullopt); }

Result<std::string> contentURL(const BaseURL& base, std::string_view channel) {
  return base.join({"v1", channel, "content"}, std::nullopt);
}

Result<std::string> contentAssetURL(const BaseURL& base, std::string_view channel, std::string_view path) {
  std::string rel = cleanRel(path);
  return base.join({"files", channel, rel}, std::nullopt);
}

Result<std::string> pieceURL(const BaseURL& base, std::string_view sha256) { return base.join({"chunks", sha256}, ""); }

Result<std::string> chunkIndexURL(const BaseURL& base, std::string_view sha256) {
  return base.join({"indexes", sha256}, "");
}

Result<std::string> gameFileURL(const BaseURL& base, std::string_view channel, std::string_view path,
                                std::string_view sha256) {
  std::string rel = cleanRel(path);
  std::string query;
  if (!sha256.empty()) query = "sha256=" + escape(sha256);
  return base.join({"files", channel, rel}, query);
}

}  // namespace vy::core
