#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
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
  for (std::int64_t days = -800000; days <= 800000; days += 7) {
    const DateTime d = utc_to_date_time({days * 86400, 0});
    ASSERT_EQ(days_from_civil(d.year, d.month, d.day), days);
    ASSERT_TRUE(is_valid_date(d.year, d.month, d.day));
    ASSERT_EQ(weekday_of(d.year, d.month, d.day), d.weekday);
  }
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

TEST(TimeZone, OffsetFollowsTheRulesAndTheirChanges) {
  qor::testing::ScopedTimeZone zone;
  const std::int64_t january = 1704067200;  // 2024-01-01 00:00 UTC
  const std::int64_t july = 1719792000;     // 2024-07-01 00:00 UTC
  zone.set("UTC0");
  EXPECT_EQ(local_offset_seconds(january), 0);
  zone.set("MSK-3");
  EXPECT_EQ(local_offset_seconds(january), 3 * 3600);
  zone.set("EST5EDT,M3.2.0,M11.1.0");
  EXPECT_EQ(local_offset_seconds(january), -5 * 3600);
  EXPECT_EQ(local_offset_seconds(july), -4 * 3600);

  // 2024-01-01 02:30 UTC is still New Year's Eve in New York.
  const DateTime local = to_local_time({january + 9000, 5});
  EXPECT_EQ(local, (DateTime{2023, 12, 31, 21, 30, 0, 5, 7}));
}

TEST(Clocks, MonotonicClockAdvancesAcrossSleep) {
  const std::int64_t before = monotonic_ns();
  sleep_ms(20);
  const std::int64_t after = monotonic_ns();
  EXPECT_GE(after - before, 20'000'000);
  sleep_ns(-5);  // returns at once
  EXPECT_GE(monotonic_ns(), after);
  EXPECT_GT(utc_now().seconds, 1700000000);
}

}  // namespace
}  // namespace qor::platform
