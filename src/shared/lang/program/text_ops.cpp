/*
 * Cuts and searches statement text for the compiler without being misled by quoted or bracketed
 * parts. The splitting and search functions walk the text once from left to right with a
 * TopLevelScan and act where it reports top level. Offsets returned are bytes, so callers can pass
 * them straight to substr, while characters outside ASCII are decoded whole where white space
 * matters. No state outlives a call.
 */
#include "shared/lang/program/text_ops.hpp"

#include <algorithm>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/parser.hpp"
#include "shared/text_util.hpp"

namespace qor::coefficient {
namespace {

// The quote and depths of a left-to-right walk; all the characters it reacts to are ASCII, so it
// may be fed bytes.
struct TopLevelScan {
  bool quoted = false;
  int parens = 0;
  int brackets = 0;
  // When false, an apostrophe inside square brackets is passed over. split_statements needs this:
  // in "[a'b];c" the quote would otherwise stay open and hide the ";".
  bool quotes_in_brackets = true;

  bool top() const { return !quoted && parens == 0 && brackets == 0; }

  void step(char c) {
    if (c == '\'') {
      if (quotes_in_brackets || brackets == 0) quoted = !quoted;
      return;
    }
    if (quoted) return;
    switch (c) {
      case '(':
        ++parens;
        break;
      case ')':
        // Held at zero so that a stray closer cannot push the depth below top level; "a);b" is
        // still cut at the ";".
        parens = std::max(0, parens - 1);
        break;
      case '[':
        ++brackets;
        break;
      case ']':
        brackets = std::max(0, brackets - 1);
        break;
      default:
        break;
    }
  }
};

char32_t char_at(std::string_view text, std::size_t byte) {
  std::size_t pos = byte;
  return utf8_next(text, pos);
}

bool keyword_at(std::string_view text, std::size_t pos, std::string_view keyword) {
  return pos + keyword.size() <= text.size() &&
         starts_with_ignore_case(text.substr(pos), keyword) &&
         at_word_end(text, pos + keyword.size());
}

}  // namespace

bool is_whitespace_at(std::string_view text, std::size_t byte) {
  return byte < text.size() && chars::is_white_space(char_at(text, byte));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

bool starts_with_ignore_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const char a = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] + 32) : text[i];
    const char b =
        prefix[i] >= 'A' && prefix[i] <= 'Z' ? static_cast<char>(prefix[i] + 32) : prefix[i];
    if (a != b) return false;
  }
  return true;
}

std::vector<std::string> split_statements(std::string_view text) {
  std::vector<std::string> pieces;
  TopLevelScan scan;
  scan.quotes_in_brackets = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == ';' && scan.top()) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i + 1;
      continue;
    }
    scan.step(text[i]);
  }
  pieces.emplace_back(text.substr(start));
  return pieces;
}

std::optional<std::size_t> find_top_level_char(std::string_view text, char c) {
  TopLevelScan scan;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Tested before the character is fed to the scan, so an opening parenthesis can itself be the
    // character sought.
    if (text[i] == c && scan.top()) return i;
    scan.step(text[i]);
  }
  return std::nullopt;
}

std::optional<std::size_t> find_keyword(std::string_view text, std::string_view keyword) {
  TopLevelScan scan;
  bool after_space = true;  // the start of the text counts as a word start
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (after_space && scan.top() && keyword_at(text, pos, keyword)) return pos;
    const std::size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    // Bytes of longer characters are kept from the scan, which reacts to ASCII alone.
    if (c < 0x80) scan.step(text[at]);
    after_space = chars::is_white_space(c);
  }
  return std::nullopt;
}

std::optional<std::size_t> find_keyword_after(std::string_view text, std::string_view keyword,
                                              char c) {
  TopLevelScan scan;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Here the scan steps first: `c` must leave the walk at top level, so a ")" that closes the
    // last open pair qualifies.
    scan.step(text[i]);
    if (text[i] == c && scan.top() && keyword_at(text, i + 1, keyword)) return i + 1;
  }
  return std::nullopt;
}

bool at_word_end(std::string_view text, std::size_t n) {
  return n >= text.size() || is_whitespace_at(text, n);
}

std::string_view skip_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < n && pos < text.size(); ++i) utf8_next(text, pos);
  return text.substr(pos);
}

// expression_length counts characters and utf8_prefix turns that into bytes. The result is a
// prefix view of `text`, so its size() is the offset at which the statement compilers continue.
std::string_view leading_expression(std::string_view text) {
  return chars::utf8_prefix(text, expression_length(text));
}

VariableCode variable_code(std::string_view name) {
  const std::string_view trimmed = trim_white_space(name);
  std::size_t pos = 0;
  char32_t first = '?';
  char32_t second = '?';
  if (pos < trimmed.size()) first = chars::ascii_upper(utf8_next(trimmed, pos));
  if (pos < trimmed.size()) second = chars::ascii_upper(utf8_next(trimmed, pos));
  return make_variable_code(first, second);
}

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  TopLevelScan scan;
  std::string current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const char32_t c = utf8_next(text, pos);
    if (scan.top() && (chars::is_white_space(c) || c == ',')) {
      if (!current.empty()) words.push_back(std::move(current));
      // A moved-from string has an unspecified value, so it is cleared before the next field is
      // collected.
      current.clear();
      continue;
    }
    if (c < 0x80) scan.step(text[at]);
    current.append(text.substr(at, pos - at));
  }
  if (!current.empty()) words.push_back(std::move(current));
  return words;
}

}  // namespace qor::coefficient
