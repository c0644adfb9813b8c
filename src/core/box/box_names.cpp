/*
 * Formats the notice of a skipped sub-folder, its path and reason both passed through the log-safe
 * helpers, and matches name endings by ASCII letters regardless of case.
 */
#include "core/box/box_names.hpp"

#include <fmt/format.h>

#include "core/box/log_safe.hpp"

namespace qor {

std::string skipped_folder_notice(const BoxPath& folder, std::string_view reason) {
  return fmt::format("Транспорт: обход box — подкаталог {} пропущен: {}", log_safe_path(folder),
                     log_safe(reason));
}

bool ends_with_ignoring_case(std::string_view name, std::string_view suffix) {
  // A shorter name would wrap the unsigned subtraction below, and substr would throw.
  if (name.size() < suffix.size()) return false;
  const std::string_view tail = name.substr(name.size() - suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i) {
    // Only A-Z are folded, whatever the locale: 'I' (73) becomes 'i' (105), other bytes must match
    // exactly.
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(tail[i]) != lower(suffix[i])) return false;
  }
  return true;
}

}  // namespace qor
