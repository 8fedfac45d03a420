// The HTTP side of one asset client on libcurl: transfer loops, each a multi handle driven by
// a thread of its own, carry every request of the client. An HTTPS server that speaks HTTP/2
// gets requests at once over one connection, and over a further one (up to a small bound) for
// a large file beside another; HTTP/1.1 (and plain
// http) takes one request per connection, up to transferLoop::kMaxHostConnections per host.
// get() may be called from several threads at once; each call blocks until its response is
// read, and the body's writer is called on the calling thread, never on a loop's.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/net/download_control.h"
#include "launcher/core/net/pin_verifier.h"
#include "launcher/core/net/transfer.h"

struct curl_slist;

namespace vy::core {

struct httpSettings {
  std::chrono::milliseconds timeout{60000};  // whole request, body included
  std::vector<Digest> pins;                  // empty: no pin check
  std::string extraCAFile;                   // trusted besides the system's store
  std::string caFile;                        // when set, trusted instead of the system's store
  // A body that brings fewer than stallBytes in stallWindow is broken off; a zero window: never.
  std::int64_t stallBytes = 1024;
  std::chrono::milliseconds stallWindow{15000};
  // The limit and pause that every body with a writer (game files, pieces) obeys; none: neither.
  std::shared_ptr<downloadControl> control;
};

class transferLoop;
class easyPool;
struct easyHandle;

class httpSession {
 public:
  explicit httpSession(httpSettings settings);
  ~httpSession();
  httpSession(const httpSession&) = delete;
  httpSession& operator=(const httpSession&) = delete;

  // One GET of url (redirects followed), its body into t. Without a final response (and when
  // paused) the outcome's error reads `Get "<url>": <why>`.
  [[nodiscard]] Outcome get(const std::string& url, Transfer& t);

  // Connections that this session's requests opened so far, redirects and retries included.
  [[nodiscard]] std::int64_t connectionsOpened() const { return connections_.load(); }

 private:
  // Its lasting options, given to each new pooled handle.
  void setUp(easyHandle& h);
  // What to do after an attempt: nothing more, send it again (it went down with its connection
  // before any answer), or send it again over HTTP/1.1 (its HTTP/2 connection broke on headers).
  enum class retryAs { no, again, http1 };
  // One attempt, over HTTP/1.1 alone when http1.
  [[nodiscard]] Outcome getOnce(const std::string& url, const std::string& origin, Transfer& t, bool http1,
                                retryAs& next);
  // Whether the last answer from an https origin ("https://host:port") came over HTTP/2.
  [[nodiscard]] bool knownMultiplexed(const std::string& origin);
  void noteAnswer(const std::string& origin, bool multiplexed);

  struct shareGone {
    void operator()(void* share) const;
  };
  struct headersGone {
    void operator()(curl_slist* list) const;
  };

  // Destroyed from the last up: the lanes (their loops), the handles, then what they share.
  httpSettings settings_;
  std::optional<pinVerifier> pins_;
  std::mutex shareLocks_[8];
  std::unique_ptr<void, shareGone> share_;  // CURLSH*
  std::unique_ptr<curl_slist, headersGone> revalidateHeaders_;
  std::unique_ptr<easyPool> handles_;
  std::atomic<std::int64_t> connections_{0};
  std::mutex originsMu_;
  std::set<std::string> multiplexedOrigins_;
  // The transfer loops, each with connections of its own; the first made with the session,
  // the others for large bodies beside each other.
  struct lane {
    std::unique_ptr<transferLoop> loop;
    int large = 0;  // large bodies in flight on it
  };
  // A request's place on a lane, given up when it ends.
  struct laneSeat;
  // The lane for a request: the first unless it is a large body to an HTTP/2 origin.
  [[nodiscard]] laneSeat takeLane(bool large);
  void leaveLane(std::size_t index, bool large);
  std::mutex lanesMu_;
  std::vector<lane> lanes_;
};

}  // namespace vy::core
