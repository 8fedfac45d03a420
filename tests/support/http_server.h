// A loopback HTTP or HTTPS server for tests, with fault injection: fixed bodies and
// statuses, chunked and gzip transfer, bodies cut off mid-transfer, answers held back
// before their headers or after them, bodies trickled in small pieces, huge bodies made as they
// are sent, and redirects. It records every request it saw.
// Routes may be changed and requests read from the test thread while it serves.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/test_certs.h"

namespace httplib {
class Server;
}

namespace vy::test {

enum class BodyForm {
  Length,       // Content-Length
  Chunked,      // chunked transfer encoding
  Gzip,         // Content-Encoding: gzip with Content-Length of the compressed bytes
  GzipChunked,  // gzip and chunked
};

// How a request with "Range: bytes=N-" is answered (Length bodies only): the rest with 206 as
// a server that supports ranges does, or one of the ways a server gets it wrong.
enum class RangeAnswer {
  Honour,          // 206 "bytes N-(size-1)/size" and the rest; 416 when N is past the end
  Ignore,          // 200 and the whole body
  OtherStart,      // 206 for the range from N-1 and its bytes
  OtherLength,     // 206 "bytes N-(size-2)/size", one byte short
  LargerTotal,     // 206 "bytes N-size/(size+1)": a file one byte longer
  NotSatisfiable,  // 416
  Encoded,         // 206 of the right range, but gzip-encoded
};

struct Reply {
  int Status = 200;
  std::string Body;
  BodyForm Form = BodyForm::Length;
  // Body bytes (after compression) sent before the connection is dropped; -1: all.
  std::int64_t CutAfter = -1;
  std::string Location;                             // sent as the Location header when set
  std::chrono::milliseconds StallBeforeHeaders{0};  // ends early when the server stops
  // After the headers, nothing for this long, then the connection is dropped; ends early
  // when the server stops.
  std::chrono::milliseconds StallAfterHeaders{0};
  // The body goes out in pieces of this many bytes (0: the server's own), each held back
  // this long first: a trickle.
  std::size_t PieceBytes = 0;
  std::chrono::milliseconds PieceDelay{0};
  // The body is padded with "A" up to this many bytes, made as they are sent, so that a test
  // can serve a huge body without holding it (not with the gzip forms).
  std::size_t FillTo = 0;
  std::vector<std::pair<std::string, std::string>> Headers;
  RangeAnswer Range = RangeAnswer::Honour;
};

[[nodiscard]] inline Reply ok(std::string body, BodyForm form = BodyForm::Length) {
  Reply r;
  r.Body = std::move(body);
  r.Form = form;
  return r;
}
[[nodiscard]] inline Reply status(int code, std::string body = {}) {
  Reply r;
  r.Status = code;
  r.Body = std::move(body);
  return r;
}
[[nodiscard]] inline Reply redirect(std::string location, int code = 302) {
  Reply r;
  r.Status = code;
  r.Location = std::move(location);
  return r;
}

struct SeenRequest {
  std::string Method;
  std::string Path;    // decoded
  std::string Target;  // as sent: encoded path and query
  std::string Query;   // the raw query, without "?"
  int RemotePort = 0;
  std::multimap<std::string, std::string> Headers;  // names lower-cased

  [[nodiscard]] std::string header(std::string_view lowerName) const;
};

class HttpServer {
 public:
  struct Options {
    int Port = 0;                      // 0: any free port
    const TlsIdentity* Tls = nullptr;  // HTTPS with this identity when set
    int Threads = 0;                   // requests served at once; 0: the library's (one a core)
  };
  HttpServer() : HttpServer(Options{}) {}
  explicit HttpServer(const TlsIdentity& tls) : HttpServer(Options{0, &tls}) {}
  explicit HttpServer(Options opts);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // scheme://127.0.0.1:port, or with another host name for the same server.
  [[nodiscard]] std::string url(std::string_view host = "127.0.0.1") const;

  // Answers GET of this exact (decoded) path; anything unrouted gets 404.
  void serve(const std::string& path, Reply reply);
  // Every request seen so far, in order of arrival.
  [[nodiscard]] std::vector<SeenRequest> requests() const;
  [[nodiscard]] size_t count(std::string_view path) const;
  // Body bytes handed to connections so far for requests of this path (a body cut, or
  // never read by its client, counts what went out).
  [[nodiscard]] std::int64_t sent(std::string_view path) const;

  void stop();

 private:
  // Waits for d or until the server stops; false when it stopped.
  bool holdFor(std::chrono::milliseconds d);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  bool stopping_ = false;
  std::map<std::string, Reply> routes_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, std::int64_t, std::less<>> sent_;
};

// A loopback port that nothing listens on (connections are refused).
[[nodiscard]] int closedPort();

// gzip-compressed bytes.
[[nodiscard]] std::string gzipBytes(std::string_view data);
// gzip of n zero bytes, compressed piece by piece: a small body that decodes to a huge one.
[[nodiscard]] std::string gzipZeros(std::size_t n);

}  // namespace vy::test
