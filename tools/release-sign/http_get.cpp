/*
 * Fetches a URL, or only its headers, through libcurl in one blocking call. Both public functions
 * go through perform, which sets up a fresh handle, gathers the body in memory up to a limit and
 * hands back the status and announced length. They then sort the status the same way: 200 gives a
 * value, 404 an empty optional and anything else an error.
 */
#include "tools/release-sign/http_get.h"

#include <curl/curl.h>

#include <cerrno>
#include <memory>

namespace vy::sign {
namespace {

using core::Error;
using core::fail;

struct Sink {
  std::string body;
  std::int64_t limit = 0;
};

// libcurl treats a return value other than n as a failed write and ends the transfer with
// CURLE_WRITE_ERROR. The limit is inclusive: with a limit of 10 and 8 bytes held, a piece of 2 is
// kept and one of 3 stops the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (static_cast<std::int64_t>(sink->body.size() + n) > sink->limit) return 0;  // stops the transfer
  sink->body.append(data, n);
  return n;
}

struct Answer {
  long status = 0;
  std::string body;
  curl_off_t length = -1;
};

core::Result<Answer> perform(const std::string& url, bool head, std::int64_t limit) {
  // A function-local static runs this once even when several threads arrive together, and a
  // failure is remembered for all later calls.
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!initialised) return fail(Error("libcurl could not be initialised"));
  const std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> c(curl_easy_init(), &curl_easy_cleanup);
  if (!c) return fail(Error("libcurl could not be initialised"));
  Sink sink{{}, limit};
  curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a threaded process.
  curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(c.get(), CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
  if (head) curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
  const CURLcode rc = curl_easy_perform(c.get());
  // Has its own branch so that an oversized body reaches the caller as EFBIG, not as a general
  // transfer error.
  if (rc == CURLE_WRITE_ERROR) {
    return fail(core::sysError(EFBIG, fmt::format("{} is larger than {} bytes", url, limit)));
  }
  if (rc != CURLE_OK) return fail(Error(url + ": " + curl_easy_strerror(rc)));
  Answer a;
  curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &a.status);
  curl_easy_getinfo(c.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &a.length);
  a.body = std::move(sink.body);
  return a;
}

}  // namespace

core::Result<std::optional<std::string>> httpGet(const std::string& url, std::int64_t limit) {
  auto a = perform(url, false, limit);
  if (!a) return fail(a.error());
  if (a->status == 404) return std::optional<std::string>{};
  if (a->status != 200) return fail(Error(url + ": HTTP " + std::to_string(a->status)));
  return std::optional<std::string>(std::move(a->body));
}

// The limit can be 0 because a HEAD answer carries no body to collect. If the server announces no
// length, the value returned is -1.
core::Result<std::optional<std::int64_t>> httpHead(const std::string& url) {
  auto a = perform(url, true, 0);
  if (!a) return fail(a.error());
  if (a->status == 404) return std::optional<std::int64_t>{};
  if (a->status != 200) return fail(Error(url + ": HTTP " + std::to_string(a->status)));
  return std::optional<std::int64_t>(static_cast<std::int64_t>(a->length));
}

}  // namespace vy::sign
