#include "launcher/core/net/http_session.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <stop_token>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "launcher/core/errors/quote.h"
#include "launcher/core/net/curl_url.h"
#include "launcher/core/net/easy_pool.h"
#include "launcher/core/net/lane_choice.h"
#include "launcher/core/net/tls_backend.h"
#include "launcher/core/net/transfer_callbacks.h"
#include "launcher/core/net/transfer_loop.h"

namespace vy::core {
namespace {

using Clock = std::chrono::steady_clock;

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
// A request lost with a closing HTTP/2 connection before any answer is sent again this often.
constexpr int kRetriesOnLostStream = 2;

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
  return hostOf(effective);
}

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
      Status s = told ? Status{} : r.t.out->startAt(r.rangeTaken ? r.t.from : 0);
      told = true;
      if (s) s = r.t.out->write(piece);
      if (!s) {
        r.writeErr = s.error();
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

// What arrived of the response so far.
Outcome arrived(const request& r) {
  Outcome o;
  o.status = r.status;
  o.rangeTaken = r.rangeTaken;
  o.count = r.count;
  o.limitReached = r.limitReached;
  return o;
}

Outcome noResponse(Error why) {
  Outcome o;
  o.kind = Outcome::Kind::NoResponse;
  o.error = std::move(why);
  return o;
}

Outcome pausedOutcome(const request& r, const std::string& url) {
  Outcome o = arrived(r);
  o.kind = Outcome::Kind::Paused;
  o.error = errorf("Get {}: the downloads are paused", quote(url));
  return o;
}

}  // namespace

void httpSession::shareGone::operator()(void* share) const { curl_share_cleanup(static_cast<CURLSH*>(share)); }

void httpSession::headersGone::operator()(curl_slist* list) const { curl_slist_free_all(list); }

httpSession::httpSession(httpSettings settings)
    : settings_(std::move(settings)),
      handles_(std::make_unique<easyPool>(kIdleHandles, [this](easyHandle& h) { setUp(h); })) {
  curlGlobalInit();
  if (!settings_.pins.empty()) pins_.emplace(settings_.pins);
  CURLSH* share = curl_share_init();
  share_.reset(share);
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
  revalidateHeaders_.reset(curl_slist_append(nullptr, "Cache-Control: no-cache"));
  lanes_.push_back(lane{std::make_unique<transferLoop>(settings_.control.get())});
}

struct httpSession::laneSeat {
  laneSeat(httpSession& s, std::size_t i, transferLoop& l, bool big) : session(s), index(i), loop(l), large(big) {}
  laneSeat(const laneSeat&) = delete;
  laneSeat& operator=(const laneSeat&) = delete;
  ~laneSeat() { session.leaveLane(index, large); }
  httpSession& session;
  const std::size_t index;
  transferLoop& loop;
  const bool large;
};

httpSession::laneSeat httpSession::takeLane(bool large) {
  std::lock_guard lock(lanesMu_);
  std::size_t at = 0;
  if (large) {
    std::vector<int> loads;
    for (const lane& l : lanes_) loads.push_back(l.large);
    at = laneForLarge(loads);
    if (at == lanes_.size()) {
      auto loop = std::make_unique<transferLoop>(settings_.control.get());
      if (loop->ok()) {
        lanes_.push_back(lane{std::move(loop)});
      } else {
        at = 0;
      }
    }
  }
  lane& l = lanes_[at];
  if (large) ++l.large;
  return laneSeat(*this, at, *l.loop, large);
}

void httpSession::leaveLane(std::size_t index, bool large) {
  std::lock_guard lock(lanesMu_);
  if (large) --lanes_[index].large;
}

// The members go in the order that libcurl needs: the loop first (it closes the connections,
// whose pin checks point into handles), then the handles, then what they share.
httpSession::~httpSession() = default;

void httpSession::setUp(easyHandle& h) {
  h.context = this;
  CURL* e = h.easy;
  if (share_ != nullptr) curl_easy_setopt(e, CURLOPT_SHARE, static_cast<CURLSH*>(share_.get()));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, h.errbuf);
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
  h.ctxHook = curl_easy_setopt(
      e, CURLOPT_SSL_CTX_FUNCTION, +[](CURL* easy, void* sslctx, void* userdata) -> CURLcode {
        auto* hh = static_cast<easyHandle*>(userdata);
        auto* ctx = static_cast<SSL_CTX*>(sslctx);
        const auto* self = static_cast<const httpSession*>(hh->context);
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        if (!self->settings_.extraCAFile.empty() &&
            X509_STORE_load_file(SSL_CTX_get_cert_store(ctx), self->settings_.extraCAFile.c_str()) != 1) {
          return CURLE_SSL_CACERT_BADFILE;
        }
        if (self->pins_) self->pins_->install(ctx, currentHost(easy), &hh->pin);
        return CURLE_OK;
      });
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &h);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, onWrite);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, onPrereq);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
}

Outcome httpSession::get(const std::string& url, Transfer& t) {
  const std::string origin = httpsOrigin(url);
  bool http1 = false;
  for (int attempt = 0;; ++attempt) {
    retryAs next = retryAs::no;
    Outcome o = getOnce(url, origin, t, http1, next);
    // The way over HTTP/1.1 is taken once, whatever went before.
    const bool fallBack = next == retryAs::http1 && !http1;
    if (next == retryAs::no || (!fallBack && attempt >= kRetriesOnLostStream)) return o;
    http1 = http1 || fallBack;
    t.body.clear();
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

Outcome httpSession::getOnce(const std::string& url, const std::string& origin, Transfer& t, bool http1,
                             retryAs& next) {
  easyPool::lease h = handles_->acquire();
  // Over HTTP/2 a large body may take a further connection; the rest, and every HTTP/1.1
  // request, go on the first lane.
  const bool multiplexed = !http1 && !origin.empty() && knownMultiplexed(origin);
  const bool large = multiplexed && t.out != nullptr && t.whole - t.from >= kLargeBody;
  const laneSeat seat = takeLane(large);
  transferLoop& loop = seat.loop;
  if (h->easy == nullptr || !loop.ok()) {
    return noResponse(errorf("Get {}: cannot create an HTTP handle", quote(url)));
  }
  if (pins_ && h->ctxHook != CURLE_OK) {
    const CURLcode refused = h->ctxHook;
    return noResponse(
        errorf("Get {}: the certificate pin check cannot be installed: {}", quote(url), curl_easy_strerror(refused)));
  }
  CURL* e = h->easy;
  request r(t, stallRule{settings_.stallBytes, settings_.stallWindow}, e);
  // Over HTTP/1.1 a request has its connection to itself: no gate to wait at.
  r.origin = http1 ? std::string() : origin;
  if (t.out != nullptr) r.control = settings_.control.get();
  // A request made while paused is ended as one in flight would be.
  if (r.control != nullptr && r.control->paused()) return pausedOutcome(r, url);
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
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.revalidate ? revalidateHeaders_.get() : nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &r);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &r);
  loop.submit(&r);
  drainInto(r, loop);
  // From here on the loop has let go of r and of the handle.
  const CURLcode rc = r.rc;
  if (rc != CURLE_OK && r.stop.stop_requested()) r.abandon();
  if (r.pausedOff) return pausedOutcome(r, url);
  Outcome o = arrived(r);
  long connects = 0;
  if (curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects) == CURLE_OK) connections_ += connects;
  long version = 0;
  if (http1) {
    // What the server speaks is what it said before this detour.
    o.multiplexed = knownMultiplexed(origin);
  } else if (curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version) == CURLE_OK) {
    o.multiplexed = version == CURL_HTTP_VERSION_2_0;
    if (r.final) noteAnswer(origin, o.multiplexed);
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
    o.kind = Outcome::Kind::NoResponse;
    o.error = errorf("Get {}: {}", quote(failedURL), why);
    o.network = h->pin.message.empty() && (r.headerTimeout || isNetworkFailure(rc));
    return o;
  }
  if (!r.final) {
    long code = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
    o.status = code;
  }
  if (r.stalled) {
    why = fmt::format("transfer from {} stalled: less than {} bytes in {}", currentHost(e), settings_.stallBytes,
                      durationText(settings_.stallWindow));
  }
  if (r.writeErr) {
    o.kind = Outcome::Kind::WriterFailed;
    o.error = r.writeErr;
  } else if (rc != CURLE_OK && !r.cutOff) {
    o.kind = Outcome::Kind::BodyBroken;
    o.error = Error(why);
    o.network = r.stalled || isNetworkFailure(rc);
  }
  return o;
}

}  // namespace vy::core
