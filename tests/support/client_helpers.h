// Test helpers for the asset client tests: writers, envelope bodies and a clean proxy
// environment. Single-threaded use unless noted.
#pragma once

#include <cstdlib>
#include <mutex>
#include <string>

#include "launcher/core/net/client.h"
#include "launcher/core/source/fetcher.h"
#include "tests/support/saved_env.h"

namespace vy::core::nettest {

constexpr const char* kChannel = "linux-x86_64";

// Collects every piece it is given.
class MemWriter : public Writer {
 public:
  Status write(std::span<const std::uint8_t> piece) override {
    data.append(reinterpret_cast<const char*>(piece.data()), piece.size());
    return {};
  }
  std::string data;
};

// Refuses every piece, like a full disk.
class FailingWriter : public Writer {
 public:
  Status write(std::span<const std::uint8_t>) override {
    return fail(Error("write game file: no space left on device"));
  }
};

// A release envelope of exactly `size` bytes (at least 40) whose signature field pads it.
inline std::string envelopeOfSize(size_t size) {
  std::string head = R"({"release":"eyJ9","sig":")";
  std::string tail = R"(","key_id":"0011223344556677"})";
  return head + std::string(size - head.size() - tail.size(), 'A') + tail;
}

inline std::string smallEnvelope() { return R"({"release":"eyJ9","sig":"c2ln","key_id":"0011223344556677"})"; }

// Unsets the proxy variables for the test's lifetime so that a developer's settings do not
// leak into loopback tests; restores them afterwards.
class NoProxyEnv {
 public:
  NoProxyEnv() { saved_.clear(); }
  // Unsets them again, between the cases of one test.
  void clear() const { saved_.clear(); }

 private:
  test::SavedEnv saved_{"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                        "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
};

}  // namespace vy::core::nettest
