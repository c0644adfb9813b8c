/*
 * Checks calendar arithmetic, RFC 3339 parsing, local offsets and the clocks against known values.
 * The calendar tests go both ways, from seconds to date fields and from a date to its day number,
 * so one direction checks the other. The time zone test changes TZ for the whole process and
 * relies on a guard object to restore it. The clock test alone reads real time, so it sets lower
 * bounds only.
 */
#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/time_zone.hpp"

namespace qor::platform {
namespace {

TEST(Calendar, UtcBreakdownAcrossEpochLeapDaysAndCenturies) {
  struct Case {
    std::int64_t seconds;
    DateTime expected;
  };
  // The last two fields are the nanoseconds, carried over unchanged, and the weekday from Monday 1
  // to Sunday 7. Second -1 must round down into the day before the epoch: 23:59:59 on Wednesday,
  // 31 December 1969. 3661 seconds are 01:01:01.
  const std::vector<Case> cases = {
      {0, {1970, 1, 1, 0, 0, 0, 7, 4}},
      {-1, {1969, 12, 31, 23, 59, 59, 7, 3}},
      {951782400 + 3661, {2000, 2, 29, 1, 1, 1, 7, 2}},
      {4107542400 - 1, {2100, 2, 28, 23, 59, 59, 7, 7}},
      {4107542400, {2100, 3, 1, 0, 0, 0, 7, 1}},  // 2100 is no leap year
      {1709596800 + 86399, {2024, 3, 5, 23, 59, 59, 7, 2}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(utc_to_date_time({c.seconds, 7}), c.expected) << c.seconds;
  }
}

TEST(Calendar, DayCountsRoundTripAndGiveWeekdays) {
  // The range reaches about 2190 years to either side of 1970, so it takes in years below zero.
  // ASSERT stops at the first mismatch instead of reporting it for thousands of dates.
  for (std::int64_t days = -800000; days <= 800000; days += 7) {
    const DateTime d = utc_to_date_time({days * 86400, 0});
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days);
    ASSERT_TRUE(is_valid_date(d.year, d.month, d.day));
    ASSERT_EQ(weekday_of(d.year, d.month, d.day), d.weekday);
  }
  // The loop only compares the functions with each other; these two fixed dates tie the weekday
  // numbers to the real calendar.
  EXPECT_EQ(weekday_of(2024, 3, 5), 2);    // Tuesday
  EXPECT_EQ(weekday_of(2026, 12, 13), 7);  // Sunday
}

TEST(Calendar, ValidDates) {
  struct Case {
    std::int32_t year, month, day;
    bool valid;
  };
  const std::vector<Case> cases = {
      {2024, 2, 29, true}, {2023, 2, 29, false}, {1900, 2, 29, false}, {2000, 2, 29, true},
      {2024, 4, 30, true}, {2024, 4, 31, false}, {2024, 12, 31, true}, {2024, 13, 1, false},
      {2024, 0, 1, false}, {2024, 1, 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_valid_date(c.year, c.month, c.day), c.valid)
        << c.year << "-" << c.month << "-" << c.day;
  }
}

TEST(Rfc3339, StampsAcceptedAndRefused) {
  // 2025-03-01 15:30:00 UTC
  constexpr std::int64_t kBase = 1740843000;
  struct Case {
    std::string text;
    std::optional<UtcTime> time;  // none: refused
  };
  // The offset is subtracted to get UTC: 18:30 at +03:00 and 10:00 at -05:30 are both 15:30. With
  // +23:59, 15:29 on 2 March goes back to 15:30 on 1 March. A fraction is scaled to nanoseconds,
  // and digits past the ninth are cut, not rounded: .1234567899 gives 123456789, not 123456790.
  const std::vector<Case> cases = {
      {"2025-03-01T15:30:00Z", UtcTime{kBase, 0}},
      {"2025-03-01t15:30:00z", UtcTime{kBase, 0}},
      {"2025-03-01 15:30:00Z", UtcTime{kBase, 0}},
      {"2025-03-01T18:30:00+03:00", UtcTime{kBase, 0}},
      {"2025-03-01T10:00:00-05:30", UtcTime{kBase, 0}},
      {"2025-03-01T15:30:00+00:00", UtcTime{kBase, 0}},
      {"2025-03-01T15:30:00-00:00", UtcTime{kBase, 0}},
      {"2025-03-02T15:29:00+23:59", UtcTime{kBase, 0}},  // the largest offset
      {"2025-03-01T15:30:00.5Z", UtcTime{kBase, 500'000'000}},
      {"2025-03-01T15:30:00.000000001Z", UtcTime{kBase, 1}},
      {"2025-03-01T15:30:00.1234567899Z", UtcTime{kBase, 123'456'789}},  // past ninth: ignored
      {"1970-01-01T00:00:00Z", UtcTime{0, 0}},
      {"1969-12-31T23:59:59Z", UtcTime{-1, 0}},
      {"2024-02-29T00:00:00Z", UtcTime{1709164800, 0}},
      {"0000-01-01T00:00:00Z", UtcTime{-62167219200, 0}},
      {"9999-12-31T23:59:59Z", UtcTime{253402300799, 0}},
      {"2025-03-01T15:30:00", std::nullopt},  // no offset
      {"2025-03-01T15:30Z", std::nullopt},    // no seconds
      {"2025-03-01T15:30:00.Z", std::nullopt},
      {"2025-03-01T15:30:00,5Z", std::nullopt},
      {"2025-03-01T15:30:00Zx", std::nullopt},
      {"2025-03-01T15:30:00Z ", std::nullopt},
      {" 2025-03-01T15:30:00Z", std::nullopt},
      {"2025-03-01T15:30:00+0300", std::nullopt},
      {"2025-03-01T15:30:00+03", std::nullopt},
      {"2025-03-01T15:30:00+24:00", std::nullopt},
      {"2025-03-01T15:30:00+03:60", std::nullopt},
      {"2025-03-01T15:30:00UTC", std::nullopt},
      {"2025-03-01_15:30:00Z", std::nullopt},
      {"2025-3-01T15:30:00Z", std::nullopt},
      {"25-03-01T15:30:00Z", std::nullopt},
      {"2025-02-29T15:30:00Z", std::nullopt},  // no such day
      {"2025-13-01T15:30:00Z", std::nullopt},
      {"2025-00-01T15:30:00Z", std::nullopt},
      {"2025-03-00T15:30:00Z", std::nullopt},
      {"2025-03-01T24:00:00Z", std::nullopt},
      {"2025-03-01T15:60:00Z", std::nullopt},
      {"2025-03-01T15:30:60Z", std::nullopt},  // no leap second
      {"+2025-03-01T15:30:00Z", std::nullopt},
      {"2025-03-01", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<UtcTime> time = parse_rfc3339(c.text);
    EXPECT_EQ(time, c.time) << c.text;
  }
}

TEST(TimeZone, OffsetFollowsTheRulesAndTheirChanges) {
  qor::testing::ScopedTimeZone zone;
  const std::int64_t january = 1704067200;  // 2024-01-01 00:00 UTC
  const std::int64_t july = 1719792000;     // 2024-07-01 00:00 UTC
  zone.set("UTC0");
  EXPECT_EQ(local_offset_seconds(january), 0);
  // POSIX rules count the offset west of Greenwich, so the sign is turned round: MSK-3 is three
  // hours east, +10800 seconds. Each new value must take effect within the running process.
  zone.set("MSK-3");
  EXPECT_EQ(local_offset_seconds(january), 3 * 3600);
  zone.set("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(local_offset_seconds(january), -5 * 3600);
  EXPECT_EQ(local_offset_seconds(july), -4 * 3600);

  // 2024-01-01 02:30 UTC is still New Year's Eve in New York.
  const DateTime local = to_local_time({january + 9000, 5});
  // 9000 seconds after midnight is 02:30 UTC; five hours less gives 21:30 on Sunday, 31 December
  // 2023. The 5 nanoseconds pass through.
  EXPECT_EQ(local, (DateTime{2023, 12, 31, 21, 30, 0, 5, 7}));
}

TEST(Clocks, MonotonicClockAdvancesAcrossSleep) {
  const std::int64_t before = monotonic_ns();
  sleep_ms(20);
  const std::int64_t after = monotonic_ns();
  // Only the lower bound is checked, since a busy machine may sleep much longer than 20 ms.
  EXPECT_GE(after - before, 20'000'000);
  sleep_ns(-5);  // returns at once
  EXPECT_GE(monotonic_ns(), after);
  EXPECT_GT(utc_now().seconds, 1700000000);
}

}  // namespace
}  // namespace qor::platform
