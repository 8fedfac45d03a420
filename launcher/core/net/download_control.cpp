#include "launcher/core/net/download_control.h"

#include <algorithm>

namespace vy::core {
namespace {

// The bucket holds at most this long of the limit: a burst after an idle moment stays short,
// and a small limit still lets one receive buffer through without waiting for it whole.
constexpr double kBurstSeconds = 0.05;
constexpr double kBurstLeast = 16 * 1024;

// How long the debt takes to pay off at the limit, rounded up: never zero while there is debt,
// so that a caller told to wait always waits.
downloadControl::Clock::duration payOff(double debt, std::int64_t limit) {
  const auto d = std::chrono::ceil<downloadControl::Clock::duration>(
      std::chrono::duration<double>(debt / static_cast<double>(limit)));
  return std::max(d, downloadControl::Clock::duration(1));
}

}  // namespace

void downloadControl::setLimit(std::int64_t bytesPerSecond) {
  {
    std::lock_guard lock(mu_);
    limit_ = std::max<std::int64_t>(bytesPerSecond, 0);
    tokens_ = 0;
    filled_ = Clock::now();
  }
  changed();
}

std::int64_t downloadControl::limit() const {
  std::lock_guard lock(mu_);
  return limit_;
}

void downloadControl::pause() {
  {
    std::lock_guard lock(mu_);
    paused_ = true;
  }
  changed();
}

void downloadControl::resume() {
  {
    std::lock_guard lock(mu_);
    paused_ = false;
    // The time paused earns nothing.
    tokens_ = std::min(tokens_, 0.0);
    filled_ = Clock::now();
  }
  runningCv_.notify_all();
  changed();
}

bool downloadControl::paused() const {
  std::lock_guard lock(mu_);
  return paused_;
}

bool downloadControl::awaitRunning(const std::stop_token& stop) {
  std::unique_lock lock(mu_);
  return runningCv_.wait(lock, stop, [this] { return !paused_; });
}

void downloadControl::refill(Clock::time_point now) {
  if (now <= filled_) return;
  const double seconds = std::chrono::duration<double>(now - filled_).count();
  const double burst = std::max(kBurstLeast, static_cast<double>(limit_) * kBurstSeconds);
  tokens_ = std::min(burst, tokens_ + seconds * static_cast<double>(limit_));
  filled_ = now;
}

downloadControl::Clock::duration downloadControl::admit(std::int64_t n, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (paused_) return std::chrono::hours(1);
  if (limit_ > 0) {
    refill(now);
    if (tokens_ < 0) return payOff(-tokens_, limit_);
    tokens_ -= static_cast<double>(n);
  }
  admitted_ += n;
  return Clock::duration::zero();
}

downloadControl::Clock::duration downloadControl::waitFor(Clock::time_point now) const {
  std::lock_guard lock(mu_);
  if (paused_) return std::chrono::hours(1);
  if (limit_ <= 0) return Clock::duration::zero();
  const double seconds = std::chrono::duration<double>(now - filled_).count();
  const double tokens = tokens_ + std::max(seconds, 0.0) * static_cast<double>(limit_);
  if (tokens >= 0) return Clock::duration::zero();
  return payOff(-tokens, limit_);
}

std::int64_t downloadControl::admitted() const {
  std::lock_guard lock(mu_);
  return admitted_;
}

int downloadControl::subscribe(std::function<void()> wake) {
  std::lock_guard lock(wakeMu_);
  const int id = nextId_++;
  wakes_.emplace(id, std::move(wake));
  return id;
}

void downloadControl::unsubscribe(int id) {
  std::lock_guard lock(wakeMu_);
  wakes_.erase(id);
}

void downloadControl::changed() {
  std::lock_guard lock(wakeMu_);
  for (const auto& [id, w] : wakes_) w();
}

bool wantsOwnConnection(const downloadControl* control, std::int64_t whole) {
  return control != nullptr && whole >= kOwnConnectionBytes && control->limit() > 0;
}

}  // namespace vy::core
