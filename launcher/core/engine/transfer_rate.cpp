#include "launcher/core/engine/transfer_rate.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "launcher/core/engine/human_bytes.h"

namespace vy::core {

void transferRate::sample(Clock::time_point now, std::int64_t arrived) {
  if (!last_) {
    first_ = last_ = now;
    lastArrived_ = arrived;
    return;
  }
  const auto step = now - *last_;
  if (step < kLeastStep) return;
  const double seconds = std::chrono::duration<double>(step).count();
  const double nowSpeed = static_cast<double>(std::max<std::int64_t>(arrived - lastArrived_, 0)) / seconds;
  const double halfLife = std::chrono::duration<double>(kHalfLife).count();
  // Until a half-life has passed, the plain mean since the first sample: a first guess that
  // a single quick burst does not dominate.
  const double sinceFirst = std::chrono::duration<double>(now - *first_).count();
  const double weight = sinceFirst <= halfLife ? seconds / sinceFirst : 1 - std::exp2(-seconds / halfLife);
  speed_ += weight * (nowSpeed - speed_);
  last_ = now;
  lastArrived_ = arrived;
}

void transferRate::reset() { *this = transferRate(); }

std::optional<double> transferRate::bytesPerSecond() const {
  if (!first_ || *last_ - *first_ < kFirstSpeed) return std::nullopt;
  return speed_;
}

std::optional<std::chrono::seconds> transferRate::timeLeft(std::int64_t remaining) const {
  const std::optional<double> speed = bytesPerSecond();
  if (!speed || *speed < 1) return std::nullopt;
  return std::chrono::seconds(
      static_cast<std::int64_t>(std::ceil(static_cast<double>(std::max<std::int64_t>(remaining, 0)) / *speed)));
}

std::string speedText(double bytesPerSecond) { return humanBytes(static_cast<std::int64_t>(bytesPerSecond)) + "/s"; }

std::string timeLeftText(std::chrono::seconds left) {
  const std::int64_t s = left.count();
  if (s < 60) return fmt::format("{} s left", s);
  const std::int64_t minutes = (s + 59) / 60;
  if (minutes < 60) return fmt::format("{} min left", minutes);
  return fmt::format("{} h {} min left", minutes / 60, minutes % 60);
}

std::string downloadFigures(std::int64_t done, std::int64_t total, const transferRate& rate) {
  std::string out = fmt::format("{} of {}", humanBytes(done), humanBytes(total));
  if (const std::optional<double> speed = rate.bytesPerSecond()) {
    out += "  \u2022  " + speedText(*speed);
    if (const auto left = rate.timeLeft(total - done)) out += "  \u2022  " + timeLeftText(*left);
  }
  return out;
}

}  // namespace vy::core
