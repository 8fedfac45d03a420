/*
 * Pins down what Timestamp promises. Text goes into parse, and the resulting UTC instant, kept
 * text, offset and local clock time are compared with values worked out by hand. Refused text is
 * checked by its full error message, so the wording is part of the contract. Later tests cover the
 * zero time, years outside the nanosecond range, and fromUtc, whose output goes back through parse
 * to close the loop. The tests share no state, only the helper at, which builds expected instants.
 */
#include "launcher/core/release/timestamp.h"

#include <gtest/gtest.h>

namespace vy::core {
namespace {

using namespace std::chrono;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Builds an expected instant from UTC calendar fields. The date goes through sys_days, so the
// calendar arithmetic comes from the standard library and not from the parser under test. Nothing
// is range-checked here, so callers must pass a real date.
Timestamp::TimePoint at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0, int s = 0, std::int64_t ns = 0) {
  return Timestamp::TimePoint(sys_days(year(y) / month(mo) / day(d))) + hours(h) + minutes(mi) + seconds(s) +
         nanoseconds(ns);
}

// An offset is subtracted to reach UTC, which can change the day, month or year. For example
// 23:59:59 on 29 February 2000 at -05:30 is five and a half hours later in UTC, 05:29:59 on 1
// March, and the offset is -(5 * 3600 + 30 * 60) = -19800.
TEST(Timestamp, ParsesTheInstantAndKeepsTextAndOffset) {
  struct Case {
    std::string text;
    Timestamp::TimePoint utc;
    // Seconds east of UTC, so +01:00 is 3600 and places west are negative.
    int offset;
  } cases[] = {
      {"2026-12-21T10:00:00Z", at(2026, 12, 21, 10), 0},
      {"2026-12-21T10:00:00.25+01:00", at(2026, 12, 21, 9, 0, 0, 250'000'000), 3600},
      {"2000-02-29T23:59:59.123456789-05:30", at(2000, 3, 1, 5, 29, 59, 123'456'789), -19800},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29), 0},
      {"2026-01-01T00:30:00+01:00", at(2025, 12, 31, 23, 30), 3600},
      {"2026-03-04T05:06:07.000000001Z", at(2026, 3, 4, 5, 6, 7, 1), 0},
      {"2026-03-04T05:06:07.1Z", at(2026, 3, 4, 5, 6, 7, 100'000'000), 0},
      {"2026-03-04T05:06:07+00:00", at(2026, 3, 4, 5, 6, 7), 0},
      {"2026-03-04T05:06:07-00:00", at(2026, 3, 4, 5, 6, 7), 0},
      {"2026-03-04T05:06:07+23:59", at(2026, 3, 3, 5, 7, 7), 86340},
      {"1970-01-01T00:00:00Z", Timestamp::TimePoint{}, 0},
      {"1969-12-31T23:59:59.5Z", Timestamp::TimePoint{} - milliseconds(500), 0},
      {"1999-12-31T23:59:59Z", at(1999, 12, 31, 23, 59, 59), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Timestamp::parse(c.text);
    // ASSERT leaves the test at once, so the value is not read from a failed result; the rows
    // after it do not run either.
    ASSERT_TRUE(t.has_value()) << t.error().text();
    // Holds for the 1970 row too: the epoch is an ordinary time, not the zero time.
    EXPECT_FALSE(t->isZero());
    // The text is kept as written, so "+00:00" and "-00:00" stay different although both rows give
    // the same instant and offset 0.
    EXPECT_EQ(t->text(), c.text);
    EXPECT_EQ(t->utc(), c.utc);
    EXPECT_EQ(t->offsetSeconds(), c.offset);
    // Adding the offset back gives the clock time in the text: 09:00 UTC plus 3600 seconds is the
    // written 10:00.
    EXPECT_EQ(t->local(), c.utc + seconds(c.offset));
  }
}

// A quarter past midnight at +02:00 is 22:15 on the day before in UTC, so local() has to restore
// the date as well as the hour.
TEST(Timestamp, LocalShowsTheWrittenClockTime) {
  auto t = Timestamp::parse("2026-12-21T00:15:00+02:00");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->utc(), at(2026, 12, 20, 22, 15));
  EXPECT_EQ(t->local(), at(2026, 12, 21, 0, 15));
}

// Most of the range rows sit one step past a limit. The leap-year rows need the full rule: 1900
// divides by 100 but not by 400 and has no 29 February, while 2000 is accepted above. A second of
// 60 is refused, so a leap second cannot be written.
TEST(Timestamp, RefusesAnythingElse) {
  struct Case {
    std::string text, why;
  } cases[] = {
      {"", "want YYYY-MM-DDTHH:MM:SS"},
      {"x", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-12-21", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-12-21 10:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-12-21t10:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-12-21T1:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-1-21T10:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"26-12-21T10:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"+2026-12-21T10:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026/12/21T10:00:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-12-21T10.00.00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-12-21T10:00Z", "want YYYY-MM-DDTHH:MM:SS"},
      {"2026-00-01T00:00:00Z", "month out of range"},
      {"2026-13-01T00:00:00Z", "month out of range"},
      {"2026-01-00T00:00:00Z", "day out of range"},
      {"2026-01-32T00:00:00Z", "day out of range"},
      {"2026-04-31T00:00:00Z", "day out of range"},
      {"2023-02-29T00:00:00Z", "day out of range"},
      {"1900-02-29T00:00:00Z", "day out of range"},
      {"2026-01-01T24:00:00Z", "hour out of range"},
      {"2026-01-01T00:60:00Z", "minute out of range"},
      {"2026-01-01T23:59:60Z", "second out of range"},
      {"2026-12-21T10:00:00", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00z", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00Z ", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00ZZ", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00+0100", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00+1:00", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00+01", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00 +01:00", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00,5Z", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00UTC", "want \"Z\" or an offset such as \"+01:00\" at the end"},
      {"2026-12-21T10:00:00+24:00", "time zone offset out of range"},
      {"2026-12-21T10:00:00-01:60", "time zone offset out of range"},
      {"2026-12-21T10:00:00.Z", "no digits after \".\""},
      {"2026-12-21T10:00:00.1234567890Z", "more than nine fractional digits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Timestamp::parse(c.text);
    ASSERT_FALSE(t.has_value());
    // The expected message can embed the text unchanged because no row holds a character that
    // needs escaping; the next test covers that case.
    EXPECT_EQ(t.error().text(), "parsing time \"" + c.text + "\" as RFC 3339: " + c.why);
  }
}

// The input ends in a real newline, but the raw literal expects a backslash and an n, so the
// message stays on one line.
TEST(Timestamp, ErrorQuotesTheTextWithEscapes) {
  auto t = Timestamp::parse("2026\n");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), R"(parsing time "2026\n" as RFC 3339: want YYYY-MM-DDTHH:MM:SS)");
}

// A default object has empty text, which tells it apart from a zero time that was parsed and keeps
// what was written.
TEST(Timestamp, DefaultIsTheZeroTime) {
  const Timestamp t;
  EXPECT_TRUE(t.isZero());
  EXPECT_EQ(t.text(), "");
  EXPECT_EQ(t.offsetSeconds(), 0);
}

// Documents write the zero instant for "no time" as well as leaving the key out; it is the
// instant that counts, in any offset, not the text.
TEST(Timestamp, TheZeroInstantWrittenOutIsTheZeroTime) {
  struct Case {
    std::string text;
    bool zero;
  } cases[] = {
      {"0001-01-01T00:00:00Z", true},      {"0001-01-01T00:00:00.000Z", true},
      {"0001-01-01T00:00:00+00:00", true}, {"0001-01-01T01:30:00+01:30", true},
      {"0000-12-31T23:00:00-01:00", true}, {"0001-01-01T00:00:00.000000001Z", false},
      {"0001-01-01T00:00:01Z", false},     {"0001-01-01T00:00:00+01:00", false},
      {"0000-12-31T23:59:59Z", false},     {"1970-01-01T00:00:00Z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = Timestamp::parse(c.text);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    // The offset is applied before the comparison. 01:30 at +01:30 goes back to midnight and
    // counts as zero, while midnight at +01:00 is 23:00 the day before and does not.
    EXPECT_EQ(t->isZero(), c.zero);
    EXPECT_EQ(t->text(), c.text);
  }
  // TimePoint{} is 1970, so a count of zero ticks must not be taken for the zero time.
  EXPECT_FALSE(Timestamp::fromUtc(Timestamp::TimePoint{}).isZero());
}

// Four-digit years reach past what nanoseconds since 1970 can hold; such a time must still
// parse (a "never" date is plausible in a signed document) and order sensibly.
TEST(Timestamp, YearsBeyondTheNanosecondRangeHoldAtTheEdge) {
  // A signed 64-bit count of nanoseconds since 1970 spans roughly the years 1677 to 2262, so this
  // date and the next lie outside it on either side.
  auto late = Timestamp::parse("9999-12-31T23:59:59+23:59");
  auto early = Timestamp::parse("0000-01-01T00:00:00-23:59");
  // Inside the range, as a yardstick: a late date that wrapped round would fall below it.
  auto near = Timestamp::parse("2200-01-01T00:00:00Z");
  ASSERT_TRUE(late.has_value());
  ASSERT_TRUE(early.has_value());
  ASSERT_TRUE(near.has_value());
  // Text and offset stay exact even where the instant cannot be.
  EXPECT_EQ(late->text(), "9999-12-31T23:59:59+23:59");
  EXPECT_EQ(late->offsetSeconds(), 86340);
  EXPECT_GT(late->utc(), near->utc());
  // Strictly greater, so adding 86340 seconds near the upper edge may neither overflow nor leave
  // both times at the same limit.
  EXPECT_GT(late->local(), late->utc());
  EXPECT_LT(early->utc(), at(1700, 1, 1));
  // The mirror case: a negative offset near the lower edge must still move local time below UTC.
  EXPECT_LT(early->local(), early->utc());
}

// Trailing zeros of the fraction are dropped, giving .25 for 250,000,000 ns, and a whole second
// has no point at all. The row half a second before 1970 needs rounding down to the second: -0.5 s
// is 23:59:59 plus .5, whereas rounding toward zero would leave a negative fraction.
TEST(Timestamp, FromUtcWritesZuluWithShortestFraction) {
  struct Case {
    Timestamp::TimePoint t;
    std::string want;
  } cases[] = {
      {at(2026, 12, 21, 10), "2026-12-21T10:00:00Z"},
      {at(2026, 12, 21, 10, 0, 0, 250'000'000), "2026-12-21T10:00:00.25Z"},
      {at(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05.000000001Z"},
      {at(2026, 1, 2, 3, 4, 5, 123'456'789), "2026-01-02T03:04:05.123456789Z"},
      {Timestamp::TimePoint{}, "1970-01-01T00:00:00Z"},
      {Timestamp::TimePoint{} - milliseconds(500), "1969-12-31T23:59:59.5Z"},
      {at(2024, 2, 29, 23, 59, 59), "2024-02-29T23:59:59Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    const Timestamp t = Timestamp::fromUtc(c.t);
    EXPECT_EQ(t.text(), c.want);
    EXPECT_EQ(t.utc(), c.t);
    EXPECT_EQ(t.offsetSeconds(), 0);
    auto back = Timestamp::parse(t.text());
    ASSERT_TRUE(back.has_value());
    // What fromUtc writes must be readable by parse and give an equal Timestamp, not just a
    // similar text.
    EXPECT_EQ(*back, t);
  }
}

}  // namespace
}  // namespace vy::core
