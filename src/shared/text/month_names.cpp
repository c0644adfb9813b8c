/*
 * Looks up month names and folder tags in constant tables through one range-checked accessor, and
 * gives month lengths separately, answering 0 rather than panicking.
 */
#include "shared/text/month_names.hpp"

#include "shared/error.hpp"

namespace qor {

namespace {

std::string_view entry(const std::array<std::string_view, 12>& table, std::uint64_t month) {
  // The month is unsigned, so without this check month 0 would wrap to a huge index.
  if (month < 1 || month > 12) panic("месяц вне 1..12");
  return table[month - 1];
}

}  // namespace

int month_length(std::int64_t month, std::int64_t year) {
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  // Must precede the table, which holds 28: month 2 of 2024 gives 29.
  if (month == 2 && is_leap_year(year)) return 29;
  return kDays[static_cast<std::size_t>(month - 1)];
}

std::string_view month_nominative(std::uint64_t month) {
  return entry(kMonthNamesNominative, month);
}

std::string_view month_genitive(std::uint64_t month) { return entry(kMonthNamesGenitive, month); }

std::string_view month_prepositional(std::uint64_t month) {
  return entry(kMonthNamesPrepositional, month);
}

std::string_view month_folder_tag(std::uint64_t month) { return entry(kMonthFolderTags, month); }

}  // namespace qor
