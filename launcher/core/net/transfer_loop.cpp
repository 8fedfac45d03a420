/*
 * Runs the transfers of many callers on one thread and one multi handle. Other threads only queue
 * a request or set a flag, then wake the poll; while the loop runs, curl_multi_wakeup is the one
 * libcurl call they make on the handle. Each round takes in new requests, obeys aborts, resumes
 * and the control, lets libcurl work, hands back what ended, opens gates and sleeps. Every ending
 * goes through finish(), after which the request may no longer exist.
 */
#include "launcher/core/net/transfer_loop.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace vy::core {
namespace {

using Clock = std::chrono::steady_clock;

// Idle connections kept for reuse, over all hosts.
constexpr long kIdleConnections = 16;
// Streams of one HTTP/2 connection at once; the server's own limit applies when lower.
constexpr long kStreamsPerConnection = 100;
// The loop's longest sleep: the progress callbacks, which watch the waits for headers and
// for body bytes, run at least this often.
constexpr long kLoopTickMs = 1000;

}  // namespace

transferLoop::transferLoop(downloadControl* control) : control_(control) {
  multi_ = curl_multi_init();
  if (multi_ == nullptr) return;
  if (control_ != nullptr) subscription_ = control_->subscribe([this] { wake(); });
  // Options are set before the thread starts, since a multi handle must not be used by two threads
  // at once.
  curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kMaxHostConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kIdleConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAX_CONCURRENT_STREAMS, kStreamsPerConnection);
  // The loop ends on quit_, once what is in flight has been handed back, not on the stop.
  auto started = BackgroundThread::start([this](const std::stop_token&) { run(); });
  if (!started) {
    // The subscription's callback uses multi_, so it ends before the handle is freed. The null
    // handle is then what ok() reports.
    if (control_ != nullptr) control_->unsubscribe(subscription_);
    curl_multi_cleanup(multi_);
    multi_ = nullptr;
    return;
  }
  thread_ = std::move(*started);
}

transferLoop::~transferLoop() {
  if (multi_ == nullptr) return;
  if (control_ != nullptr) control_->unsubscribe(subscription_);
  {
    std::lock_guard lock(mu_);
    quit_ = true;
  }
  // Without this the loop could sleep out its tick, up to a second, before it sees quit_.
  curl_multi_wakeup(multi_);
  thread_.stop();
  curl_multi_cleanup(multi_);
}

void transferLoop::submit(request* r) {
  {
    std::lock_guard lock(mu_);
    incoming_.push_back(r);
  }
  wake();
}

void transferLoop::wake() { curl_multi_wakeup(multi_); }

void transferLoop::finish(request* r, CURLcode rc) {
  // Has to come before done is set: the caller may clean up the easy handle as soon as it sees
  // that.
  if (r->inMulti) curl_multi_remove_handle(multi_, r->easy);
  r->inMulti = false;
  if (!r->origin.empty()) {
    auto it = gates_.find(r->origin);
    if (it != gates_.end()) {
      // The gate itself stays; openGates() finds it without an opener and lets the others go. A
      // request that ends while still waiting must leave the list, or it would be added after its
      // caller is gone.
      if (it->second.opener == r) it->second.opener = nullptr;
      std::erase(it->second.waiting, r);
    }
  }
  std::erase(active_, r);
  std::lock_guard lock(r->mu);
  r->rc = rc;
  r->done = true;
  // Notified under the lock, so the waiter cannot return and destroy cv during the call.
  r->cv.notify_all();
}

void transferLoop::add(request* r) {
  if (curl_multi_add_handle(multi_, r->easy) != CURLM_OK) {
    finish(r, CURLE_FAILED_INIT);
    return;
  }
  r->inMulti = true;
}

void transferLoop::enter(request* r) {
  // Requests held at a gate count as active too, so that aborts reach them and the loop does not
  // quit without them.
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

bool transferLoop::openGates() {
  bool released = false;
  for (auto it = gates_.begin(); it != gates_.end();) {
    gate& g = it->second;
    if (g.opener != nullptr && !g.opener->connected) {
      ++it;
      continue;
    }
    // The gate is emptied and erased before the requests are added, because add() may fail into
    // finish(), which searches the gates and edits their waiting lists.
    g.opener = nullptr;
    std::vector<request*> go;
    go.swap(g.waiting);
    it = gates_.erase(it);
    for (request* r : go) add(r);
    released = released || !go.empty();
  }
  return released;
}

void transferLoop::run() {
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
      // Checked before inMulti, so a request still at its gate can be aborted. The walk is over a
      // copy, as finish() erases from active_.
      if (r->abortWanted.load()) {
        finish(r, CURLE_ABORTED_BY_CALLBACK);
      } else if (r->inMulti && r->resumeWanted.exchange(false)) {
        // Cleared first: curl_easy_pause may deliver the held piece at once, and onWrite may then
        // set the flag again.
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
      // The submitter must have stored the request as CURLOPT_PRIVATE; it is the way back from the
      // handle.
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&r));
      finish(r, msg->data.result);
    }
    // After the results are read, so that an opener that failed also frees those behind it.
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

long transferLoop::obeyControl() {
  if (control_ == nullptr) return kLoopTickMs;
  if (control_->paused()) {
    for (request* r : std::vector<request*>(active_)) {
      if (r->control == nullptr) continue;
      // Set before finish(), since the caller may read it as soon as done is set.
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
    // Rounded up, 2.3 ms to 3, so that the poll does not wake before bytes may flow.
    return std::max<long>(1, static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  }
  // Taken in turn from a moving start, so that no transfer is always the last to get bytes.
  const std::size_t first = turn_++ % held.size();
  // With three held and first at 1 the order is 1, 2, 0. Each resumed transfer may use up the
  // allowance at once, so it is checked again after each.
  for (std::size_t i = 0; i < held.size(); ++i) {
    request* r = held[(first + i) % held.size()];
    r->ratePaused = false;
    // A transfer whose inbox is still full stays paused for receiving.
    curl_easy_pause(r->easy, r->paused ? CURLPAUSE_RECV : CURLPAUSE_CONT);
    if (control_->waitFor() > Clock::duration::zero()) break;
  }
  return 1;
}

}  // namespace vy::core
