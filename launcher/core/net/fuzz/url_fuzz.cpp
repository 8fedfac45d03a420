// libFuzzer target: request URLs below a base URL. A base URL parses as http or https or not at
// all, and pinning refuses exactly the plain ones; every URL built below it keeps its scheme,
// host, port, user and path prefix, drops the fragment, and appends the layout's elements, each
// segment percent-encoded so that decoding gives it back and no path element can climb out of
// the prefix; the query follows the rules of each request; slash direction in a file path does
// not matter. Input: base URL, channel, path and hash, one a line.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "launcher/core/net/base_url.h"
#include "launcher/core/release/paths.h"
#include "tests/support/fuzz_check.h"

using vy::test::fuzzCheck;

namespace {

struct Parts {
  std::string scheme, user, password, host, port, path, url;
  std::optional<std::string> query, fragment;
};

// An empty part counts as none: "http://h/?" asks for the same as "http://h/".
std::optional<std::string> get(CURLU* u, CURLUPart part) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, 0) != CURLUE_OK || p == nullptr || *p == '\0') {
    curl_free(p);
    return std::nullopt;
  }
  std::string out(p);
  curl_free(p);
  return out;
}

std::optional<Parts> dissect(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return std::nullopt;
  std::optional<Parts> out;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    out = Parts{get(u, CURLUPART_SCHEME).value_or(""),
                get(u, CURLUPART_USER).value_or(""),
                get(u, CURLUPART_PASSWORD).value_or(""),
                get(u, CURLUPART_HOST).value_or(""),
                get(u, CURLUPART_PORT).value_or(""),
                get(u, CURLUPART_PATH).value_or(""),
                get(u, CURLUPART_URL).value_or(""),
                get(u, CURLUPART_QUERY),
                get(u, CURLUPART_FRAGMENT)};
  }
  curl_url_cleanup(u);
  return out;
}

bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Escapes written with upper-case digits; anything that is not an escape stays as it is.
std::string canon(std::string s) {
  for (std::size_t i = 0; i + 2 < s.size(); ++i) {
    if (s[i] == '%' && hexDigit(s[i + 1]) && hexDigit(s[i + 2])) {
      for (std::size_t k = i + 1; k <= i + 2; ++k)
        s[k] = static_cast<char>(std::toupper(static_cast<unsigned char>(s[k])));
    }
  }
  return s;
}

// One encoded segment back to its bytes; nothing but unreserved characters and upper-case
// escapes may appear in it.
std::optional<std::string> decodeSegment(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += c;
    } else if (c == '%' && i + 2 < s.size() && hexDigit(s[i + 1]) && hexDigit(s[i + 2]) &&
               !std::islower(static_cast<unsigned char>(s[i + 1])) &&
               !std::islower(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      return std::nullopt;
    }
  }
  return out;
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    const std::size_t slash = s.find('/');
    out.push_back(s.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    s.remove_prefix(slash + 1);
  }
}

// The url is base's, its path the base's prefix followed by exactly these segments.
void checkBelow(const Parts& base, const std::string& url, const std::vector<std::string_view>& segments) {
  const auto got = dissect(url);
  fuzzCheck(got.has_value(), "a built URL does not parse");
  fuzzCheck(got->scheme == base.scheme && canon(got->host) == canon(base.host) && got->port == base.port,
            "a built URL lost the base's scheme, host or port");
  fuzzCheck(got->user == canon(base.user) && got->password == canon(base.password), "a built URL lost the base's user");
  fuzzCheck(!got->fragment, "a built URL keeps a fragment");
  std::string prefix = vy::core::cleanPath(base.path.empty() ? "/" : canon(base.path));
  if (prefix == "/") prefix.clear();
  fuzzCheck(got->path.starts_with(prefix + "/"), "a built URL lost the base's path prefix");
  const auto elements = split(std::string_view(got->path).substr(prefix.size() + 1));
  fuzzCheck(elements.size() == segments.size(), "a built URL has other path elements than the layout");
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto decoded = decodeSegment(elements[i]);
    fuzzCheck(decoded.has_value(), "a path segment of a built URL is not percent-encoded");
    fuzzCheck(*decoded == segments[i], "a path segment does not decode to what was asked for");
  }
}

bool plainSegment(std::string_view s) { return !s.empty() && s != "." && s != ".." && s.find('/') == s.npos; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace core = vy::core;
  const auto lines = vy::test::fuzzLines(vy::test::fuzzText(data, size), 4);
  const std::string_view text = lines[0], channel = lines[1], path = lines[2], sha = lines[3];

  const auto base = core::BaseURL::parse(text, false);
  const auto pinned = core::BaseURL::parse(text, true);
  if (!base) {
    fuzzCheck(!pinned, "pinning accepted a base URL that fails without it");
    return 0;
  }
  fuzzCheck(base->scheme() == "http" || base->scheme() == "https", "a base URL that is neither http nor https");
  fuzzCheck(pinned.has_value() == (base->scheme() == "https"), "pinning judged other than by the scheme");
  if (!pinned) {
    fuzzCheck(
        pinned.error().text() == "pinning was requested but the asset URL " + std::string(text) + " is plain http",
        "pinning refused a base URL with another message");
  }

  const auto release = core::releaseURL(*base, channel);
  const auto asset = core::contentAssetURL(*base, channel, path);
  const auto file = core::gameFileURL(*base, channel, path, sha);
  for (const auto& [from, to] : {std::pair{'/', '\\'}, std::pair{'\\', '/'}}) {
    std::string other(path);
    for (char& c : other) c = c == from ? to : c;
    const auto same = core::gameFileURL(*base, channel, other, sha);
    fuzzCheck(file.has_value() == same.has_value() && (!file || *file == *same),
              "a file path gives another URL with its slashes turned");
  }
  if (!plainSegment(channel)) return 0;

  auto baseParts = dissect(std::string(text).c_str());
  fuzzCheck(baseParts.has_value(), "a base URL that parsed does not parse again");
  // curl writes a host as it read it ("%39" as "9") but reads a written one in its normal form
  // ("0.0.0.9"), as it will when the request is made: hosts are compared in that form.
  // A host curl decodes into bytes it then cannot read ("%7F") leaves no URL to check: every
  // request below such a base fails as a transport error and the next base URL is tried.
  const auto written = dissect(baseParts->url);
  if (!written) return 0;
  baseParts->host = written->host;
  fuzzCheck(release.has_value(), "no release URL below a base URL that parsed");
  checkBelow(*baseParts, *release, {"v1", channel, "release"});
  fuzzCheck(dissect(*release)->query == (baseParts->query ? std::optional(canon(*baseParts->query)) : std::nullopt),
            "the release URL does not keep the base's query");
  if (!core::isCleanRel(path)) return 0;

  std::vector<std::string_view> segments{"files", channel};
  const std::string rel = core::cleanRel(path);
  for (const std::string_view s : split(rel)) segments.push_back(s);
  fuzzCheck(asset.has_value() && file.has_value(), "no file URL for a clean path");
  checkBelow(*baseParts, *asset, segments);
  checkBelow(*baseParts, *file, segments);
  const auto query = dissect(*file)->query;
  if (sha.empty()) {
    fuzzCheck(!query, "a file URL without a hash has a query");
  } else {
    fuzzCheck(query && query->starts_with("sha256="), "a file URL lacks its hash query");
    const auto hash = decodeSegment(std::string_view(*query).substr(7));
    fuzzCheck(hash && *hash == sha, "the hash query does not decode to the hash");
  }
  return 0;
}
