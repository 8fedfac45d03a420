// The HTTP side of one asset client on libcurl: a share handle (DNS cache, TLS sessions)
// and a pool of easy handles, each keeping its own idle connections for reuse.
// get() may be called from several threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "launcher/core/errors/error.h"
#include "launcher/core/net/pin_verifier.h"
#include "launcher/core/net/transfer.h"

namespace vy::core {

struct httpSettings {
  std::chrono::milliseconds timeout{60000};  // whole request, body included
  std::vector<Digest> pins;                  // empty: no pin check
  std::string extraCAFile;                   // trusted besides the system's store
  // A body that brings fewer than stallBytes in stallWindow is broken off; a zero window: never.
  std::int64_t stallBytes = 1024;
  std::chrono::milliseconds stallWindow{15000};
};

class httpSession {
 public:
  explicit httpSession(httpSettings settings);
  ~httpSession();
  httpSession(const httpSession&) = delete;
  httpSession& operator=(const httpSession&) = delete;

  // One GET of url (redirects followed). An error means no final response arrived
  // (resolve, connect, TLS, pin, redirect, oversized headers or timeout failure) and reads
  // `Get "<url>": <why>`. Once a response arrived the result is success and t tells the
  // rest, a broken body included.
  [[nodiscard]] Status get(const std::string& url, Transfer& t);

 private:
  // One easy handle with its error buffer and pin-failure slot.
  struct handle;
  handle* acquire();
  void release(handle* h);

  httpSettings settings_;
  std::optional<pinVerifier> pins_;
  void* share_ = nullptr;  // CURLSH*
  std::mutex shareLocks_[8];
  std::mutex poolMu_;
  std::vector<handle*> idle_;
};

}  // namespace vy::core
