// Easy handles kept for reuse: a request leases one, and the lease gives it back when it ends,
// on every path. A handle keeps its connection-independent options between requests, so that
// each request sets only its own. Leases may be taken and returned from several threads at
// once; the pool must outlive its leases.
#pragma once

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "launcher/core/net/pin_verifier.h"

namespace vy::core {

// One easy handle with its error buffer and pin-failure slot.
struct easyHandle {
  easyHandle() : easy(curl_easy_init()) {}
  ~easyHandle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
  }
  easyHandle(const easyHandle&) = delete;
  easyHandle& operator=(const easyHandle&) = delete;

  CURL* easy;  // null when libcurl had no memory for it
  char errbuf[CURL_ERROR_SIZE] = {};
  // Whether libcurl took the context hook; without it no pin is ever checked.
  CURLcode ctxHook = CURLE_OK;
  // Written by the pin check of a connection this handle opens; such a connection exists
  // only while the handle's request runs, and the handle outlives it in the pool.
  pinFailure pin;
  // Whatever the set-up's hooks need to reach, set by the set-up.
  const void* context = nullptr;
};

class easyPool {
 public:
  struct giveBack {
    easyPool* pool = nullptr;
    void operator()(easyHandle* h) const;
  };
  using lease = std::unique_ptr<easyHandle, giveBack>;

  // Keeps up to keep idle handles; setUp gives each new handle (whose easy is not null) its
  // lasting options.
  easyPool(std::size_t keep, std::function<void(easyHandle&)> setUp) : keep_(keep), setUp_(std::move(setUp)) {}
  easyPool(const easyPool&) = delete;
  easyPool& operator=(const easyPool&) = delete;

  // An idle handle, or a new one; its easy is null when libcurl had no memory.
  [[nodiscard]] lease acquire();
  [[nodiscard]] std::size_t idle() const;

 private:
  void put(easyHandle* h);

  const std::size_t keep_;
  const std::function<void(easyHandle&)> setUp_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<easyHandle>> idle_;
};

}  // namespace vy::core
