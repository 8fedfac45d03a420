// RFC 3339 times as signed documents write them. Keeps the original text and offset so
// that a date can be shown in the time zone the document used. Value type; thread-safe.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "launcher/core/errors/error.h"

namespace vy::core {

class Timestamp {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

  // The zero time: no value.
  Timestamp() = default;
  // "2026-12-21T10:00:00Z" or "2026-12-21T10:00:00.25+01:00": "T" between date and time,
  // "Z" or an offset of hours and minutes, up to nine fractional digits.
  [[nodiscard]] static Result<Timestamp> parse(std::string_view text);
  // A UTC time written as RFC 3339 with "Z" (fractional seconds only when non-zero).
  [[nodiscard]] static Timestamp fromUtc(TimePoint t);

  // No value: default-constructed, or the text names the instant 0001-01-01T00:00:00Z, which
  // documents write for "none" just as they leave the key out.
  [[nodiscard]] bool isZero() const { return zero_; }
  // The instant in UTC.
  [[nodiscard]] TimePoint utc() const { return utc_; }
  // The offset from UTC that the text carried, in seconds (0 for "Z").
  [[nodiscard]] int offsetSeconds() const { return offsetSeconds_; }
  // The instant shifted into the written offset: its calendar date and clock time are the
  // ones the text shows.
  [[nodiscard]] TimePoint local() const { return utc_ + std::chrono::seconds(offsetSeconds_); }
  // The text exactly as read (empty for a default-constructed time).
  [[nodiscard]] const std::string& text() const { return text_; }

  friend bool operator==(const Timestamp& a, const Timestamp& b) { return a.utc_ == b.utc_ && a.text_ == b.text_; }

 private:
  std::string text_;
  TimePoint utc_{};
  int offsetSeconds_ = 0;
  bool zero_ = true;
};

}  // namespace vy::core
