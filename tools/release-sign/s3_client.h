// A small client of the S3 API for publishing: path-style requests signed with AWS Signature V4
// by libcurl, with HEAD, GET, PUT (from memory or a file range), server-side copy, listing,
// DELETE and multipart uploads. Requests on a transport failure or a 5xx answer are tried again
// a few times. Thread-safe: each thread uses its own curl handle; one client may be shared.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "launcher/core/errors/error.h"

namespace vy::sign {

// Where and as whom: the endpoint is a base URL such as "http://127.0.0.1:8080". The keys are
// never printed, not even in errors.
struct S3Config {
  std::string endpoint;
  std::string region;
  std::string accessKey;
  std::string secretKey;
};

// "s3://BUCKET/PREFIX": prefix is "" or ends in "/".
struct S3Location {
  std::string bucket;
  std::string prefix;
};

[[nodiscard]] bool isS3Url(std::string_view text);
[[nodiscard]] core::Result<S3Location> parseS3Url(std::string_view text);

// The configuration from the environment: AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY, AWS_REGION
// (else AWS_DEFAULT_REGION, else "us-east-1"), and the endpoint from the option when given, else
// AWS_ENDPOINT_URL.
[[nodiscard]] core::Result<S3Config> s3ConfigFromEnvironment(const std::string* endpointOption);

// Kinds of the store's answers that callers act on (core::is); the error's text is the whole
// answer as for any other refusal. A conditional write lost to another (412, or 409 while the
// other was under way), and a request the store does not implement (501).
inline const core::Error ErrS3PreconditionFailed = core::newKind("the store refused a conditional write");
inline const core::Error ErrS3NotImplemented = core::newKind("the store does not implement the request");

struct S3Object {
  std::string key;
  std::int64_t size = 0;
};

// How far one listing may go before the store is taken to be misbehaving: a listing whose pages
// never end would otherwise grow without bound. The defaults are far above any published tree
// (millions of pieces) and below what one machine can hold.
struct S3ListLimits {
  std::size_t pages = 20'000;
  std::size_t keys = 4'000'000;
  std::chrono::seconds time{30 * 60};
};

// A multipart upload that was started and neither completed nor aborted.
struct S3Upload {
  std::string key;
  std::string uploadId;
  std::chrono::system_clock::time_point initiated;
};

// A body read from an open file: length bytes from offset. check, when set, sees every byte in
// order and is asked at the end whether they may go up; a "no" abandons the request before it
// completes, so the store keeps nothing.
struct S3FileBody {
  int fd = -1;
  std::int64_t offset = 0;
  std::int64_t length = 0;
  std::string payloadSha256;  // the body's hash when known, else the request is unsigned-payload
  std::function<void()> restart;
  std::function<void(const std::uint8_t*, std::size_t)> see;
  std::function<core::Status()> finish;
};

class S3Client {
 public:
  S3Client(S3Config config, std::string bucket);

  [[nodiscard]] const std::string& bucket() const { return bucket_; }

  // The size of key, or none when it does not exist.
  [[nodiscard]] core::Result<std::optional<std::int64_t>> head(const std::string& key) const;
  // The bytes of key (at most limit), or none when it does not exist; more than limit fails
  // with EFBIG, as a file read past its limit does.
  [[nodiscard]] core::Result<std::optional<std::string>> get(const std::string& key, std::int64_t limit) const;
  // headers are whole lines such as "Content-Type: application/json".
  [[nodiscard]] core::Status put(const std::string& key, std::string_view body,
                                 const std::vector<std::string>& headers) const;
  [[nodiscard]] core::Status putFile(const std::string& key, const S3FileBody& body,
                                     const std::vector<std::string>& headers) const;
  // Server-side copy of an object of this bucket, with headers in place of the source's.
  [[nodiscard]] core::Status copy(const std::string& from, const std::string& to,
                                  const std::vector<std::string>& headers) const;
  // Every object whose key starts with prefix, in key order, within the listing limits.
  [[nodiscard]] core::Result<std::vector<S3Object>> list(const std::string& prefix) const;
  void setListLimits(S3ListLimits limits) { listLimits_ = limits; }
  // Requests of this client still go out after Ctrl-C: for clean-up such as releasing a lock.
  void goOnWhenInterrupted() { goOnWhenInterrupted_ = true; }
  // Deleting a key that does not exist succeeds.
  [[nodiscard]] core::Status remove(const std::string& key) const;
  // Fails when the bucket does not exist or cannot be read with these keys.
  [[nodiscard]] core::Status checkBucket() const;

  // Multipart upload: start, each part (numbered from 1) gives its ETag, then complete or abort.
  [[nodiscard]] core::Result<std::string> startMultipart(const std::string& key,
                                                         const std::vector<std::string>& headers) const;
  [[nodiscard]] core::Result<std::string> uploadPart(const std::string& key, const std::string& uploadId, int part,
                                                     const S3FileBody& body) const;
  [[nodiscard]] core::Status completeMultipart(const std::string& key, const std::string& uploadId,
                                               const std::vector<std::string>& etags) const;
  [[nodiscard]] core::Status abortMultipart(const std::string& key, const std::string& uploadId) const;
  // The incomplete multipart uploads of keys below prefix, within the listing limits.
  [[nodiscard]] core::Result<std::vector<S3Upload>> listUploads(const std::string& prefix) const;

  // "s3://bucket/key", as messages name objects.
  [[nodiscard]] std::string shown(const std::string& key) const;

 private:
  struct Request;
  struct Response;
  [[nodiscard]] core::Result<Response> send(const Request& request) const;
  [[nodiscard]] std::string urlOf(const std::string& key, const std::string& query) const;

  S3Config config_;
  std::string bucket_;
  S3ListLimits listLimits_;
  bool goOnWhenInterrupted_ = false;
};

// Percent-encodes everything but the unreserved characters; with keepSlash, "/" stays.
[[nodiscard]] std::string s3Escape(std::string_view text, bool keepSlash);

}  // namespace vy::sign
