#include "shared/text/month_names.hpp"

#include "shared/error.hpp"

namespace qor {

namespace {

std::string_view entry(const std::array<std::string_view, 12>& table, std::uint64_t month) {
  if (month < 1 || month > 12) panic("месяц вне 1..12");
  return table[month - 1];
}

}  // namespace

std::string_view month_nominative(std::uint64_t month) {
  return entry(kMonthNamesNominative, month);
}

std::string_view month_genitive(std::uint64_t month) { return entry(kMonthNamesGenitive, month); }

std::string_view month_prepositional(std::uint64_t month) {
  return entry(kMonthNamesPrepositional, month);
}

std::string_view month_folder_tag(std::uint64_t month) { return entry(kMonthFolderTags, month); }

}  // namespace qor
