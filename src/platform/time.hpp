// Clocks of the operating system: the UTC wall clock, the local time-zone rules, a monotonic
// clock and sleeping. Calendar arithmetic on broken-down times and the reading of RFC 3339 stamps
// are pure and need no system call. Nothing here caches: every call asks the system afresh.
// Nothing here fails; the stamp reader gives none for a text it refuses.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace qor::platform {

// An instant on the UTC wall clock: seconds since 1970-01-01 00:00:00 UTC and the fraction.
struct UtcTime {
  std::int64_t seconds = 0;
  std::int32_t nanoseconds = 0;  // 0..999999999

  bool operator==(const UtcTime&) const = default;
};

// A broken-down date and time of day, not bound to any time zone by itself.
struct DateTime {
  std::int32_t year = 1970;
  std::int32_t month = 1;   // 1..12
  std::int32_t day = 1;     // 1..31
  std::int32_t hour = 0;    // 0..23
  std::int32_t minute = 0;  // 0..59
  std::int32_t second = 0;  // 0..59 (a leap second is folded into 59)
  std::int32_t nanosecond = 0;
  std::int32_t weekday = 4;  // 1 Monday .. 7 Sunday

  bool operator==(const DateTime&) const = default;
};

// The UTC wall clock now.
UtcTime utc_now();

// Offset of local time from UTC at the given instant, in seconds east of Greenwich, from the
// system's time-zone rules (daylight saving included). The rules are re-read when the TZ
// environment variable has changed.
std::int64_t local_offset_seconds(std::int64_t utc_seconds);

// The instant broken down as UTC, without any time zone.
DateTime utc_to_date_time(UtcTime time);

// The instant broken down as local time (offset computed for that instant).
DateTime to_local_time(UtcTime time);

// Local date and time now.
DateTime local_time_now();

// Days since 1970-01-01 of a proleptic Gregorian date, and the weekday (1 Monday .. 7 Sunday).
// The date is not checked: 31 February counts as 3 March.
std::int64_t days_from_civil(std::int32_t year, std::int32_t month, std::int32_t day);
std::int32_t weekday_of(std::int32_t year, std::int32_t month, std::int32_t day);

// True when the triple names a real day of the proleptic Gregorian calendar.
bool is_valid_date(std::int32_t year, std::int32_t month, std::int32_t day);

// The instant of a whole text "YYYY-MM-DD(T|t| )HH:MM:SS[.fraction](Z|z|(+|-)HH:MM)": a real
// date, hours to 23, minutes and seconds to 59 (no leap second), an offset to 23:59; the fraction
// has one digit or more, those past the ninth ignored. None for anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// Nanoseconds on a clock that never goes back and ignores changes of the wall clock.
std::int64_t monotonic_ns();

// Suspends the calling thread; a negative or zero duration returns at once.
void sleep_ns(std::int64_t nanoseconds);
void sleep_ms(std::int64_t milliseconds);

}  // namespace qor::platform
