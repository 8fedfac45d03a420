#include "tools/release-sign/s3_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <span>
#include <thread>

#include <fmt/format.h>

#include "launcher/core/errors/quote.h"
#include "launcher/core/platform/file_io.h"
#include "launcher/core/release/crypto.h"
#include "launcher/core/release/timestamp.h"
#include "tools/release-sign/interrupt.h"
#include "tools/release-sign/s3_xml.h"

namespace vy::sign {
namespace {

using core::Error;
using core::fail;

constexpr int kAttempts = 4;
constexpr std::int64_t kErrorBodyLimit = 1 << 20;
constexpr std::int64_t kListBodyLimit = kErrorBodyLimit * 16;

enum class Method { Get, Head, Put, Post, Delete };

const Error ErrNoCurl = core::newKind("libcurl could not be initialised");

// An answer past its limit fails as a file read past its limit does (EFBIG).
Error tooLarge(const std::string& shown, std::int64_t limit) {
  return core::sysError(EFBIG, fmt::format("{} is larger than {} bytes", shown, limit));
}
constexpr std::string_view kUnsignedPayload = "UNSIGNED-PAYLOAD";

std::string hashHex(std::string_view bytes) { return core::hexEncode(core::sha256(core::asBytes(bytes))); }

// One curl handle per thread, reset for each request: it keeps its connections between requests.
struct ThreadHandle {
  CURL* curl = nullptr;
  ThreadHandle() : curl(curl_easy_init()) {}
  ~ThreadHandle() {
    if (curl != nullptr) curl_easy_cleanup(curl);
  }
  ThreadHandle(const ThreadHandle&) = delete;
  ThreadHandle& operator=(const ThreadHandle&) = delete;
};

CURL* threadCurl() {
  static const bool initialised = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!initialised) return nullptr;
  thread_local ThreadHandle handle;
  if (handle.curl != nullptr) curl_easy_reset(handle.curl);
  return handle.curl;
}

struct CurlHeaders {
  curl_slist* list = nullptr;
  ~CurlHeaders() { curl_slist_free_all(list); }
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
};

struct ReadState {
  const S3FileBody* body = nullptr;
  std::int64_t sent = 0;
  std::optional<Error> error;
};

std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* st = static_cast<ReadState*>(user);
  const S3FileBody& b = *st->body;
  const std::int64_t left = b.length - st->sent;
  if (left <= 0) return 0;
  const auto want = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(size * count)));
  auto got = core::readFullAt(b.fd, std::span(reinterpret_cast<std::uint8_t*>(buffer), want), b.offset + st->sent,
                              "the file being uploaded");
  if (!got) {
    st->error = got.error();
    return CURL_READFUNC_ABORT;
  }
  const std::size_t n = *got;
  if (n == 0) {
    st->error = Error("the file being uploaded became shorter while it was read");
    return CURL_READFUNC_ABORT;
  }
  if (b.see) b.see(reinterpret_cast<const std::uint8_t*>(buffer), n);
  st->sent += static_cast<std::int64_t>(n);
  // The last bytes are handed over only once the whole body has passed its check, so a body
  // that fails it never completes on the store.
  if (st->sent == b.length && b.finish) {
    if (auto s = b.finish(); !s) {
      st->error = s.error();
      return CURL_READFUNC_ABORT;
    }
  }
  return n;
}

struct Sink {
  std::string* body = nullptr;
  std::int64_t limit = 0;
};

// Past the limit the transfer stops; the one byte over it tells the caller.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  const auto room = static_cast<std::size_t>(sink->limit + 1) -
                    std::min(sink->body->size(), static_cast<std::size_t>(sink->limit + 1));
  sink->body->append(data, std::min(n, room));
  return n <= room ? n : 0;
}

std::size_t collectHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* out = static_cast<std::map<std::string, std::string>*>(user);
  const std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    const auto first = value.find_first_not_of(" \t");
    const auto last = value.find_last_not_of(" \t\r\n");
    (*out)[name] = first == std::string::npos ? "" : value.substr(first, last - first + 1);
  }
  return size * count;
}

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

// Built with named fields: send({.method = Method::Put, .key = key, .body = text}).
struct S3Client::Request {
  Method method = Method::Get;
  std::string key{};    // "" for the bucket itself
  std::string query{};  // already encoded, parameters in name order
  std::string_view body{};
  const S3FileBody* file = nullptr;
  std::vector<std::string> headers{};
  std::int64_t limit = kErrorBodyLimit;  // of the answer's body
  // Clean-up after an interruption (aborting an upload) still goes out.
  bool evenIfInterrupted = false;
};

struct S3Client::Response {
  long status = 0;
  std::string body;
  std::map<std::string, std::string> headers;
};

std::string s3Escape(std::string_view text, bool keepSlash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0 || c == '-' || c == '.' || c == '_' || c == '~' || (keepSlash && c == '/')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

bool isS3Url(std::string_view text) { return text.starts_with("s3://"); }

core::Result<S3Location> parseS3Url(std::string_view text) {
  if (!isS3Url(text)) return fail(core::errorf("{} is not an s3://BUCKET/PREFIX address", core::quote(text)));
  std::string_view rest = text.substr(5);
  const auto slash = rest.find('/');
  S3Location loc;
  loc.bucket = std::string(rest.substr(0, slash));
  if (slash != std::string_view::npos) loc.prefix = std::string(rest.substr(slash + 1));
  // Bucket names as every S3 store accepts them: 3 to 63 lower-case letters, digits, dots, dashes.
  const bool bucketOk = loc.bucket.size() >= 3 && loc.bucket.size() <= 63 &&
                        std::all_of(loc.bucket.begin(), loc.bucket.end(), [](char c) {
                          return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
                        });
  if (!bucketOk) return fail(core::errorf("{} does not name a valid bucket", core::quote(text)));
  while (loc.prefix.starts_with('/')) loc.prefix.erase(0, 1);
  if (!loc.prefix.empty() && !loc.prefix.ends_with('/')) loc.prefix += '/';
  for (std::size_t start = 0; start < loc.prefix.size();) {
    const auto end = loc.prefix.find('/', start);
    const std::string_view seg(loc.prefix.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..")
      return fail(core::errorf("{} has an empty, \".\" or \"..\" segment in its prefix", core::quote(text)));
    start = end + 1;
  }
  return loc;
}

core::Result<S3Config> s3ConfigFromEnvironment(const std::string* endpointOption) {
  S3Config c;
  if (endpointOption != nullptr) {
    c.endpoint = *endpointOption;
  } else if (const char* v = env("AWS_ENDPOINT_URL")) {
    c.endpoint = v;
  }
  if (c.endpoint.empty()) return fail(Error("no object-store endpoint: give --endpoint URL or set AWS_ENDPOINT_URL"));
  if (!c.endpoint.starts_with("http://") && !c.endpoint.starts_with("https://"))
    return fail(core::errorf("object-store endpoint {} must be an http or https URL", core::quote(c.endpoint)));
  while (c.endpoint.ends_with('/')) c.endpoint.pop_back();
  const char* region = env("AWS_REGION");
  if (region == nullptr) region = env("AWS_DEFAULT_REGION");
  c.region = region != nullptr ? region : "us-east-1";
  const char* id = env("AWS_ACCESS_KEY_ID");
  const char* secret = env("AWS_SECRET_ACCESS_KEY");
  if (id == nullptr || secret == nullptr)
    return fail(Error("no object-store credentials: set AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY"));
  c.accessKey = id;
  c.secretKey = secret;
  return c;
}

S3Client::S3Client(S3Config config, std::string bucket) : config_(std::move(config)), bucket_(std::move(bucket)) {}

std::string S3Client::shown(const std::string& key) const { return "s3://" + bucket_ + "/" + key; }

std::string S3Client::urlOf(const std::string& key, const std::string& query) const {
  std::string url = config_.endpoint + "/" + bucket_;
  if (!key.empty()) url += "/" + s3Escape(key, true);
  if (!query.empty()) url += "?" + query;
  return url;
}

core::Result<S3Client::Response> S3Client::send(const Request& request) const {
  Request r = request;
  if (goOnWhenInterrupted_) r.evenIfInterrupted = true;
  const std::string url = urlOf(r.key, r.query);
  const std::string sigv4 = "aws:amz:" + config_.region + ":s3";
  const std::string payload =
      r.file != nullptr ? (r.file->payloadSha256.empty() ? std::string(kUnsignedPayload) : r.file->payloadSha256)
                        : hashHex(r.body);
  std::optional<Error> transportError;
  Response resp;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(250 << attempt));
    if (!r.evenIfInterrupted) {
      if (auto st = stopIfInterrupted(); !st) return fail(st.error());
    }
    CURL* c = threadCurl();
    if (c == nullptr) return fail(ErrNoCurl);
    resp = Response{};
    CurlHeaders headers;
    headers.add("x-amz-content-sha256: " + payload);
    for (const auto& h : r.headers) headers.add(h);
    ReadState read;
    read.body = r.file;
    if (r.file != nullptr && r.file->restart) r.file->restart();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_AWS_SIGV4, sigv4.c_str());
    curl_easy_setopt(c, CURLOPT_USERNAME, config_.accessKey.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, config_.secretKey.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 10L);
    // A store that stops answering is given up on after 60 s without progress.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 60L);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    Sink sink{&resp.body, r.limit};
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    if (!r.evenIfInterrupted) {
      // A transfer under way stops within a moment of Ctrl-C; the store keeps nothing of it.
      curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(
          c, CURLOPT_XFERINFOFUNCTION,
          +[](void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int { return interrupted() ? 1 : 0; });
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &resp.headers);
    if (r.method == Method::Head) {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (r.method == Method::Put) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      if (r.file != nullptr) {
        curl_easy_setopt(c, CURLOPT_READFUNCTION, readBody);
        curl_easy_setopt(c, CURLOPT_READDATA, &read);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.file->length));
      } else {
        static thread_local std::string_view pending;
        pending = r.body;
        curl_easy_setopt(
            c, CURLOPT_READFUNCTION, +[](char* buf, std::size_t size, std::size_t n, void*) {
              const std::size_t take = std::min(pending.size(), size * n);
              std::copy_n(pending.data(), take, buf);
              pending.remove_prefix(take);
              return take;
            });
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      }
    } else if (r.method == Method::Post) {
      curl_easy_setopt(c, CURLOPT_POST, 1L);
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
    } else if (r.method == Method::Delete) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "DELETE");
    }
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.list);
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_ABORTED_BY_CALLBACK && interrupted()) return fail(ErrInterrupted);
    if (read.error) return fail(*read.error);  // the body's own fault: trying again cannot help
    if (rc == CURLE_WRITE_ERROR && static_cast<std::int64_t>(resp.body.size()) > r.limit) {
      return fail(tooLarge(shown(r.key), r.limit));
    }
    if (rc != CURLE_OK) {
      transportError = core::errorf("{}: {} ({})", shown(r.key), curl_easy_strerror(rc), config_.endpoint);
      continue;
    }
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &resp.status);
    transportError.reset();
    // 501 says the store lacks the feature (Swift's answer to a conditional PUT): asking again
    // only waits out the pauses.
    if (resp.status >= 500 && resp.status != 501 && attempt + 1 < kAttempts) continue;
    break;
  }
  if (transportError) return fail(*transportError);
  return resp;
}

namespace {

// "<what>: HTTP <status>[ <Code>][: <Message>]", of the kind callers act on where there is one.
Error statusError(std::string_view what, long status, const std::string& body) {
  const std::string code = xmlValue(body, "Code"), message = xmlValue(body, "Message");
  std::string text = fmt::format("{}: HTTP {}{}{}{}", what, status, code.empty() ? "" : " ", code,
                                 message.empty() ? "" : ": " + message);
  if (status == 409 || status == 412) return core::wrapAs(ErrS3PreconditionFailed, std::move(text));
  if (status == 501) return core::wrapAs(ErrS3NotImplemented, std::move(text));
  return Error(std::move(text));
}

bool ok(long status) { return status >= 200 && status < 300; }

}  // namespace

core::Result<std::optional<std::int64_t>> S3Client::head(const std::string& key) const {
  auto r = send({.method = Method::Head, .key = key});
  if (!r) return fail(r.error());
  if (r->status == 404) return std::optional<std::int64_t>{};
  if (!ok(r->status)) return fail(statusError(shown(key), r->status, r->body));
  std::int64_t size = -1;
  const std::string& len = r->headers["content-length"];
  std::from_chars(len.data(), len.data() + len.size(), size);
  return std::optional<std::int64_t>{size};
}

core::Result<std::optional<std::string>> S3Client::get(const std::string& key, std::int64_t limit) const {
  auto r = send({.method = Method::Get, .key = key, .limit = limit});
  if (!r) return fail(r.error());
  if (r->status == 404 && xmlValue(r->body, "Code") != "NoSuchBucket") return std::optional<std::string>{};
  if (!ok(r->status)) return fail(statusError(shown(key), r->status, r->body));
  if (static_cast<std::int64_t>(r->body.size()) > limit) return fail(tooLarge(shown(key), limit));
  return std::optional<std::string>{std::move(r->body)};
}

core::Status S3Client::put(const std::string& key, std::string_view body,
                           const std::vector<std::string>& headers) const {
  auto r = send({.method = Method::Put, .key = key, .body = body, .headers = headers});
  if (!r) return fail(r.error());
  if (!ok(r->status)) return fail(statusError(shown(key), r->status, r->body));
  return {};
}

core::Status S3Client::putFile(const std::string& key, const S3FileBody& body,
                               const std::vector<std::string>& headers) const {
  auto r = send({.method = Method::Put, .key = key, .file = &body, .headers = headers});
  if (!r) return fail(r.error());
  if (!ok(r->status)) return fail(statusError(shown(key), r->status, r->body));
  return {};
}

core::Status S3Client::copy(const std::string& from, const std::string& to,
                            const std::vector<std::string>& headers) const {
  std::vector<std::string> all = {"x-amz-copy-source: /" + bucket_ + "/" + s3Escape(from, true),
                                  "x-amz-metadata-directive: REPLACE"};
  all.insert(all.end(), headers.begin(), headers.end());
  auto r = send({.method = Method::Put, .key = to, .headers = all});
  if (!r) return fail(r.error());
  // A copy can fail after its 200 has been sent; the error is then in the body.
  if (!ok(r->status) || !xmlValue(r->body, "Code").empty())
    return fail(statusError(fmt::format("copy {} to {}", shown(from), shown(to)), r->status, r->body));
  return {};
}

core::Result<std::vector<S3Object>> S3Client::list(const std::string& prefix) const {
  std::vector<S3Object> out;
  std::string token;
  const auto started = std::chrono::steady_clock::now();
  for (std::size_t page = 0;; ++page) {
    const auto tooFar = [&](std::string_view what) {
      return Error(
          fmt::format("list {}: the store's listing did not end within {} ({} keys so far); the store "
                      "is misbehaving",
                      shown(prefix), what, out.size()));
    };
    if (page >= listLimits_.pages) return fail(tooFar(fmt::format("{} pages", listLimits_.pages)));
    if (out.size() >= listLimits_.keys) return fail(tooFar(fmt::format("{} keys", listLimits_.keys)));
    if (std::chrono::steady_clock::now() - started > listLimits_.time)
      return fail(tooFar(fmt::format("{} s", listLimits_.time.count())));
    std::string query;
    if (!token.empty()) query += "continuation-token=" + s3Escape(token, false) + "&";
    query += "list-type=2&prefix=" + s3Escape(prefix, false);
    auto r = send({.method = Method::Get, .query = query, .limit = kListBodyLimit});
    if (!r) return fail(r.error());
    if (!ok(r->status)) return fail(statusError(fmt::format("list {}", shown(prefix)), r->status, r->body));
    for (const std::string& entry : xmlBlocks(r->body, "Contents")) {
      S3Object o;
      o.key = xmlValue(entry, "Key");
      // Callers cut the prefix off every key: an answer naming other keys is not a listing of it.
      if (!o.key.starts_with(prefix) || o.key.size() == prefix.size())
        return fail(
            core::errorf("list {}: the store listed {}, which is not below it", shown(prefix), core::quote(o.key)));
      const std::string size = xmlValue(entry, "Size");
      std::from_chars(size.data(), size.data() + size.size(), o.size);
      out.push_back(std::move(o));
    }
    if (xmlValue(r->body, "IsTruncated") != "true") break;
    token = xmlValue(r->body, "NextContinuationToken");
    if (token.empty()) {
      return fail(core::errorf("list {}: a truncated listing without a continuation", shown(prefix)));
    }
  }
  std::sort(out.begin(), out.end(), [](const S3Object& a, const S3Object& b) { return a.key < b.key; });
  return out;
}

core::Status S3Client::remove(const std::string& key) const {
  auto r = send({.method = Method::Delete, .key = key});
  if (!r) return fail(r.error());
  if (r->status == 404 && xmlValue(r->body, "Code") != "NoSuchBucket") return {};
  if (!ok(r->status)) return fail(statusError(fmt::format("delete {}", shown(key)), r->status, r->body));
  return {};
}

core::Status S3Client::checkBucket() const {
  auto r = send({.method = Method::Get, .query = "list-type=2&max-keys=1"});
  if (!r) return fail(r.error());
  if (!ok(r->status)) return fail(statusError(fmt::format("s3://{}", bucket_), r->status, r->body));
  return {};
}

core::Result<std::string> S3Client::startMultipart(const std::string& key,
                                                   const std::vector<std::string>& headers) const {
  auto r = send({.method = Method::Post, .key = key, .query = "uploads=", .headers = headers});
  if (!r) return fail(r.error());
  const std::string what = fmt::format("start a multipart upload of {}", shown(key));
  if (!ok(r->status)) return fail(statusError(what, r->status, r->body));
  std::string id = xmlValue(r->body, "UploadId");
  if (id.empty()) return fail(core::errorf("{}: no upload id in the answer", what));
  return id;
}

core::Result<std::string> S3Client::uploadPart(const std::string& key, const std::string& uploadId, int part,
                                               const S3FileBody& body) const {
  auto r = send({.method = Method::Put,
                 .key = key,
                 .query = fmt::format("partNumber={}&uploadId={}", part, s3Escape(uploadId, false)),
                 .file = &body});
  if (!r) return fail(r.error());
  const std::string what = fmt::format("part {} of {}", part, shown(key));
  if (!ok(r->status)) return fail(statusError(what, r->status, r->body));
  std::string etag = r->headers["etag"];
  if (etag.empty()) return fail(core::errorf("{}: no ETag", what));
  return etag;
}

core::Status S3Client::completeMultipart(const std::string& key, const std::string& uploadId,
                                         const std::vector<std::string>& etags) const {
  std::string xml = "<CompleteMultipartUpload>";
  for (std::size_t i = 0; i < etags.size(); ++i) {
    xml +=
        "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + xmlEscape(etags[i]) + "</ETag></Part>";
  }
  xml += "</CompleteMultipartUpload>";
  auto r = send({.method = Method::Post,
                 .key = key,
                 .query = "uploadId=" + s3Escape(uploadId, false),
                 .body = xml,
                 .headers = {"Content-Type: application/xml"}});
  if (!r) return fail(r.error());
  if (!ok(r->status) || !xmlValue(r->body, "Code").empty())
    return fail(statusError(fmt::format("complete the multipart upload of {}", shown(key)), r->status, r->body));
  return {};
}

core::Status S3Client::abortMultipart(const std::string& key, const std::string& uploadId) const {
  auto r = send({.method = Method::Delete,
                 .key = key,
                 .query = "uploadId=" + s3Escape(uploadId, false),
                 .evenIfInterrupted = true});
  if (!r) return fail(r.error());
  if (!ok(r->status) && r->status != 404)
    return fail(statusError(fmt::format("abort the multipart upload of {}", shown(key)), r->status, r->body));
  return {};
}

core::Result<std::vector<S3Upload>> S3Client::listUploads(const std::string& prefix) const {
  std::vector<S3Upload> out;
  std::string keyMarker, idMarker;
  for (std::size_t page = 0;; ++page) {
    if (page >= listLimits_.pages || out.size() >= listLimits_.keys)
      return fail(core::errorf("list the multipart uploads of {}: the store's listing did not end", shown(prefix)));
    std::string query;
    if (!keyMarker.empty()) query += "key-marker=" + s3Escape(keyMarker, false) + "&";
    query += "prefix=" + s3Escape(prefix, false);
    if (!idMarker.empty()) query += "&upload-id-marker=" + s3Escape(idMarker, false);
    query += "&uploads=";
    auto r = send({.method = Method::Get, .query = query, .limit = kListBodyLimit});
    if (!r) return fail(r.error());
    if (!ok(r->status)) {
      return fail(statusError(fmt::format("list the multipart uploads of {}", shown(prefix)), r->status, r->body));
    }
    for (const std::string& entry : xmlBlocks(r->body, "Upload")) {
      S3Upload u;
      u.key = xmlValue(entry, "Key");
      u.uploadId = xmlValue(entry, "UploadId");
      if (!u.key.starts_with(prefix) || u.uploadId.empty()) continue;
      // An upload whose start cannot be read counts as just started: it is left alone.
      auto when = core::Timestamp::parse(xmlValue(entry, "Initiated"));
      u.initiated = when ? std::chrono::time_point_cast<std::chrono::system_clock::duration>(when->utc())
                         : std::chrono::system_clock::now();
      out.push_back(std::move(u));
    }
    if (xmlValue(r->body, "IsTruncated") != "true") break;
    keyMarker = xmlValue(r->body, "NextKeyMarker");
    idMarker = xmlValue(r->body, "NextUploadIdMarker");
    if (keyMarker.empty()) break;
  }
  return out;
}

}  // namespace vy::sign
