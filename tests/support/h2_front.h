// Test-only: nginx on loopback speaking HTTPS with HTTP/2 (ALPN "h2", HTTP/1.1 for clients
// that offer nothing else) in front of an in-process HttpServer, whose faults it passes through
// unbuffered: held headers, stalls, trickles and cut bodies. It logs every request with the
// serial number of the connection that carried it, so that a test can count connections.
// Not thread-safe (one test owns one front); log() may be read while it serves.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/nginx_server.h"
#include "tests/support/test_certs.h"

namespace vy::test {

class H2Front {
 public:
  struct Options {
    const TlsIdentity* Tls = nullptr;  // required
    int Upstream = 0;                  // the plain-http port requests are passed to
    bool Http2 = true;                 // false: HTTP/1.1 only, as a server without HTTP/2
    // Requests on one connection before nginx ends it (with GOAWAY over HTTP/2); 0: nginx's.
    int KeepaliveRequests = 0;
    // Streams of one HTTP/2 connection at once; 0: nginx's (128).
    int MaxStreams = 0;
    std::string Locations;  // more location blocks, matched before the pass-through
  };
  struct Logged {
    long Connection = 0;  // nginx's serial number of the connection
    std::string Host;     // the Host (":authority") the client sent
    std::string Uri;      // as sent, query included
    std::string Protocol;
    int Status = 0;
  };

  H2Front(const std::string& work, Options opts);

  [[nodiscard]] bool up() const { return nginx_->up(); }
  [[nodiscard]] const std::string& error() const { return nginx_->error(); }
  [[nodiscard]] int port() const { return port_; }
  // https://<host>:port
  [[nodiscard]] std::string url(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_);
  }
  // The requests answered so far, in the order nginx finished them.
  [[nodiscard]] std::vector<Logged> log() const;
  // Distinct connections among them.
  [[nodiscard]] std::size_t connections() const;

 private:
  std::string work_;
  int port_ = 0;
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace vy::test
