/*
 * Splits text into tokens, one per call, over characters decoded up front. Reading a token starts
 * at the character under the scanner, picks the token's kind from it, and then skips blanks, so
 * the next call starts on a token or at the end. Errors are reported in the token text, and
 * scanning can go on after them.
 */
#include "shared/text/char_scanner.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

constexpr char32_t kScannerBlank = U' ';
constexpr char32_t kScannerDot = U'\u00B7';

std::vector<char32_t> decode_chars(std::string_view text) {
  std::vector<char32_t> out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(utf8_next(text, pos));
  return out;
}

bool starts_word(char32_t c) { return chars::is_ascii_letter(c) || c == U'_'; }
bool continues_word(char32_t c) { return starts_word(c) || chars::is_ascii_digit(c) || c == U'-'; }
bool is_sign(char32_t c) { return c == U',' || c == U';' || c == U'=' || c == U'{' || c == U'}'; }

// While the last character is current, `pos` already equals the size; `at_end` tells that state
// from the real end.
void advance(CharScanner& s) {
  if (s.pos < s.chars.size()) {
    s.current = s.chars[s.pos];
    ++s.pos;
    s.at_end = false;
  } else {
    s.current = 0;
    s.at_end = true;
  }
}

// The token text is ASCII: an optional sign, digits, optionally "." and digits. Too many digits
// for a double give an infinity (or 0 for a vanishing fraction) rather than an error.
bool convert_number(const std::string& text, double& value) {
  std::string_view digits = text;
  bool negative = false;
  // std::from_chars takes no leading plus, so the sign is removed here and applied at the end.
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  double parsed = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), parsed,
                                         std::chars_format::fixed);
  if (ec == std::errc::result_out_of_range) {
    // Out of range covers both extremes: a nonzero digit before the point means too large,
    // otherwise the fraction was too small.
    const auto point = digits.find('.');
    const auto whole = digits.substr(0, point);
    const bool overflow = whole.find_first_not_of('0') != std::string_view::npos;
    parsed = overflow ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != digits.data() + digits.size()) {
    return false;
  }
  value = negative ? -parsed : parsed;
  return true;
}

// The token may already hold a sign. Only one point is taken: "1.2.3" gives 1.2, then "UNDEF" for
// the second point, then 3.
void read_number(CharScanner& s) {
  while (chars::is_ascii_digit(s.current)) {
    s.token.push_back(static_cast<char>(s.current));
    advance(s);
  }
  if (s.current == U'.') {
    s.token.push_back('.');
    advance(s);
    while (chars::is_ascii_digit(s.current)) {
      s.token.push_back(static_cast<char>(s.current));
      advance(s);
    }
  }
  double value = 0;
  if (convert_number(s.token, value)) {
    s.number = value;
    s.is_number = true;
  } else {
    s.token = "ERROR 2";
  }
  char_scanner_skip_blanks(s);
}

// Starts on an opening mark and reads through the next one, so "·A·B·" gives "·A·" and then "·B·".
void read_quoted(CharScanner& s) {
  utf8_append(kScannerDot, s.token);
  for (;;) {
    // Checked before advancing, so a missing closing mark replaces the partial text with the error
    // token.
    if (s.pos >= s.chars.size()) {
      s.current = 0;
      s.at_end = true;
      s.token = "ERROR 3";
      break;
    }
    advance(s);
    utf8_append(s.current, s.token);
    if (s.current == kScannerDot) break;
  }
  // The closing mark stays under the scanner: it opens the next quoted text.
  char_scanner_skip_blanks(s);
}

}  // namespace

CharScanner char_scanner_new(std::string_view text) {
  CharScanner s;
  s.chars = decode_chars(text);
  advance(s);
  char_scanner_skip_blanks(s);
  char_scanner_next(s);
  return s;
}

void char_scanner_skip_blanks(CharScanner& s) {
  while (s.current == kScannerBlank) advance(s);
}

void char_scanner_next(CharScanner& s) {
  s.token.clear();
  s.is_number = false;
  s.is_word = false;
  const char32_t c = s.current;
  // A sign counts only with a digit right behind it: "- 5" gives "ERROR 1" and then the number 5.
  if (c == U'+' || c == U'-') {
    s.token.push_back(static_cast<char>(c));
    advance(s);
    if (chars::is_ascii_digit(s.current)) {
      read_number(s);
      return;
    }
    s.token = "ERROR 1";
    char_scanner_skip_blanks(s);
  } else if (chars::is_ascii_digit(c)) {
    read_number(s);
  } else if (starts_word(c)) {
    // The first character has passed the stricter test; digits and hyphens may follow it, so
    // "ab-1" is the single word "AB-1".
    do {
      const char32_t upper = (s.current >= U'a' && s.current <= U'z') ? s.current - 32 : s.current;
      s.token.push_back(static_cast<char>(upper));
      advance(s);
    } while (continues_word(s.current));
    s.is_word = true;
    char_scanner_skip_blanks(s);
  } else if (is_sign(c)) {
    s.token.push_back(static_cast<char>(c));
    advance(s);
    char_scanner_skip_blanks(s);
  } else if (c == kScannerDot) {
    read_quoted(s);
  } else {
    // One character is consumed, so a caller's loop moves on; at the end nothing is left to
    // consume and "UNDEF" repeats.
    s.token = "UNDEF";
    advance(s);
    char_scanner_skip_blanks(s);
  }
}

void char_scanner_restart(CharScanner& s, std::uint64_t index) {
  // Only `pos` is set here; advance then loads the character or, at the clamped end, sets
  // `at_end`.
  s.pos = index < s.chars.size() ? index : s.chars.size();
  advance(s);
  char_scanner_skip_blanks(s);
  char_scanner_next(s);
}

std::int32_t nearest_int32(double number) {
  if (std::isnan(number)) return 0;
  const double whole = std::nearbyint(number);  // the default rounding mode: halves to even
  constexpr double kLow = std::numeric_limits<std::int32_t>::min();
  constexpr double kHigh = std::numeric_limits<std::int32_t>::max();
  // Clamped before the cast, which is undefined for a value out of range. So 2.5 gives 2, 3.5
  // gives 4 and an infinity gives the limit on its side.
  return static_cast<std::int32_t>(std::clamp(whole, kLow, kHigh));
}

}  // namespace qor
