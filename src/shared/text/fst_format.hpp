// Number texts: reading a number from a text and the fixed-point, field and exponent texts of
// answers, listings, reports and state files. Every text is built from one correctly rounded
// 17-digit decimal rendering of the value, rounded further half up as decimal digits, so results
// never depend on how a platform formatter rounds. Nothing here fails: parse_number says "not a
// number" by an empty optional, and the formatters give a text for every value.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

// The value is (negative ? -1 : 1) × d.dddddddddddddddd × 10^exponent.
struct RealDigits {
  bool negative = false;
  std::array<char, 17> digits{};  // '0'..'9'
  int exponent = 0;

  std::string_view digit_text() const { return {digits.data(), digits.size()}; }
};

// The 17 significant digits of a finite value, correctly rounded, an exact tie to even.
RealDigits real_digits(double x);

// A number read from the text; nothing when the text is not a number. The empty text reads as 0,
// a blank after the number makes it no number.
std::optional<double> parse_number(std::string_view text);

// Blanks in front of a text of fewer than `width` characters until it has `width` of them.
std::string pad_left(std::string_view text, std::size_t width);

// Adds one in the last place of `fraction` (of `integer` when the fraction is empty), carrying
// through nines; a carry out of the first integer digit makes `integer` "1" followed by zeros.
void round_up_digits(std::string& integer, std::string& fraction);

// Fixed-point text with `decimals` decimals, rounded half up, padded in front to `width`; a
// longer text is kept whole. "NaN", "inf" and "-inf" for values that have no digits.
std::string format_fixed(double x, unsigned width, unsigned decimals);

// The state-file text d.ddddddddddddddE±ddd (15 significant digits).
std::string format_real_default(double x);

// The field text: format_fixed with `decimals` when `use_decimals` is set (none otherwise), cut
// to 30 characters, with thousands commas when `commas` is set; `width` stars when it does not
// fit the width.
std::string fst_format(double x, unsigned width, unsigned decimals, bool use_decimals, bool commas);

// Room for any text fst_format gives.
using FieldText = std::array<char, 60>;
// The same text written in `buf`, for callers that keep it elsewhere: no string is made.
std::string_view fst_format_view(FieldText& buf, double x, unsigned width, unsigned decimals,
                                 bool use_decimals, bool commas);

}  // namespace qor
