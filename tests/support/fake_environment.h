// An environment double for tests: a set clock, recorded pauses that do not wait, random
// bytes from the real source, a set executable path, and programs recorded instead of started
// (each waited one "exits" with the scripted status). Thread-safe.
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
  void setExitStatus(core::Result<int> status) {
    std::lock_guard lock(mu_);
    exitStatus_ = std::move(status);
  }
  // Every program asked for, waited or detached, in order.
  [[nodiscard]] std::vector<core::ProcessSpec> started() const {
    std::lock_guard lock(mu_);
    return started_;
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
  core::Status secureRandom(std::span<std::uint8_t> out) override { return core::realEnvironment().secureRandom(out); }
  std::string executable() override {
    std::lock_guard lock(mu_);
    return executable_;
  }
  core::Result<int> runAndWait(const core::ProcessSpec& spec) override {
    std::lock_guard lock(mu_);
    started_.push_back(spec);
    return exitStatus_;
  }
  core::Status startDetached(const core::ProcessSpec& spec) override {
    std::lock_guard lock(mu_);
    started_.push_back(spec);
    return {};
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_;
  std::string executable_;
  std::vector<std::chrono::milliseconds> pauses_;
  std::vector<core::ProcessSpec> started_;
  core::Result<int> exitStatus_ = 0;
};

}  // namespace vy::test
