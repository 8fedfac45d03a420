// An environment double for tests: a set clock, recorded pauses that do not wait, random
// bytes from the real source unless scripted, and a set executable path. Thread-safe.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "launcher/core/platform/environment.h"

namespace vy::test {

class FakeEnvironment final : public core::Environment {
 public:
  using TimePoint = std::chrono::system_clock::time_point;

  explicit FakeEnvironment(TimePoint now = std::chrono::system_clock::now()) : now_(now) {}

  void setNow(TimePoint now) {
    std::lock_guard lock(mu_);
    now_ = now;
  }
  void setExecutable(std::string path) {
    std::lock_guard lock(mu_);
    executable_ = std::move(path);
  }
  void clearPauses() {
    std::lock_guard lock(mu_);
    pauses_.clear();
  }
  [[nodiscard]] std::vector<std::chrono::milliseconds> pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }

  TimePoint now() override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void pause(std::chrono::milliseconds d) override {
    std::lock_guard lock(mu_);
    pauses_.push_back(d);
  }
  core::Status secureRandom(std::span<std::uint8_t> out) override {
    return core::realEnvironment().secureRandom(out);
  }
  std::string executable() override {
    std::lock_guard lock(mu_);
    return executable_;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::string executable_;
  std::vector<std::chrono::milliseconds> pauses_;
};

}  // namespace vy::test
