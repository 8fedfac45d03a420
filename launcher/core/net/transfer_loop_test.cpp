/*
 * Runs the loop against a local HTTP server that holds its replies back, so that requests are
 * known to overlap. Each test submits its requests, waits until the server has seen them all, then
 * aborts, pauses or does nothing, and reads a result only after the request is done. The requests
 * leave origin empty, so they pass no gate.
 */
#include "launcher/core/net/transfer_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/eventually.h"
#include "tests/support/http_server.h"

namespace vy::core {
namespace {

using test::HttpServer;
using test::ok;
using test::Reply;

// One request of the loop with its own easy handle, its body kept in memory.
struct loopRequest {
  // The request refers to t and easy, so both are declared before it. libcurl keeps the address of
  // r, which therefore must not move; a vector of these holds pointers. No progress callback is
  // set, so an early end comes from the loop itself and not from the header or stall watch.
  loopRequest(const std::string& url, downloadControl* control = nullptr)
      : t(limited(1 << 20)), easy(curl_easy_init()), r(t, {}, easy) {
    r.control = control;
    curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
    // The loop finds the request again through this pointer when libcurl reports the handle as
    // finished.
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &r);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &r);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onWrite);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &r);
    curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, onPrereq);
    curl_easy_setopt(easy, CURLOPT_PREREQDATA, &r);
  }
  ~loopRequest() { curl_easy_cleanup(easy); }
  [[nodiscard]] bool done() {
    std::lock_guard lock(r.mu);
    return r.done;
  }
  // Once this returns the loop no longer touches the request, and its fields and body can be read
  // without the lock.
  void wait() {
    std::unique_lock lock(r.mu);
    r.cv.wait(lock, [&] { return r.done; });
  }
  [[nodiscard]] std::string body() const { return std::string(t.body.begin(), t.body.end()); }

  static Transfer limited(std::int64_t limit) {
    Transfer t;
    t.limit = limit;
    return t;
  }

  Transfer t;
  CURL* easy;
  request r;
};

Reply held(std::string body, std::chrono::milliseconds before) {
  Reply reply = ok(std::move(body));
  reply.StallBeforeHeaders = before;
  return reply;
}

TEST(TransferLoop, CarriesRequestsAtOnceAndHandsEachBack) {
  HttpServer server(HttpServer::Options{0, nullptr, 16});
  const int n = 8;
  for (int i = 0; i < n; ++i) {
    // One after another, eight replies of 3 seconds would take 24. The server must see all eight
    // within 2.5 seconds, before even the first reply is due.
    server.serve("/f" + std::to_string(i), held("body " + std::to_string(i), std::chrono::seconds(3)));
  }
  transferLoop loop(nullptr);
  ASSERT_TRUE(loop.ok());
  std::vector<std::unique_ptr<loopRequest>> rs;
  for (int i = 0; i < n; ++i) {
    rs.push_back(std::make_unique<loopRequest>(server.url() + "/f" + std::to_string(i)));
    loop.submit(&rs.back()->r);
  }
  // All are at the server together, none waiting for another to end.
  EXPECT_TRUE(test::eventually([&] { return server.requests().size() == static_cast<size_t>(n); },
                               std::chrono::milliseconds(2500)));
  for (int i = 0; i < n; ++i) {
    SCOPED_TRACE(i);
    rs[static_cast<size_t>(i)]->wait();
    EXPECT_EQ(rs[static_cast<size_t>(i)]->r.rc, CURLE_OK);
    EXPECT_EQ(rs[static_cast<size_t>(i)]->r.status, 200);
    EXPECT_EQ(rs[static_cast<size_t>(i)]->body(), "body " + std::to_string(i));
  }
}

// Asked from another thread, the loop ends a request at once, whatever the server does, and
// the requests beside it go on.
TEST(TransferLoop, AnAbortEndsOnlyThatRequest) {
  HttpServer server(HttpServer::Options{0, nullptr, 4});
  server.serve("/slow", held("slow", std::chrono::seconds(20)));
  server.serve("/quick", held("quick", std::chrono::milliseconds(500)));
  transferLoop loop(nullptr);
  loopRequest slow(server.url() + "/slow");
  loopRequest quick(server.url() + "/quick");
  loop.submit(&slow.r);
  loop.submit(&quick.r);
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 2; }));
  const auto asked = std::chrono::steady_clock::now();
  // The flag is set before the wake, so the round that follows sees it.
  slow.r.abortWanted = true;
  loop.wake();
  slow.wait();
  // Far below the 20 seconds the server holds the reply, so the end cannot have come from the
  // server.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
  EXPECT_EQ(slow.r.rc, CURLE_ABORTED_BY_CALLBACK);
  quick.wait();
  EXPECT_EQ(quick.r.rc, CURLE_OK);
  EXPECT_EQ(quick.body(), "quick");
}

// A pause ends the requests under the control where they are, marked as paused, and leaves
// those without one (envelopes, keys) alone.
TEST(TransferLoop, APauseEndsTheControlledRequests) {
  HttpServer server(HttpServer::Options{0, nullptr, 4});
  server.serve("/file", held("file", std::chrono::seconds(20)));
  server.serve("/envelope", held("envelope", std::chrono::milliseconds(800)));
  // Declared before the loop, whose destructor still unsubscribes from it.
  downloadControl control;
  transferLoop loop(&control);
  loopRequest file(server.url() + "/file", &control);
  loopRequest envelope(server.url() + "/envelope");
  loop.submit(&file.r);
  loop.submit(&envelope.r);
  ASSERT_TRUE(test::eventually([&] { return server.requests().size() == 2; }));
  // No wake() is needed here: the loop subscribed to the control and is woken by it.
  control.pause();
  file.wait();
  // The result code is the same as for an abort; this flag tells the two apart.
  EXPECT_TRUE(file.r.pausedOff);
  EXPECT_EQ(file.r.rc, CURLE_ABORTED_BY_CALLBACK);
  envelope.wait();
  EXPECT_FALSE(envelope.r.pausedOff);
  EXPECT_EQ(envelope.r.rc, CURLE_OK);
  EXPECT_EQ(envelope.body(), "envelope");
}

}  // namespace
}  // namespace vy::core
