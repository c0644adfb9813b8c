// Rules shared by the directives that change the base: dot-quoted texts, lexer errors, the
// permission to change the first levels of the chart, and the mark of a changed chart.
#include <fmt/format.h>

#include "core/directives/modify_directives.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"

namespace qor {
namespace {

constexpr std::string_view kDot = "\u00B7";

}  // namespace

bool is_dot_quoted(std::string_view text) {
  // Two dots at least: a lone dot both begins and ends the text but frames nothing.
  return text.size() >= 2 * kDot.size() && text.starts_with(kDot) && text.ends_with(kDot);
}

std::string_view strip_dot_quotes(std::string_view text) {
  if (!is_dot_quoted(text)) return {};
  return text.substr(kDot.size(), text.size() - 2 * kDot.size());
}

bool is_lex_error(CharScanner& scanner) {
  char_scanner_next(scanner);
  return scanner.token == "ERROR 1" || scanner.token == "ERROR 2" || scanner.token == "ERROR 3";
}

bool freeacnt_present(const std::filesystem::path& data_dir) {
  return platform::file_info(data_dir / kFreeAccountsFile).has_value();
}

bool chart_change_allowed(const DispatcherSettings& settings, bool u_right) {
  return u_right && freeacnt_present(settings.data_dir);
}

}  // namespace qor
