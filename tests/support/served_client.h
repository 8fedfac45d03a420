// Test-only: the real asset client against the fault-injecting test server, either straight
// over HTTP/1.1 or through nginx speaking HTTP/2 over TLS in front of it, so that one test body
// runs on both. Routes and requests stay the test server's either way.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "launcher/core/net/client.h"
#include "tests/support/h2_front.h"
#include "tests/support/http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certs.h"

namespace vy::test {

enum class Transport { Http11, Http2 };

inline std::string transportName(const ::testing::TestParamInfo<Transport>& info) {
  return info.param == Transport::Http2 ? "Http2" : "Http11";
}

class ServedClient {
 public:
  // keepaliveRequests: requests on one HTTP/2 connection before nginx ends it; 0: nginx's.
  // opts: the client's options besides the CA file an HTTP/2 front needs.
  explicit ServedClient(Transport transport, int keepaliveRequests = 0, std::string_view channel = "linux-x86_64",
                        std::chrono::milliseconds timeout = std::chrono::seconds(10), core::ClientOptions opts = {})
      : identity_(ca_.issueServer("Brimwal Test Realm")) {
    std::string url = server.url();
    if (transport == Transport::Http2) {
      H2Front::Options o;
      o.Tls = &identity_;
      o.Upstream = server.port();
      o.KeepaliveRequests = keepaliveRequests;
      front = std::make_unique<H2Front>(dir_ / "front", o);
      EXPECT_TRUE(front->up()) << front->error();
      url = front->url();
      opts.extraCAFile = ca_.writePem(dir_ / "ca.pem").string();
    }
    auto c = core::Client::NewClient(url, {}, channel, {}, timeout, opts);
    EXPECT_TRUE(c) << c.error().text();
    if (c) client = std::move(*c);
  }

 private:
  TempDir dir_;
  TestCA ca_;
  TlsIdentity identity_;

 public:
  // Many threads, so that dozens of requests can be held at once.
  HttpServer server{HttpServer::Options{0, nullptr, 100}};
  std::unique_ptr<H2Front> front;  // only over HTTP/2
  std::unique_ptr<core::Client> client;
};

}  // namespace vy::test
