// The calendar of the form language's day numbers: the months of the base's calendar
// (month_length of shared/text/month_names.hpp, 1900 a leap year too), day 0 being 31 October
// 1990. Pure arithmetic; nothing here fails.
#pragma once

#include <cstdint>

namespace qor {

struct DayDate {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
};

// The day number of a date. A month of 0 or less counts as January, of 13 or more as the start of
// the next year; a year before 1900 counts as 1900; the day is added as it is, so 0, negative or
// too large days move into the neighbouring months.
double day_number(std::int64_t day, std::int64_t month, std::int64_t year);

// The date of a day number; before 1 January 1900 the day of January 1900 is 0 or negative.
DayDate date_from_day_number(std::int64_t number);

// 0 Sunday .. 6 Saturday.
std::int64_t weekday_of_day_number(double number);

}  // namespace qor
