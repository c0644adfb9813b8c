#include "core/directives/scanner_texts.hpp"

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

bool is_sign(const CharScanner& scanner, std::string_view sign) {
  return !scanner.is_word && !scanner.is_number && scanner.token == sign;
}

bool is_lex_error(CharScanner& scanner) {
  char_scanner_next(scanner);
  return scanner.token == "ERROR 1" || scanner.token == "ERROR 2" || scanner.token == "ERROR 3";
}

}  // namespace qor
