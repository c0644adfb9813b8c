// The calendar arithmetic and stamp reading of platform/time.hpp: pure, the same on every system.
#include "platform/time.hpp"

namespace qor::platform {
namespace {

constexpr std::int64_t kSecondsPerDay = 86400;
constexpr std::int64_t kNsPerSecond = 1'000'000'000;

// Division in C++ truncates toward zero, which would put times before 1970 on the wrong day: for
// -1 second, -1 / 86400 is 0, while the floor is -1, leaving second 86399 of the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Proleptic Gregorian date of a day count since 1970-01-01 (H. Hinnant's civil_from_days).
void civil_from_days(std::int64_t days, std::int32_t& year, std::int32_t& month,
                     std::int32_t& day) {
  // Days are counted from 0000-03-01, so that a leap day is the last day of its year and shifts no
  // later month.
  days += 719468;
  const std::int64_t era = floor_div(days, 146097);
  const std::int64_t doe = days - era * 146097;
  // The leap days are taken out before dividing by 365. On the last day of a 400-year era, 146096
  // - 100 + 4 - 1 = 145999 gives year 399; without the last term it would give 400.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0. Day 31 of such a year gives mp = 157 / 153 = 1 and d = 31 - 31 +
  // 1 = 1, which is April 1.
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began the March before, so they belong to the next
  // calendar year.
  year = static_cast<std::int32_t>(yoe + era * 400 + (m <= 2 ? 1 : 0));
  month = static_cast<std::int32_t>(m);
  day = static_cast<std::int32_t>(d);
}

// Monday is 1 and Sunday 7. Day 0 gives 3 - 0 + 1 = 4; day -4 gives -1 + 7 + 1 = 7, which needs
// the floored division.
std::int32_t weekday_of_days(std::int64_t days) {
  // 1970-01-01 was a Thursday (4).
  const std::int64_t w = floor_div(days + 3, 7);
  return static_cast<std::int32_t>(days + 3 - w * 7 + 1);
}

bool is_leap(std::int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads `count` digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t& pos, std::size_t count) {
  // `pos` moves only when all the digits are there; signs and spaces are refused.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const char c = text[pos + i];
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  pos += count;
  return value;
}

// A mismatch leaves `pos` alone, so the caller can try another character at the same place.
bool take(std::string_view text, std::size_t& pos, char c) {
  if (pos >= text.size() || text[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

DateTime utc_to_date_time(UtcTime time) {
  DateTime result;
  const std::int64_t days = floor_div(time.seconds, kSecondsPerDay);
  const std::int64_t of_day = time.seconds - days * kSecondsPerDay;
  civil_from_days(days, result.year, result.month, result.day);
  result.hour = static_cast<std::int32_t>(of_day / 3600);
  result.minute = static_cast<std::int32_t>(of_day / 60 % 60);
  result.second = static_cast<std::int32_t>(of_day % 60);
  result.nanosecond = time.nanoseconds;
  result.weekday = weekday_of_days(days);
  return result;
}

// The offset is asked for this very instant, as it can change over the year; the shifted seconds
// are then split as if they were UTC.
DateTime to_local_time(UtcTime time) {
  return utc_to_date_time(
      UtcTime{time.seconds + local_offset_seconds(time.seconds), time.nanoseconds});
}

DateTime local_time_now() { return to_local_time(utc_now()); }

// The inverse of civil_from_days(), with the same March-based year. 1970-01-01 becomes year 1969,
// era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0. Nothing is checked here;
// parse_rfc3339() calls is_valid_date() first.
std::int64_t days_from_civil(std::int32_t year, std::int32_t month, std::int32_t day) {
  std::int64_t y = year;
  const std::int64_t m = month;
  y -= m <= 2 ? 1 : 0;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::int32_t weekday_of(std::int32_t year, std::int32_t month, std::int32_t day) {
  return weekday_of_days(days_from_civil(year, month, day));
}

bool is_valid_date(std::int32_t year, std::int32_t month, std::int32_t day) {
  static constexpr std::int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1) return false;
  // The month is known to be 1 to 12 by now, so the index stays inside the table.
  const std::int32_t last = month == 2 && is_leap(year) ? 29 : kDays[month - 1];
  return day <= last;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  std::size_t pos = 0;
  const auto year = digits(text, pos, 4);
  if (!year || !take(text, pos, '-')) return std::nullopt;
  const auto month = digits(text, pos, 2);
  if (!month || !take(text, pos, '-')) return std::nullopt;
  const auto day = digits(text, pos, 2);
  if (!day || pos >= text.size()) return std::nullopt;
  const char sep = text[pos++];
  if (sep != 'T' && sep != 't' && sep != ' ') return std::nullopt;
  const auto hour = digits(text, pos, 2);
  if (!hour || !take(text, pos, ':')) return std::nullopt;
  const auto minute = digits(text, pos, 2);
  if (!minute || !take(text, pos, ':')) return std::nullopt;
  const auto second = digits(text, pos, 2);
  if (!second) return std::nullopt;
  std::int64_t nanos = 0;
  // Each digit is worth a tenth of the one before: ".25" gives 200000000 + 50000000. After nine
  // digits the scale is 0, so further digits are accepted but add nothing.
  if (take(text, pos, '.')) {
    std::int64_t scale = kNsPerSecond / 10;
    const std::size_t first = pos;
    for (; pos < text.size() && is_digit(text[pos]); ++pos) {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
    }
    if (pos == first) return std::nullopt;
  }
  std::int64_t offset = 0;
  // Nothing to do for UTC: the offset stays 0. A stamp with no zone at all is refused below.
  if (take(text, pos, 'Z') || take(text, pos, 'z')) {
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const int sign = text[pos++] == '-' ? -1 : 1;
    const auto oh = digits(text, pos, 2);
    if (!oh || !take(text, pos, ':')) return std::nullopt;
    const auto om = digits(text, pos, 2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;
  // Second 60, a leap second, is refused too.
  if (!is_valid_date(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 59) {
    return std::nullopt;
  }
  // The offset is how far local time is ahead of UTC, so it is subtracted: 12:00:00+02:00 is
  // 10:00:00 UTC.
  const std::int64_t seconds = days_from_civil(*year, *month, *day) * kSecondsPerDay +
                               *hour * 3600 + *minute * 60 + *second - offset;
  return UtcTime{seconds, static_cast<std::int32_t>(nanos)};
}

}  // namespace qor::platform
