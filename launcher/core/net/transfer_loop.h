// The thread that drives transfers on one multi handle. Requests come in through submit();
// the loop adds them, pauses and resumes them for their inboxes, ends them when asked, and
// hands each back through its request once libcurl is done with it.
//
// Requests to one HTTPS origin pass a gate: while one of them is still getting its connection
// (until libcurl is about to send it), the others wait here, and then all go at once. They
// then find out what that connection speaks: over HTTP/2 they all go on it, over HTTP/1.1 each
// opens its own. libcurl's own way to wait (CURLOPT_PIPEWAIT) lets waiting transfers go one
// at a time, each when another one ends, and can leave one waiting until its timeout.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/core/net/download_control.h"
#include "launcher/core/net/transfer_callbacks.h"
#include "launcher/core/platform/background_thread.h"

namespace vy::core {

class transferLoop {
 public:
  // Connections kept per host, busy and idle: what HTTP/1.1 needs for this many requests at
  // once. HTTP/2 stays on one connection (a second only while a closing one finishes).
  static constexpr long kMaxHostConnections = 16;

  // control: the limit and pause that the requests with a control obey; null: none.
  explicit transferLoop(downloadControl* control);
  // Waits for the requests in flight to be handed back.
  ~transferLoop();
  transferLoop(const transferLoop&) = delete;
  transferLoop& operator=(const transferLoop&) = delete;

  // False when libcurl could not make the multi handle, or no thread could start for it:
  // nothing can be submitted.
  [[nodiscard]] bool ok() const { return multi_ != nullptr; }

  // r stays alive until the loop marks it done.
  void submit(request* r);
  // Safe from any thread, at any time while the loop exists.
  void wake();

 private:
  struct gate {
    request* opener = nullptr;  // the request getting the origin's connection
    std::vector<request*> waiting;
  };

  // The loop's last touch of r: the caller may return as soon as it sees done.
  void finish(request* r, CURLcode rc);
  void add(request* r);
  void enter(request* r);
  // Lets the waiting requests of every origin whose opener got its connection or ended go.
  // True when any went, so that libcurl takes them up at once.
  bool openGates();
  void run();
  // Pause ends the transfers under the control, where they are; the limit lets those it held
  // back go on once it allows, each in turn. Returns how long the loop may sleep for the limit.
  long obeyControl();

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
  BackgroundThread thread_;
};

}  // namespace vy::core
