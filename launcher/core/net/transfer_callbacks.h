// The state of one GET on its way through libcurl, and libcurl's callbacks over it: response
// headers (status, redirects, Content-Range), body pieces (limit, drain, the caller's inbox,
// the bandwidth limit), the moment a request is sent, and the watches for late headers and
// stalled bodies. The callbacks run on the transfer loop's thread.
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "launcher/core/net/download_control.h"
#include "launcher/core/net/transfer.h"

namespace vy::core {

// libcurl has no option for the wait between sending a request and its response headers
// (CURLOPT_SERVER_RESPONSE_TIMEOUT is FTP only); the progress callback enforces it.
inline constexpr auto kResponseHeaderWait = std::chrono::seconds(30);
// Body bytes received for a writer and not yet taken by the caller's thread: past this the
// transfer pauses until the caller has taken them, so each stream holds at most about twice
// this (what waits and what is being written), whatever the file's size.
inline constexpr std::size_t kInboxBytes = 256 * 1024;
// Response headers: libcurl refuses a single header line past CURL_MAX_HTTP_HEADER with a
// bare out-of-memory code, and all headers past its own total with a text of its own; the
// total is held below libcurl's here, so that both read as what they are.
inline constexpr std::int64_t kMaxHeaderLineKiB = CURL_MAX_HTTP_HEADER / 1024;
inline constexpr std::int64_t kMaxHeaderBytes = 256 * 1024;

// The stall rule over a response body: fewer than bytes in window breaks it off; a zero
// window: never.
struct stallRule {
  std::int64_t bytes = 1024;
  std::chrono::milliseconds window{15000};
};

struct contentRange {
  std::int64_t first = 0, last = 0, total = 0;
};

// "bytes first-last/total" of a Content-Range header value; nothing for any other form.
[[nodiscard]] std::optional<contentRange> parseContentRange(std::string_view v);

// The state of one get(). The loop thread alone touches the transfer's fields and the parts
// marked so; the caller's thread reads them once done is set. The rest is shared under mu.
struct request {
  using Clock = std::chrono::steady_clock;

  request(Transfer& transfer, stallRule s, CURL* e)
      : t(transfer),
        stall(s),
        easy(e),
        limit(transfer.limit),
        stop(transfer.out != nullptr ? transfer.out->cancellation() : std::stop_token{}) {}
  Transfer& t;
  const stallRule stall;
  CURL* easy;
  std::string origin;  // scheme://host:port of an https URL, else empty

  // What arrived, as Outcome tells it. The loop thread's, but writeErr, which the caller's
  // thread sets while it writes.
  long status = 0;
  std::int64_t limit;  // of the body still to come: less the start of a taken rest
  std::int64_t count = 0;
  bool limitReached = false;
  bool rangeTaken = false;
  std::optional<Error> writeErr;  // the writer refused a piece

  // The loop thread's.
  bool inMulti = false;
  bool connected = false;  // a connection carries the request: it is about to be sent
  long blockStatus = 0;
  bool blockHasLocation = false;
  std::optional<contentRange> blockRange;  // the block's Content-Range, when it parsed
  bool blockEncoded = false;               // the block names a Content-Encoding other than identity
  bool final = false;                      // the headers of the response that is not followed arrived
  bool cutOff = false;                     // the write callback ended the transfer on purpose
  std::int64_t drained = 0;
  std::optional<Clock::time_point> sentAt;
  bool headerSeen = false;
  bool headerTimeout = false;
  std::int64_t headerBytes = 0;  // of the responses of this request, redirects included
  bool headersTooLarge = false;
  // The stall watch over the final response's body: when the current window began and how
  // many bytes had arrived by then.
  std::optional<Clock::time_point> windowStart;
  curl_off_t windowBytes = 0;
  bool stalled = false;
  bool paused = false;  // the transfer waits for the caller's thread to take the inbox
  // The player's limit and pause apply: a body with a writer, when the session has a control.
  downloadControl* control = nullptr;
  bool ratePaused = false;          // the transfer waits for the limit to let bytes through
  std::int64_t windowAdmitted = 0;  // the control's count when the stall window began
  bool pausedOff = false;           // ended by a pause

  // Shared with the caller's thread.
  std::mutex mu;
  std::condition_variable cv;
  std::deque<Bytes> inbox;  // body pieces for the writer, in order
  std::size_t queued = 0;   // bytes in inbox
  bool waitsForTaker = false;
  bool writerFailed = false;
  bool done = false;  // the loop has let go of the handle; rc is the result
  CURLcode rc = CURLE_OK;

  // Set from any thread; the loop looks at them on every round.
  std::atomic<bool> abortWanted{false};
  std::atomic<bool> resumeWanted{false};

  std::stop_token stop;  // the writer's: requested once the body is no longer wanted

  void abandon() {
    if (!writeErr) writeErr = Error("the download was abandoned");
    cutOff = true;
  }
};

// libcurl's callbacks; userdata is the request.
size_t onHeader(char* buf, size_t size, size_t items, void* userdata);
size_t onWrite(char* data, size_t size, size_t items, void* userdata);
int onPrereq(void* userdata, char*, char*, int, int);
// Also watches for a stalled body: libcurl's own low-speed check averages over a few seconds
// and starts with the request, so it would mix the wait for headers into the window. Called
// about once a second when nothing arrives.
int onProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t);

}  // namespace vy::core
