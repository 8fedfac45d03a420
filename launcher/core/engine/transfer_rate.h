// How fast the downloads go and how long they have left, as both front ends show them: a speed
// smoothed over a few seconds from samples of the bytes that arrived, so that the time left
// does not jump with every burst. One meter is fed from one thread at a time (the front ends
// hold it under their own lock).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace vy::core {

class transferRate {
 public:
  using Clock = std::chrono::steady_clock;
  // A burst counts for half as much after this long.
  static constexpr std::chrono::milliseconds kHalfLife{3000};
  // Samples closer together than this are taken together.
  static constexpr std::chrono::milliseconds kLeastStep{200};
  // No speed is told before the samples span this long.
  static constexpr std::chrono::milliseconds kFirstSpeed{1000};

  // arrived: bytes that came over the network so far, a count that only grows.
  void sample(Clock::time_point now, std::int64_t arrived);
  // Starts afresh, as after a pause.
  void reset();
  // Bytes a second; none until the samples span kFirstSpeed.
  [[nodiscard]] std::optional<double> bytesPerSecond() const;
  // At the current speed; none without one.
  [[nodiscard]] std::optional<std::chrono::seconds> timeLeft(std::int64_t remaining) const;

 private:
  std::optional<Clock::time_point> first_, last_;
  std::int64_t lastArrived_ = 0;
  double speed_ = 0;
};

// "4.2 MB/s" (humanBytes of the whole bytes a second, per second).
[[nodiscard]] std::string speedText(double bytesPerSecond);
// "45 s left", "3 min left", "2 h 5 min left" (minutes and hours rounded up).
[[nodiscard]] std::string timeLeftText(std::chrono::seconds left);
// "12.3 MB of 1.0 GB", then "  •  4.2 MB/s  •  3 min left" when the meter has a speed.
[[nodiscard]] std::string downloadFigures(std::int64_t done, std::int64_t total, const transferRate& rate);

}  // namespace vy::core
