#include "launcher/core/net/http_session.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/errors/quote.h"
#include "launcher/core/net/tls_backend.h"

namespace vy::core {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl has no option for the wait between sending a request and its response headers
// (CURLOPT_SERVER_RESPONSE_TIMEOUT is FTP only); the progress callback enforces it.
constexpr auto kResponseHeaderWait = std::chrono::seconds(30);
// Connect phase: in libcurl it covers TCP and the TLS handshake together.
constexpr long kConnectTimeoutMs = 10000;
constexpr long kKeepAliveSeconds = 30;
constexpr long kExpectContinueMs = 1000;
constexpr long kIdleConnectionSeconds = 90;
constexpr long kMaxRedirects = 10;
// Idle easy handles kept for reuse, each with its receive buffer of kBufferSize: one for each
// request of an installer at its most.
constexpr size_t kIdleHandles = 64;
constexpr long kBufferSize = 128 * 1024;
// Idle connections kept for reuse, over all hosts.
constexpr long kIdleConnections = 16;
// Streams of one HTTP/2 connection at once; the server's own limit applies when lower.
constexpr long kStreamsPerConnection = 100;
// Body bytes received for a writer and not yet taken by the caller's thread: past this the
// transfer pauses until the caller has taken them, so each stream holds at most about twice
// this (what waits and what is being written), whatever the file's size.
constexpr std::size_t kInboxBytes = 256 * 1024;
// The loop's longest sleep: the progress callbacks, which watch the waits for headers and
// for body bytes, run at least this often.
constexpr long kLoopTickMs = 1000;
// A request lost with a closing HTTP/2 connection before any answer is sent again this often.
constexpr int kRetriesOnLostStream = 2;
// Response headers: libcurl refuses a single header line past CURL_MAX_HTTP_HEADER with a
// bare out-of-memory code, and all headers past its own total with a text of its own; the
// total is held below libcurl's here, so that both read as what they are.
constexpr std::int64_t kMaxHeaderLineKiB = CURL_MAX_HTTP_HEADER / 1024;
constexpr std::int64_t kMaxHeaderBytes = 256 * 1024;

struct contentRange {
  std::int64_t first = 0, last = 0, total = 0;
};

// The state of one get(). The loop thread alone touches the transfer's fields and the parts
// marked so; the caller's thread reads them once done is set. The rest is shared under mu.
struct request {
  request(Transfer& transfer, const httpSettings& s, CURL* e)
      : t(transfer),
        settings(s),
        easy(e),
        stop(transfer.out != nullptr ? transfer.out->cancellation() : std::stop_token{}) {}
  Transfer& t;
  const httpSettings& settings;
  CURL* easy;
  std::string origin;  // scheme://host:port of an https URL, else empty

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
    if (!t.writeErr) t.writeErr = Error("the download was abandoned");
    cutOff = true;
  }
};

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
  }
  return true;
}

// libcurl takes plain http's proxy only from the lower-case http_proxy (the upper-case name
// can be set by a CGI request header); this program is no CGI script and honours both, the
// lower-case one first. The result is the upper-case value when it is the one in force, else
// null, which leaves the choice to libcurl: https_proxy, all_proxy and either spelling of
// no_proxy, which libcurl also applies to a proxy set here.
const char* upperCaseHttpProxy(std::string_view url) {
  if (!startsWithNoCase(url, "http://")) return nullptr;
  if (const char* lower = std::getenv("http_proxy"); lower != nullptr && *lower != '\0') return nullptr;
  const char* upper = std::getenv("HTTP_PROXY");
  return upper != nullptr && *upper != '\0' ? upper : nullptr;
}

// "bytes first-last/total" of a Content-Range header value; nothing for any other form.
std::optional<contentRange> parseContentRange(std::string_view v) {
  const auto number = [&v](std::int64_t& out) {
    std::size_t i = 0;
    out = 0;
    for (; i < v.size() && std::isdigit(static_cast<unsigned char>(v[i])); ++i) {
      if (out > (std::numeric_limits<std::int64_t>::max() - 9) / 10) return false;
      out = out * 10 + (v[i] - '0');
    }
    v.remove_prefix(i);
    return i > 0;
  };
  const auto skip = [&v](char c) {
    if (v.empty() || v.front() != c) return false;
    v.remove_prefix(1);
    return true;
  };
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  if (!startsWithNoCase(v, "bytes ")) return std::nullopt;
  v.remove_prefix(6);
  contentRange r;
  if (!number(r.first) || !skip('-') || !number(r.last) || !skip('/') || !number(r.total) || !v.empty()) {
    return std::nullopt;
  }
  return r;
}

bool followed(long status) { return status == 301 || status == 302 || status == 303 || status == 307 || status == 308; }

size_t onHeader(char* buf, size_t size, size_t items, void* userdata) {
  auto& r = *static_cast<request*>(userdata);
  size_t n = size * items;
  std::string_view line(buf, n);
  r.headerSeen = true;
  r.headerBytes += static_cast<std::int64_t>(n);
  if (r.headerBytes > kMaxHeaderBytes) {
    r.headersTooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    r.blockHasLocation = false;
    r.blockRange.reset();
    r.blockEncoded = false;
    r.blockStatus = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      long code = 0;
      for (size_t i = sp + 1; i < line.size() && std::isdigit(static_cast<unsigned char>(line[i])); ++i) {
        code = code * 10 + (line[i] - '0');
      }
      r.blockStatus = code;
    }
  } else if (startsWithNoCase(line, "location:")) {
    r.blockHasLocation = true;
  } else if (startsWithNoCase(line, "content-range:")) {
    r.blockRange = parseContentRange(line.substr(14));
  } else if (startsWithNoCase(line, "content-encoding:")) {
    std::string_view v = line.substr(17);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    r.blockEncoded = !startsWithNoCase(v, "identity");
  } else if (line == "\r\n" || line == "\n") {
    long s = r.blockStatus;
    bool interim = s >= 100 && s < 200;
    if (!interim && !(followed(s) && r.blockHasLocation) && !r.final) {
      r.final = true;
      r.t.status = s;
      // Only exactly the rest that was asked for continues what the writer holds; the file's
      // hash names its bytes, so no other check of them is needed here.
      Transfer& t = r.t;
      if (s == 206 && t.from > 0 && r.blockRange && !r.blockEncoded && r.blockRange->first == t.from &&
          r.blockRange->total == t.whole && r.blockRange->last == t.whole - 1) {
        t.rangeTaken = true;
        t.limit -= t.from;
      }
    }
  }
  return n;
}

enum class handOver { taken, full, refused };

// Hands a piece to the caller's thread; never waits: a full inbox pauses the transfer, and
// libcurl offers the same piece again once it is resumed.
handOver toInbox(request& r, ByteView piece) {
  std::lock_guard lock(r.mu);
  if (r.writerFailed) return handOver::refused;
  if (r.queued >= kInboxBytes) {
    r.waitsForTaker = true;
    r.paused = true;
    return handOver::full;
  }
  if (r.inbox.empty() || r.inbox.back().size() + piece.size() > kInboxBytes) r.inbox.emplace_back();
  r.inbox.back().insert(r.inbox.back().end(), piece.begin(), piece.end());
  r.queued += piece.size();
  r.cv.notify_one();
  return handOver::taken;
}

size_t onWrite(char* data, size_t size, size_t items, void* userdata) {
  auto& r = *static_cast<request*>(userdata);
  Transfer& t = r.t;
  size_t n = size * items;
  if (n == 0) return 0;
  if (t.status != 200 && !t.rangeTaken) {
    r.drained += static_cast<std::int64_t>(n);
    if (r.drained > Transfer::kDrainBytes) {
      r.cutOff = true;
      return 0;
    }
    return n;
  }
  std::int64_t room = std::max<std::int64_t>(t.limit - t.count, 0);
  size_t take = static_cast<size_t>(std::min<std::int64_t>(static_cast<std::int64_t>(n), room));
  // Bytes past the limit wait where they are; libcurl offers them again once resumed.
  if (take > 0 && r.control != nullptr && r.control->admit(static_cast<std::int64_t>(take)) > Clock::duration::zero()) {
    r.ratePaused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  if (take > 0) {
    auto piece = ByteView(reinterpret_cast<const std::uint8_t*>(data), take);
    if (t.out != nullptr) {
      const handOver got = toInbox(r, piece);
      if (got == handOver::full) return CURL_WRITEFUNC_PAUSE;
      if (got == handOver::refused) {
        r.cutOff = true;  // the writer's error is the caller's
        return 0;
      }
    } else {
      t.body.insert(t.body.end(), piece.begin(), piece.end());
    }
    t.count += static_cast<std::int64_t>(take);
  }
  if (t.count >= t.limit) {
    t.limitReached = true;
    r.cutOff = true;
    return 0;
  }
  return n;
}

int onPrereq(void* userdata, char*, char*, int, int) {
  auto& r = *static_cast<request*>(userdata);
  r.sentAt = Clock::now();
  r.headerSeen = false;
  r.connected = true;
  return CURL_PREREQFUNC_OK;
}

// Also watches for a stalled body: libcurl's own low-speed check averages over a few seconds
// and starts with the request, so it would mix the wait for headers into the window. Called
// about once a second when nothing arrives.
int onProgress(void* userdata, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto& r = *static_cast<request*>(userdata);
  // A stop also wakes the loop, which ends the transfer at once; this is the fallback.
  if (r.stop.stop_requested()) return 1;
  const auto now = Clock::now();
  if (r.paused) {
    // Waiting for the caller's thread is no stall of the server.
    r.windowStart = now;
    r.windowBytes = dlnow;
    return 0;
  }
  if (r.sentAt && !r.headerSeen && now - *r.sentAt > kResponseHeaderWait) {
    r.headerTimeout = true;
    return 1;
  }
  if (r.final && r.settings.stallWindow.count() > 0) {
    // Held back by the limit, a transfer is stalled only when all of them together bring too
    // little: then the limit is below what the stall rule allows, and the rule stands.
    const std::int64_t admitted = r.control != nullptr ? r.control->admitted() : 0;
    const bool othersFlow = r.ratePaused && admitted - r.windowAdmitted >= r.settings.stallBytes;
    if (!r.windowStart || othersFlow || dlnow - r.windowBytes >= r.settings.stallBytes) {
      r.windowStart = now;
      r.windowBytes = dlnow;
      r.windowAdmitted = admitted;
    } else if (now - *r.windowStart >= r.settings.stallWindow) {
      r.stalled = true;
      return 1;
    }
  }
  return 0;
}

// How libcurl refuses a header line past its cap: a bare out-of-memory code, which newer
// versions call "too large".
bool headerLineRefused(CURLcode rc) {
#if LIBCURL_VERSION_NUM >= 0x080600
  if (rc == CURLE_TOO_LARGE) return true;
#endif
  return rc == CURLE_OUT_OF_MEMORY;
}

// libcurl's HTTP/2 side refuses some response headers before the header callback sees them
// (libcurl before 8 gathers a header block in a buffer capped at 128 KiB; nghttp2 takes no field
// past 64 KiB), and then the whole connection goes down, with this text on whichever requests
// were reading from it at the time.
constexpr std::string_view kH2SessionFailed = "nghttp2_session_mem_recv() returned";

// Failures of the network itself, as opposed to TLS, pins, protocol or content: what a player
// without a connection, or with the realm's servers down, sees.
bool isNetworkFailure(CURLcode rc) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    // An HTTP/2 stream that the server reset or that its connection dropped mid-response.
    case CURLE_HTTP2_STREAM:
      return true;
    default:
      return false;
  }
}

// How a request that a closing HTTP/2 connection took down with it fails.
bool lostWithConnection(CURLcode rc) {
  return rc == CURLE_HTTP2 || rc == CURLE_HTTP2_STREAM || rc == CURLE_SEND_ERROR || rc == CURLE_RECV_ERROR ||
         rc == CURLE_GOT_NOTHING;
}

std::string durationText(std::chrono::milliseconds d) {
  return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

// The host a new connection is for: the URL being requested, redirects included.
std::string currentHost(CURL* easy) {
  char* effective = nullptr;
  if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || effective == nullptr) return {};
  CURLU* u = curl_url();
  std::string host;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, effective, 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK) {
      host = h;
      curl_free(h);
    }
  }
  curl_url_cleanup(u);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return host;
}

// "https://host:port" of an https URL, lower-cased as libcurl reads it; empty for anything else.
std::string httpsOrigin(const std::string& url) {
  if (!startsWithNoCase(url, "https://")) return {};
  CURLU* u = curl_url();
  std::string origin;
  if (u != nullptr && curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = "https://" + std::string(host) + ":" + port;
      for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return origin;
}

}  // namespace

// The thread that drives every transfer of a session on one multi handle. Requests come in
// through submit(); the loop adds them, pauses and resumes them for their inboxes, ends them
// when asked, and hands each back through its request once libcurl is done with it.
//
// Requests to one HTTPS origin pass a gate: while one of them is still getting its connection
// (until libcurl is about to send it), the others wait here, and then all go at once. They
// then find out what that connection speaks: over HTTP/2 they all go on it, over HTTP/1.1 each
// opens its own. libcurl's own way to wait (CURLOPT_PIPEWAIT) lets waiting transfers go one
// at a time, each when another one ends, and can leave one waiting until its timeout.
class transferLoop {
 public:
  explicit transferLoop(downloadControl* control) : control_(control) {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) return;
    if (control_ != nullptr) subscription_ = control_->subscribe([this] { wake(); });
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, httpSession::kMaxHostConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
    curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
    thread_ = std::thread([this] { run(); });
  }
  ~transferLoop() {
    if (multi_ == nullptr) return;
    if (control_ != nullptr) control_->unsubscribe(subscription_);
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    curl_multi_cleanup(multi_);
  }
  transferLoop(const transferLoop&) = delete;
  transferLoop& operator=(const transferLoop&) = delete;

  [[nodiscard]] bool ok() const { return multi_ != nullptr; }

  // r stays alive until the loop marks it done.
  void submit(request* r) {
    {
      std::lock_guard lock(mu_);
      incoming_.push_back(r);
    }
    wake();
  }
  // Safe from any thread, at any time while the loop exists.
  void wake() { curl_multi_wakeup(multi_); }

 private:
  struct gate {
    request* opener = nullptr;  // the request getting the origin's connection
    std::vector<request*> waiting;
  };

  // The loop's last touch of r: the caller may return as soon as it sees done.
  void finish(request* r, CURLcode rc) {
    if (r->inMulti) curl_multi_remove_handle(multi_, r->easy);
    r->inMulti = false;
    if (!r->origin.empty()) {
      auto it = gates_.find(r->origin);
      if (it != gates_.end()) {
        if (it->second.opener == r) it->second.opener = nullptr;
        std::erase(it->second.waiting, r);
      }
    }
    std::erase(active_, r);
    std::lock_guard lock(r->mu);
    r->rc = rc;
    r->done = true;
    r->cv.notify_all();
  }

  void add(request* r) {
    if (curl_multi_add_handle(multi_, r->easy) != CURLM_OK) {
      finish(r, CURLE_FAILED_INIT);
      return;
    }
    r->inMulti = true;
  }

  void enter(request* r) {
    active_.push_back(r);
    if (r->origin.empty()) {
      add(r);
      return;
    }
    gate& g = gates_[r->origin];
    if (g.opener != nullptr) {
      g.waiting.push_back(r);
      return;
    }
    g.opener = r;
    add(r);
  }

  // Lets the waiting requests of every origin whose opener got its connection or ended go.
  // True when any went, so that libcurl takes them up at once.
  bool openGates() {
    bool released = false;
    for (auto it = gates_.begin(); it != gates_.end();) {
      gate& g = it->second;
      if (g.opener != nullptr && !g.opener->connected) {
        ++it;
        continue;
      }
      g.opener = nullptr;
      std::vector<request*> go;
      go.swap(g.waiting);
      it = gates_.erase(it);
      for (request* r : go) add(r);
      released = released || !go.empty();
    }
    return released;
  }

  void run() {
    std::vector<request*> arrived;
    for (;;) {
      {
        std::lock_guard lock(mu_);
        arrived.swap(incoming_);
        if (quit_ && arrived.empty() && active_.empty()) return;
      }
      for (request* r : arrived) enter(r);
      arrived.clear();
      // What other threads asked for.
      for (request* r : std::vector<request*>(active_)) {
        if (r->abortWanted.load()) {
          finish(r, CURLE_ABORTED_BY_CALLBACK);
        } else if (r->inMulti && r->resumeWanted.exchange(false)) {
          r->paused = false;
          curl_easy_pause(r->easy, CURLPAUSE_CONT);
        }
      }
      const long limitWaitMs = obeyControl();
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        request* r = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
        finish(r, msg->data.result);
      }
      const bool released = openGates();
      if (mc == CURLM_OK) {
        mc = curl_multi_poll(multi_, nullptr, 0, released ? 0 : std::min(kLoopTickMs, limitWaitMs), nullptr);
      }
      if (mc != CURLM_OK) {
        // The multi handle itself broke: nothing in flight can go on.
        while (!active_.empty()) finish(active_.back(), CURLE_FAILED_INIT);
      }
    }
  }

  // Pause ends the transfers under the control, where they are; the limit lets those it held
  // back go on once it allows, each in turn. Returns how long the loop may sleep for the limit.
  long obeyControl() {
    if (control_ == nullptr) return kLoopTickMs;
    if (control_->paused()) {
      for (request* r : std::vector<request*>(active_)) {
        if (r->control == nullptr) continue;
        r->pausedOff = true;
        finish(r, CURLE_ABORTED_BY_CALLBACK);
      }
      return kLoopTickMs;
    }
    std::vector<request*> held;
    for (request* r : active_) {
      if (r->ratePaused && r->inMulti) held.push_back(r);
    }
    if (held.empty()) return kLoopTickMs;
    const auto wait = control_->waitFor();
    if (wait > Clock::duration::zero()) {
      return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
    }
    // Taken in turn from a moving start, so that no transfer is always the last to get bytes.
    const std::size_t first = turn_++ % held.size();
    for (std::size_t i = 0; i < held.size(); ++i) {
      request* r = held[(first + i) % held.size()];
      r->ratePaused = false;
      curl_easy_pause(r->easy, r->paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
      if (control_->waitFor() > Clock::duration::zero()) break;
    }
    return 1;
  }

  downloadControl* control_ = nullptr;
  int subscription_ = 0;
  std::size_t turn_ = 0;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<request*> incoming_;
  bool quit_ = false;
  // The loop thread's.
  std::vector<request*> active_;
  std::map<std::string, gate> gates_;
  std::thread thread_;
};

struct httpSession::handle {
  CURL* easy = nullptr;
  httpSession* owner = nullptr;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Whether libcurl took the context hook; without it no pin is ever checked.
  CURLcode ctxHook = CURLE_OK;
  // Written by the pin check of a connection this handle opens; such a connection exists
  // only while the handle's request runs, and the handle outlives it in the pool.
  pinFailure pin;
};

httpSession::httpSession(httpSettings settings) : settings_(std::move(settings)) {
  curlGlobalInit();
  if (!settings_.pins.empty()) pins_.emplace(settings_.pins);
  CURLSH* share = curl_share_init();
  share_ = share;
  if (share != nullptr) {
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(
        share, CURLSHOPT_LOCKFUNC, +[](CURL*, curl_lock_data data, curl_lock_access, void* self) {
          static_cast<httpSession*>(self)->shareLocks_[static_cast<size_t>(data) % 8].lock();
        });
    curl_share_setopt(
        share, CURLSHOPT_UNLOCKFUNC, +[](CURL*, curl_lock_data data, void* self) {
          static_cast<httpSession*>(self)->shareLocks_[static_cast<size_t>(data) % 8].unlock();
        });
    // TLS sessions outlive the connections that made them: a new connection resumes.
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  revalidateHeaders_ = curl_slist_append(nullptr, "Cache-Control: no-cache");
  loop_ = std::make_unique<transferLoop>(settings_.control.get());
}

httpSession::~httpSession() {
  // The loop goes first: it closes the connections, whose pin checks point into handles.
  loop_.reset();
  for (handle* h : idle_) {
    curl_easy_cleanup(h->easy);
    delete h;
  }
  if (share_ != nullptr) curl_share_cleanup(static_cast<CURLSH*>(share_));
  curl_slist_free_all(revalidateHeaders_);
}

httpSession::handle* httpSession::acquire() {
  {
    std::lock_guard lock(poolMu_);
    if (!idle_.empty()) {
      handle* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  auto* h = new handle;
  h->owner = this;
  CURL* e = curl_easy_init();
  h->easy = e;
  if (e == nullptr) return h;
  if (share_ != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share_));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h->errbuf);
  curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(settings_.timeout.count()));
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
  curl_easy_setopt(e, CURLOPT_EXPECT_100_TIMEOUT_MS, kExpectContinueMs);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnectionSeconds);
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // A pinned client never talks plain http, not even after a redirect.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, pins_ ? "https" : "http,https");
  if (pins_) curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kBufferSize);
  if (!settings_.extraCAFile.empty()) curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  if (!settings_.caFile.empty()) {
    curl_easy_setopt(e, CURLOPT_CAINFO, settings_.caFile.c_str());
    curl_easy_setopt(e, CURLOPT_CAPATH, nullptr);
  }
  // Runs for every new TLS connection, on the loop thread, with the handle that opens it.
  h->ctxHook = curl_easy_setopt(
      e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL* easy, void* sslctx, void* userdata) -> CURLcode {
        auto* hh = static_cast<handle*>(userdata);
        auto* ctx = static_cast<SSL_CTX*>(sslctx);
        httpSession* self = hh->owner;
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        if (!self->settings_.extraCAFile.empty() &&
            X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), self->settings_.extraCAFile.c_str()) != 1) {
          return CURLE_SSL_CACERT_BADFILE;
        }
        if (self->pins_) self->pins_->install(ctx, currentHost(easy), &hh->pin);
        return CURLE_OK;
      });
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  return h;
}

void httpSession::release(handle* h) {
  {
    std::lock_guard lock(poolMu_);
    if (h->easy != nullptr && idle_.size() < kIdleHandles) {
      idle_.push_back(h);
      return;
    }
  }
  if (h->easy != nullptr) curl_easy_cleanup(h->easy);
  delete h;
}

namespace {

// Runs on the caller's thread while the loop carries r: hands what arrives to the writer
// until the loop is done. A failed write ends the transfer; so does the writer's stop.
void drainInto(request& r, transferLoop& loop) {
  const std::stop_callback onStop(r.stop, [&] {
    r.abortWanted = true;
    loop.wake();
  });
  bool failed = false;
  bool told = r.t.from == 0;  // a resumed download's writer hears first where the body begins
  std::deque<Bytes> batch;
  for (;;) {
    bool finished = false;
    bool resume = false;
    {
      std::unique_lock lock(r.mu);
      r.cv.wait(lock, [&] { return r.done || !r.inbox.empty(); });
      batch.swap(r.inbox);
      r.queued = 0;
      resume = std::exchange(r.waitsForTaker, false);
      finished = r.done;
    }
    // Resumed before writing, so that the network goes on while the disk works.
    if (resume) {
      r.resumeWanted = true;
      loop.wake();
    }
    for (const Bytes& piece : batch) {
      if (failed || r.t.out == nullptr) break;
      Status s = told ? Status{} : r.t.out->startAt(r.t.rangeTaken ? r.t.from : 0);
      told = true;
      if (s) s = r.t.out->write(piece);
      if (!s) {
        r.t.writeErr = s.error();
        failed = true;
        {
          std::lock_guard lock(r.mu);
          r.writerFailed = true;
        }
        r.abortWanted = true;
        loop.wake();
      }
    }
    batch.clear();
    if (finished) break;
  }
  if (failed) r.cutOff = true;
}

}  // namespace

Status httpSession::get(const std::string& url, Transfer& t) {
  const std::string origin = httpsOrigin(url);
  bool http1 = wantsOwnConnection(settings_.control.get(), t.whole);
  for (int attempt = 0;; ++attempt) {
    retryAs next = retryAs::no;
    Status s = getOnce(url, origin, t, http1, next);
    // The way over HTTP/1.1 is taken once, whatever went before.
    const bool fallBack = next == retryAs::http1 && !http1;
    if (next == retryAs::no || (!fallBack && attempt >= kRetriesOnLostStream)) return s;
    http1 = http1 || fallBack;
    Transfer fresh;
    fresh.limit = t.limit;
    fresh.out = t.out;
    fresh.from = t.from;
    fresh.whole = t.whole;
    fresh.revalidate = t.revalidate;
    t = std::move(fresh);
  }
}

bool httpSession::knownMultiplexed(const std::string& origin) {
  std::lock_guard lock(originsMu_);
  return multiplexedOrigins_.contains(origin);
}

void httpSession::noteAnswer(const std::string& origin, bool multiplexed) {
  if (origin.empty()) return;
  std::lock_guard lock(originsMu_);
  if (multiplexed) {
    multiplexedOrigins_.insert(origin);
  } else {
    multiplexedOrigins_.erase(origin);
  }
}

Status httpSession::getOnce(const std::string& url, const std::string& origin, Transfer& t, bool http1, retryAs& next) {
  handle* h = acquire();
  if (h->easy == nullptr || !loop_->ok()) {
    release(h);
    return fail(errorf("Get {}: cannot create an HTTP handle", quote(url)));
  }
  if (pins_ && h->ctxHook != CURLE_OK) {
    const CURLcode refused = h->ctxHook;
    release(h);
    return fail(
        errorf("Get {}: the certificate pin check cannot be installed: {}", quote(url), curl_easy_strerror(refused)));
  }
  CURL* e = h->easy;
  request r(t, settings_, e);
  // Over HTTP/1.1 a request has its connection to itself: no gate to wait at.
  r.origin = http1 ? std::string() : origin;
  if (t.out != nullptr) r.control = settings_.control.get();
  // A request made while paused is ended as one in flight would be.
  if (r.control != nullptr && r.control->paused()) {
    t.pausedOff = true;
    release(h);
    return fail(errorf("Get {}: the downloads are paused", quote(url)));
  }
  h->errbuf[0] = '\0';
  h->pin.message.clear();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PRIVATE, &r);
  // HTTP/2 where TLS negotiates it, HTTP/1.1 otherwise and for plain http. A connection opened
  // for HTTP/1.1 on purpose is closed after its request, so that no later request that could
  // share an HTTP/2 connection takes it up.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(http1 ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, http1 ? 1L : 0L);
  // Read on every request, as libcurl reads the other variables; the handle is pooled.
  curl_easy_setopt(e, CURLOPT_PROXY, upperCaseHttpProxy(url));
  const std::string range = t.from > 0 ? fmt::format("{}-", t.from) : std::string();
  curl_easy_setopt(e, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  // The handle is pooled: the header list is set, or cleared, on every request.
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.revalidate ? revalidateHeaders_ : nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &r);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
  loop_->submit(&r);
  drainInto(r, *loop_);
  // From here on the loop has let go of r and of the handle.
  const CURLcode rc = r.rc;
  if (rc != CURLE_OK && r.stop.stop_requested()) r.abandon();
  if (r.pausedOff) {
    t.pausedOff = true;
    release(h);
    return fail(errorf("Get {}: the downloads are paused", quote(url)));
  }
  long connects = 0;
  if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) connections_ += connects;
  long version = 0;
  if (http1) {
    // What the server speaks is what it said before this detour.
    t.multiplexed = knownMultiplexed(origin);
  } else if (curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    t.multiplexed = version == CURL_HTTP_VERSION_2_0;
    if (r.final) noteAnswer(origin, t.multiplexed);
  }
  std::string why = h->errbuf[0] != '\0' ? std::string(h->errbuf) : std::string(curl_easy_strerror(rc));
  const bool headersTooLarge = r.headersTooLarge || (headerLineRefused(rc) && r.sentAt);
  const bool unanswered = !r.final && !r.headerSeen && r.sentAt && !r.stop.stop_requested() && h->pin.message.empty();
  if (!http1 && unanswered && why.find(kH2SessionFailed) != std::string::npos) {
    // The HTTP/2 connection broke on some response's headers, maybe this one's: asked again
    // over HTTP/1.1, the headers pass this session's own limits, or fail them as over HTTP/1.1.
    next = retryAs::http1;
  } else if (!http1 && unanswered && !headersTooLarge && lostWithConnection(rc) && knownMultiplexed(origin)) {
    // A request sent on a connection that the server is closing (GOAWAY) may be refused, or
    // may die with it, before any answer; libcurl then gives up on it rather than sending it on
    // a new connection, so it is sent again here.
    next = retryAs::again;
  }

  if (!r.final && rc != CURLE_OK) {
    if (!h->pin.message.empty()) {
      why = h->pin.message;
    } else if (r.headerTimeout) {
      why = "timeout awaiting response headers";
    } else if (headersTooLarge) {
      // Out of memory once the request is out means a header line past libcurl's cap: the
      // launcher itself holds little while it waits for headers.
      why = fmt::format("the server's response headers exceed the limit of {} KB a line and {} KB in all",
                        kMaxHeaderLineKiB, kMaxHeaderBytes / 1024);
    }
    char* effective = nullptr;
    std::string failedURL = url;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) == CURLE_OK && effective != nullptr) {
      failedURL = effective;
    }
    t.noAnswer = h->pin.message.empty() && (r.headerTimeout || isNetworkFailure(rc));
    release(h);
    return fail(errorf("Get {}: {}", quote(failedURL), why));
  }
  if (!r.final) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    t.status = code;
  }
  if (r.stalled) {
    why = fmt::format("transfer from {} stalled: less than {} bytes in {}", currentHost(e), settings_.stallBytes,
                      durationText(settings_.stallWindow));
  }
  if (rc != CURLE_OK && !r.cutOff) t.reader.record(Error(why), r.stalled || isNetworkFailure(rc));
  release(h);
  return {};
}

}  // namespace vy::core
