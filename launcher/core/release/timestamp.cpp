/*
 * Converts between RFC 3339 text and a UTC instant in nanoseconds. parse checks the fixed-width
 * date and time, then the optional fraction, then the zone, and only then computes the instant;
 * fromUtc goes the other way and writes the shortest fraction. The instant can be clamped to what
 * the type holds, while the text is kept unchanged.
 */
#include "launcher/core/release/timestamp.h"

#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "launcher/core/errors/quote.h"

namespace vy::core {
namespace {

using std::chrono::days;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Accepts digits alone, so no sign or space slips through as a general number parser might allow.
// On failure value may hold 0 or the digits read so far, so it counts only when the result is
// true.
bool digits(std::string_view s, std::size_t pos, std::size_t count, int& value) {
  value = 0;
  if (pos + count > s.size()) return false;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

Error badTime(std::string_view text, std::string_view why) {
  return errorf("parsing time {} as RFC 3339: {}", quote(text), why);
}

// Seconds that still fit a nanosecond time point with a day to spare, so that local()
// cannot overflow. Years 0000-9999 reach past what int64 nanoseconds hold; those instants
// are held at the nearest representable one while the text keeps the exact value.
constexpr std::int64_t kMaxSeconds = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 86'400;
// 0001-01-01T00:00:00Z, the instant that means "no time", in seconds since 1970.
constexpr std::int64_t kZeroSeconds =
    std::chrono::sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch().count() * std::int64_t{86'400};

}  // namespace

Result<Timestamp> Timestamp::parse(std::string_view text) {
  // 2006-01-02T15:04:05
  constexpr std::size_t kBase = 19;
  int year, month, day, hour, minute, second;
  // The length is tested first, which keeps the fixed positions up to text[16] in range.
  if (text.size() < kBase || !digits(text, 0, 4, year) || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day) || text[10] != 'T' || !digits(text, 11, 2, hour) || text[13] != ':' ||
      !digits(text, 14, 2, minute) || text[16] != ':' || !digits(text, 17, 2, second)) {
    return fail(badTime(text, "want YYYY-MM-DDTHH:MM:SS"));
  }
  if (month < 1 || month > 12) return fail(badTime(text, "month out of range"));
  const std::chrono::year_month_day date{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                         std::chrono::day(static_cast<unsigned>(day))};
  // Covers month lengths and leap years: 2024-02-29 passes and 2023-02-29 does not.
  if (!date.ok()) return fail(badTime(text, "day out of range"));
  if (hour > 23) return fail(badTime(text, "hour out of range"));
  if (minute > 59) return fail(badTime(text, "minute out of range"));
  // A leap second written as 60 is refused too.
  if (second > 59) return fail(badTime(text, "second out of range"));

  std::size_t pos = kBase;
  std::int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    std::size_t count = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      if (++count > 9) return fail(badTime(text, "more than nine fractional digits"));
      nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (count == 0) return fail(badTime(text, "no digits after \".\""));
    // Scales the digits to nanoseconds: ".25" gives 25 after two digits, and seven more factors of
    // ten make 250,000,000.
    for (std::size_t k = count; k < 9; ++k) nanos *= 10;
  }

  int offset = 0;
  // The zone is all that remains of the text, so anything after "Z" or the offset makes the match
  // fail.
  const std::string_view zone = text.substr(pos);
  if (zone == "Z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !digits(zone, 1, 2, oh) || zone[3] != ':' ||
        !digits(zone, 4, 2, om)) {
      return fail(badTime(text, "want \"Z\" or an offset such as \"+01:00\" at the end"));
    }
    if (oh > 23 || om > 59) return fail(badTime(text, "time zone offset out of range"));
    offset = (oh * 60 + om) * 60;
    // The sign applies to the whole offset, minutes included: "-00:30" gives -1800.
    if (zone[0] == '-') offset = -offset;
  }

  const std::int64_t daySeconds = std::chrono::sys_days(date).time_since_epoch().count() * std::int64_t{86'400};
  // Subtracting the offset leads to UTC: 10:00:00+01:00 becomes 09:00:00.
  std::int64_t utcSeconds = daySeconds + hour * 3600 + minute * 60 + second - offset;
  // Compared before clamping: the zero instant lies outside the nanosecond range.
  const bool zero = utcSeconds == kZeroSeconds && nanos == 0;
  // A date in year 9999 ends up in April 2262. Different texts can thus share one instant, and
  // equality still tells them apart by comparing the text.
  if (utcSeconds > kMaxSeconds) {
    utcSeconds = kMaxSeconds;
    nanos = 0;
  } else if (utcSeconds < -kMaxSeconds) {
    utcSeconds = -kMaxSeconds;
    nanos = 0;
  }

  Timestamp t;
  t.text_ = std::string(text);
  t.utc_ = TimePoint(seconds(utcSeconds)) + nanoseconds(nanos);
  t.offsetSeconds_ = offset;
  t.zero_ = zero;
  return t;
}

Timestamp Timestamp::fromUtc(TimePoint t) {
  // floor rounds towards the past, so one second before 1970 falls on 1969-12-31 at 23:59:59.
  // Truncation would pick 1970-01-01 and leave a negative time of day.
  const auto day = std::chrono::floor<days>(t);
  const std::chrono::year_month_day date{day};
  const std::chrono::hh_mm_ss<nanoseconds> clock{t - day};
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                 static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (const auto frac = clock.subseconds().count(); frac != 0) {
    // Leading zeros carry the scale, so 5,000,000 becomes "005000000" and then "005". The loop
    // that trims zeros ends because a non-zero fraction has some other digit.
    std::string f = fmt::format("{:09}", frac);
    while (f.back() == '0') f.pop_back();
    text += '.';
    text += f;
  }
  text += 'Z';
  Timestamp out;
  out.text_ = std::move(text);
  out.utc_ = t;
  out.offsetSeconds_ = 0;
  // Year 1 lies outside what TimePoint can hold, so no argument can be the instant that means "no
  // value"; 1970 itself counts as a real time.
  out.zero_ = false;
  return out;
}

}  // namespace vy::core
