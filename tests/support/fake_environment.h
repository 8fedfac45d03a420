// An environment double for tests: a set clock, recorded pauses that do not wait (or wait for
// their stop), random bytes from the real source (or a set failure), a set executable path,
// programs recorded instead of started (each waited one "exits" with the scripted status), or
// recorded and then really started, and variables that are set on it alone (the process's own
// are not seen). Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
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
  // The path with its links kept; executable() until set.
  void setReportedExecutable(std::string path) {
    std::lock_guard lock(mu_);
    reportedExecutable_ = std::move(path);
  }
  // secureRandom fails with err from now on.
  void failRandom(core::Error err) {
    std::lock_guard lock(mu_);
    randomError_ = std::move(err);
  }
  // Programs asked for are still recorded, and then started by the real environment.
  void startForReal() {
    std::lock_guard lock(mu_);
    startForReal_ = true;
  }
  // Called with each program asked for, on the caller's thread, before it is started.
  void onStart(std::function<void(const core::ProcessSpec&)> hook) {
    std::lock_guard lock(mu_);
    onStart_ = std::move(hook);
  }
  // From now on a pause waits until its stop is requested, as a retry pause that would
  // otherwise outlast the test.
  void holdPauses() {
    std::lock_guard lock(mu_);
    holdPauses_ = true;
  }
  // name reads as value from now on; nullopt unsets it.
  void setVariable(const std::string& name, std::optional<std::string> value) {
    std::lock_guard lock(mu_);
    if (value) {
      variables_[name] = std::move(*value);
    } else {
      variables_.erase(name);
    }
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
  // Recorded, and returns at once; with holdPauses() it waits until stop is requested.
  void pause(std::chrono::milliseconds d, std::stop_token stop) override {
    std::unique_lock lock(mu_);
    pauses_.push_back(d);
    if (holdPauses_) (void)pauseCv_.wait(lock, stop, [] { return false; });
  }
  core::Status secureRandom(std::span<std::uint8_t> out) override {
    {
      std::lock_guard lock(mu_);
      if (randomError_) return core::fail(*randomError_);
    }
    return core::realEnvironment().secureRandom(out);
  }
  std::string executable() override {
    std::lock_guard lock(mu_);
    return executable_;
  }
  std::string reportedExecutable() override {
    std::lock_guard lock(mu_);
    return reportedExecutable_ ? *reportedExecutable_ : executable_;
  }
  core::Result<int> runAndWait(const core::ProcessSpec& spec) override {
    if (!record(spec)) return exitStatus();
    return core::realEnvironment().runAndWait(spec);
  }
  core::Status startDetached(const core::ProcessSpec& spec) override {
    if (!record(spec)) return {};
    return core::realEnvironment().startDetached(spec);
  }
  // freeBytes answers n from now on; nullopt: the real file system's figure.
  void setFreeBytes(std::optional<std::int64_t> n) {
    std::lock_guard lock(mu_);
    freeBytes_ = n;
  }
  core::Result<std::int64_t> freeBytes(const std::string& path) override {
    {
      std::lock_guard lock(mu_);
      if (freeBytes_) return *freeBytes_;
    }
    return core::realEnvironment().freeBytes(path);
  }
  std::optional<std::string> variable(const std::string& name) override {
    std::lock_guard lock(mu_);
    const auto it = variables_.find(name);
    if (it == variables_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // Records spec and runs the hook; whether to start it for real. Neither the hook nor the
  // start runs under the lock.
  bool record(const core::ProcessSpec& spec) {
    std::function<void(const core::ProcessSpec&)> hook;
    bool real = false;
    {
      std::lock_guard lock(mu_);
      started_.push_back(spec);
      hook = onStart_;
      real = startForReal_;
    }
    if (hook) hook(spec);
    return real;
  }
  core::Result<int> exitStatus() const {
    std::lock_guard lock(mu_);
    return exitStatus_;
  }

  mutable std::mutex mu_;
  TimePoint now_;
  std::string executable_;
  std::optional<std::string> reportedExecutable_;
  std::optional<core::Error> randomError_;
  bool startForReal_ = false;
  std::function<void(const core::ProcessSpec&)> onStart_;
  std::vector<std::chrono::milliseconds> pauses_;
  bool holdPauses_ = false;
  std::optional<std::int64_t> freeBytes_;
  std::condition_variable_any pauseCv_;  // never notified: only a stop ends a held pause
  std::vector<core::ProcessSpec> started_;
  std::map<std::string, std::string> variables_;
  core::Result<int> exitStatus_ = 0;
};

}  // namespace vy::test
