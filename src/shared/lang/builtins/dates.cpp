// Dates and the clock: DA, DW, ANTIDA, DT, TM and SF. The time of day comes from the local clock
// unless the run's clock holds a fixed or file date, which always stands at midnight.
#include "shared/lang/builtins/dates.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <string_view>

#include "shared/base/server_clock.hpp"
#include "shared/lang/builtins/bodies.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/text/month_names.hpp"

namespace qor {
namespace {

using namespace builtin_text;

constexpr std::int64_t kFirstYear = 1900;
// Day number of 1 January 1900 is -33176: the day of month is added to this.
constexpr std::int64_t kDayNumberShift = 33177;
constexpr std::int64_t kLastYear = 2200;

constexpr std::array<std::string_view, 7> kEnglishDays = {"Sun", "Mon", "Tue", "Wed",
                                                          "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kEnglishMonths = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Year, month, day, weekday, hours, minutes, seconds and hundredths of the time signature are
// each shifted by their own constant, so that the signature reads as no plain date.
constexpr std::array<std::int64_t, 8> kSignatureOffsets = {37, 11, 23, 5, 47, 13, 71, 19};

std::int64_t year_length(std::int64_t year) { return is_leap_year(year) ? 366 : 365; }

// Multiples of 4 in [1900, year - 1]; year is at least 1900.
std::int64_t leap_years_before(std::int64_t year) { return (year - 1) / 4 - (kFirstYear - 1) / 4; }

std::int64_t truncate_to_int(double x) {
  if (std::isnan(x)) return 0;
  if (x >= 9.2e18) return INT64_MAX;
  if (x <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(x);
}

// The date of DA and DW: the variables DC, MC, YC without arguments, else the three arguments.
std::expected<double, std::string> date_argument_day_number(BuiltinContext& context,
                                                            BuiltinArgs args) {
  std::array<std::int64_t, 3> parts{};
  if (args.empty()) {
    constexpr std::array<char32_t, 3> kLetters = {U'D', U'M', U'Y'};
    for (std::size_t i = 0; i < 3; ++i) {
      auto x = value_as_number(context.variable(kLetters[i], U'C'));
      if (!x) return std::unexpected(x.error());
      parts[i] = truncate_to_int(*x);
    }
  } else {
    for (std::size_t i = 0; i < 3; ++i) {
      auto x = number_arg(args, i);
      if (!x) return std::unexpected(x.error());
      parts[i] = round_half_away(*x);
    }
  }
  return day_number(parts[0], parts[1], parts[2]);
}

std::string time_of_day_text(std::int64_t seconds) {
  std::int64_t hours = seconds / 3600;
  std::int64_t minutes = seconds / 60 - 60 * hours;
  return fmt::format("{:02}:{:02}:{:02}", hours, minutes, seconds % 60);
}

}  // namespace

double day_number(std::int64_t day, std::int64_t month, std::int64_t year) {
  if (year < kFirstYear) year = kFirstYear;
  // Whole years in floating point: a far year must not overflow, and its day count is past any
  // date a form uses.
  double years = static_cast<double>(year - kFirstYear);
  double days = years * 365.0 + static_cast<double>(leap_years_before(year));
  std::int64_t months_before = month <= 0 ? 0 : (month >= 13 ? 12 : month - 1);
  for (std::int64_t m = 1; m <= months_before; ++m)
    days += static_cast<double>(month_length(m, year));
  return static_cast<double>(day) + days - static_cast<double>(kDayNumberShift);
}

DayDate date_from_day_number(std::int64_t number) {
  std::int64_t rest = number + kDayNumberShift;  // 1 for 1 January 1900
  DayDate date{kFirstYear, 1, rest};
  if (rest <= 0) return date;
  while (date.year < kLastYear && rest > year_length(date.year)) {
    rest -= year_length(date.year);
    ++date.year;
  }
  while (date.month < 12 && rest > month_length(date.month, date.year)) {
    rest -= month_length(date.month, date.year);
    ++date.month;
  }
  date.day = rest;
  return date;
}

std::int64_t weekday_of_day_number(double number) {
  double r = std::fmod(number + 3.0, 7.0);
  if (r < 0) r += 7.0;
  return static_cast<std::int64_t>(r);
}

namespace builtin_body {

// Today's date from the run's clock (the local date without one) and the time of day: the local
// time with the system clock or without a clock, midnight with a fixed or file date.
RunNow run_now(const BuiltinContext& context) {
  RunNow now;
  const ServerClock* clock = context.policy().clock;
  // A fixed or file date has no time of day of its own: it stands at midnight.
  bool local_time = clock == nullptr || clock->kind() == ServerClock::Kind::kSystem;
  LocalDateTime local;
  if (local_time) local = local_now();
  if (clock != nullptr) {
    ClockDate today = server_today(*clock);
    now.year = today.year;
    now.month = today.month;
    now.day = today.day;
  } else {
    now.year = local.year;
    now.month = local.month;
    now.day = local.day;
  }
  if (local_time) {
    now.seconds = seconds_of_day(local);
    now.nanoseconds = local.nanosecond;
  }
  return now;
}

CallResult da(BuiltinContext& context, BuiltinArgs args) {
  auto number = date_argument_day_number(context, args);
  if (!number) return std::unexpected(number.error());
  return ExprValue(*number);
}

CallResult dw(BuiltinContext& context, BuiltinArgs args) {
  auto number = date_argument_day_number(context, args);
  if (!number) return std::unexpected(number.error());
  return ExprValue(static_cast<double>(weekday_of_day_number(*number)));
}

CallResult antida(BuiltinArgs args) {
  auto x = number_arg(args, 0);
  if (!x) return std::unexpected(x.error());
  std::int64_t n = round_half_away(*x);
  if (n < -36000 || n > 36000) return call_error(kMsgDayRange);
  DayDate date = date_from_day_number(n);
  return ExprValue(static_cast<double>(date.year * 100 + date.month) +
                   static_cast<double>(date.day) / 100.0);
}

CallResult dt(BuiltinContext& context, BuiltinArgs args) {
  auto day = number_arg(args, 0);
  if (!day) return std::unexpected(day.error());
  auto month_value = number_arg(args, 1);
  if (!month_value) return std::unexpected(month_value.error());
  std::int64_t month = round_half_away(*month_value);
  if (month > 12) return call_error(kMsgMonthAbove12);
  if (month < 1) return call_error(kMsgMonthBelow1);
  std::int64_t year = variable_as_integer(context, U'Y', U'R');
  return ExprValue::of_text(
      fmt::format("{} {} {} г.", round_half_away(*day), kMonthGenitive[month - 1], year));
}

CallResult tm(BuiltinContext& context) {
  return ExprValue::of_text(time_of_day_text(run_now(context).seconds));
}

CallResult sf(BuiltinContext& context, BuiltinArgs args) {
  auto selector_value = number_arg(args, 1);
  if (!selector_value) return std::unexpected(selector_value.error());
  // The first argument is not used, yet it must be a number.
  if (auto first = number_arg(args, 0); !first) return std::unexpected(first.error());
  switch (round_half_away(*selector_value)) {
    case 99: {
      RunNow now = run_now(context);
      std::int64_t weekday = weekday_of_day_number(day_number(now.day, now.month, now.year));
      std::string_view month =
          now.month >= 1 && now.month <= 12 ? kEnglishMonths[now.month - 1] : "";
      return ExprValue::of_text(fmt::format("{}, {:02} {} {} {}", kEnglishDays[weekday], now.day,
                                            month, now.year, time_of_day_text(now.seconds)));
    }
    case 98:
      return ExprValue::of_text(request_param(context, "$$TISIG").value_or(" "));
    case 9: {
      RunNow now = run_now(context);
      std::array<std::int64_t, 8> parts = {
          now.year,
          now.month,
          now.day,
          weekday_of_day_number(day_number(now.day, now.month, now.year)),
          now.seconds / 3600,
          now.seconds / 60 % 60,
          now.seconds % 60,
          now.nanoseconds / 10000000};
      std::string text;
      for (std::size_t i = 0; i < parts.size(); ++i) {
        text += fmt::format("{}", parts[i] + kSignatureOffsets[i]);
      }
      return ExprValue::of_text(text);
    }
    default:
      return ExprValue(0.0);
  }
}

}  // namespace builtin_body
}  // namespace qor
