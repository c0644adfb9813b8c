#include "shared/text/fst_format.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/error.hpp"

namespace qor {
namespace {

constexpr std::size_t kFieldCut = 30;
// More fraction digits than any double's fixed text holds before its zeros begin (the smallest
// subnormal has 323 zeros and 17 digits after the point).
constexpr unsigned kMaxFractionDigits = 400;

// Adds one to the last digit of `digits`; true when the carry runs out of the first digit.
bool increment_digits(std::string& digits) {
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    if (*it != '9') {
      ++*it;
      return false;
    }
    *it = '0';
  }
  return true;
}

constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
  std::array<std::uint64_t, 20> p{};
  p[0] = 1;
  for (std::size_t i = 1; i < p.size(); ++i) p[i] = p[i - 1] * 10;
  return p;
}();

constexpr std::array<char, 200> kDigitPairs = [] {
  std::array<char, 200> pairs{};
  for (std::size_t i = 0; i < 100; ++i) {
    pairs[2 * i] = static_cast<char>('0' + i / 10);
    pairs[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return pairs;
}();

// The value significand / 2^shift in 10^-decimals the way fixed_text rounds it: to its 17
// significant digits, rounded half to even, as real_digits has them, then half up from the first
// digit dropped. Nothing when that takes more than 64 bits.
std::optional<std::uint64_t> units_from_digits(std::uint64_t significand, int shift, int biased,
                                               unsigned decimals) {
  // magnitude >= 2^(biased - 1023), so n * 1233 / 4096 (just under n * log10 2) never passes the
  // decimal exponent; the loop below steps up to it.
  int e = ((biased - 1023) * 1233) >> 12;
  std::uint64_t digits = 0;  // the 17 significant digits
  for (int attempt = 0;; ++attempt) {
    const int scale = 16 - e;  // digits = magnitude * 10^scale, rounded
    if (attempt == 3 || scale < 0 || scale >= static_cast<int>(kPowersOfTen.size())) {
      return std::nullopt;
    }
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(significand) * kPowersOfTen[static_cast<std::size_t>(scale)];
    const unsigned __int128 whole = shift == 0 ? scaled : scaled >> shift;
    unsigned __int128 rounded = whole;
    if (shift > 0) {
      const unsigned __int128 rest = scaled - (whole << shift);
      const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
      if (rest > half || (rest == half && (whole & 1) != 0)) ++rounded;
    }
    if (rounded >= kPowersOfTen[17]) {
      ++e;
    } else if (rounded < kPowersOfTen[16]) {
      --e;
    } else {
      digits = static_cast<std::uint64_t>(rounded);
      break;
    }
  }
  // digits * 10^(e - 16) is the value; keep `decimals` of its fraction, in 64 bits.
  if (e + static_cast<int>(decimals) > 17) return std::nullopt;
  const int dropped = 16 - e - static_cast<int>(decimals);  // digits past the last decimal
  std::uint64_t units = digits;                             // the value in 10^-decimals
  if (dropped > 0) {
    units = digits / kPowersOfTen[static_cast<std::size_t>(dropped)];
    const std::uint64_t first_dropped =
        digits / kPowersOfTen[static_cast<std::size_t>(dropped - 1)] % 10;
    if (first_dropped >= 5) ++units;
  } else {
    units *= kPowersOfTen[static_cast<std::size_t>(-dropped)];
  }
  return units;
}

// units_off_tie in a word that holds significand * 10^decimals: 64 bits for the few decimals
// amounts have, which spares the 128-bit shifts.
template <class Word>
std::optional<std::uint64_t> units_off_tie_in(Word scaled, int shift, std::uint64_t ten_to_k) {
  using Wide = unsigned __int128;
  const Word whole = scaled >> shift;
  const Word rest = scaled - (whole << shift);
  const Word half = static_cast<Word>(1) << (shift - 1);
  if (rest == half) {
    // whole + 1/2 has at most 17 digits when whole < 10^16: the 17 digits are the value itself.
    if (whole >= kPowersOfTen[16]) return std::nullopt;
    return static_cast<std::uint64_t>(whole) + 1;
  }
  // The 17 digits move the scaled value by at most 10^(upper_e + decimals - 16) / 2, which is
  // 2^shift / (2 * 10^k) in units of 2^-shift.
  const Word distance = rest > half ? rest - half : half - rest;
  if (static_cast<Wide>(distance) * ten_to_k <= static_cast<Wide>(half)) return std::nullopt;
  return static_cast<std::uint64_t>(whole) + (rest > half ? 1 : 0);
}

// The same units found without the 17 digits (no division), for the values whose rounding to
// them cannot change the result: the scaled value's fraction lies farther from one half than that
// rounding moves it, or is exactly one half of a value the 17 digits hold exactly. Nothing for the
// others.
std::optional<std::uint64_t> units_off_tie(std::uint64_t significand, int shift,
                                           unsigned decimals) {
  if (shift <= 0) return std::nullopt;
  // magnitude < 2^(53 - shift), so its decimal exponent is at most this (one above, to be safe).
  const int upper_e = (((53 - shift) * 1233) >> 12) + 1;
  const int k = 16 - upper_e - static_cast<int>(decimals);
  if (k < 0 || k >= static_cast<int>(kPowersOfTen.size())) return std::nullopt;
  const std::uint64_t ten_to_k = kPowersOfTen[static_cast<std::size_t>(k)];
  // significand < 2^53 and 10^3 < 2^10: the product fits 64 bits.
  if (decimals <= 3 && shift < 64) {
    return units_off_tie_in(significand * kPowersOfTen[decimals], shift, ten_to_k);
  }
  return units_off_tie_in(static_cast<unsigned __int128>(significand) * kPowersOfTen[decimals],
                          shift, ten_to_k);
}

// The value in 10^-decimals as fixed_text rounds it, found with integers for the values listings
// and amounts hold (zero and 0.01 <= |x| < 2^53, at most 8 decimals); nothing for the others.
// The units stay below 10^18.
std::optional<std::uint64_t> fixed_units(double x, unsigned decimals) {
  if (decimals > 8) return std::nullopt;
  if (x == 0) return 0;
  const double magnitude = std::fabs(x);
  if (!(magnitude >= 0.01 && magnitude < 9007199254740992.0)) return std::nullopt;
  // The value's bits give it exactly: magnitude = significand * 2^-shift (a normal number here).
  const auto bits = std::bit_cast<std::uint64_t>(magnitude);
  const auto biased = static_cast<int>(bits >> 52);
  const std::uint64_t significand =
      (bits & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const int shift = 1075 - biased;  // magnitude = significand / 2^shift, shift >= 0
  if (shift < 0 || shift > 120) return std::nullopt;
  if (auto units = units_off_tie(significand, shift, decimals)) return units;
  return units_from_digits(significand, shift, biased, decimals);
}

// Room for the text of any units fixed_units gives: 18 digits, 5 commas, sign and point.
using FixedBuffer = std::array<char, 32>;
// A field not cut is written whole at the end of the buffer; a grouped one has at most a comma
// for every three of the 30 characters kept.
static_assert(std::tuple_size_v<FieldText> >= kFieldCut + kFieldCut / 3);

// Writes the fixed text of `units` (in 10^-decimals) so that it ends at `end`: the sign when
// `negative`, the integer digits, in groups of three between commas when `commas` is set, the
// point and the decimals. Gives where the text begins.
char* put_fixed(char* const end, std::uint64_t units, unsigned decimals, bool negative,
                bool commas) {
  char* p = end;
  // Two digits a step: each step waits on the division before it.
  const auto put_pair = [&p](std::uint64_t pair) {
    p -= 2;
    std::memcpy(p, &kDigitPairs[2 * pair], 2);
  };
  unsigned left = decimals;
  for (; left >= 2; left -= 2) {
    put_pair(units % 100);
    units /= 100;
  }
  if (left == 1) {
    *--p = static_cast<char>('0' + units % 10);
    units /= 10;
  }
  if (decimals > 0) *--p = '.';
  if (commas) {
    for (; units >= 1000; units /= 1000) {
      const std::uint64_t group = units % 1000;
      put_pair(group % 100);
      *--p = static_cast<char>('0' + group / 100);
      *--p = ',';
    }
  }
  for (; units >= 100; units /= 100) put_pair(units % 100);
  if (units >= 10) {
    put_pair(units);
  } else {
    *--p = static_cast<char>('0' + units);
  }
  if (negative) *--p = '-';
  return p;
}

// The text fixed_text gives, for the values fixed_units takes; nothing for the others. The text
// is written at the end of `buf`.
std::optional<std::string_view> fixed_text_fast(double x, unsigned decimals, FixedBuffer& buf) {
  const std::optional<std::uint64_t> units = fixed_units(x, decimals);
  if (!units) return std::nullopt;
  char* const end = buf.data() + buf.size();
  const char* const begin = put_fixed(end, *units, decimals, x < 0, false);
  return std::string_view(begin, static_cast<std::size_t>(end - begin));
}

// The fixed text of a value without padding: sign, integer digits and `decimals` decimals.
std::string fixed_text(double x, unsigned decimals) {
  FixedBuffer buf;
  if (auto fast = fixed_text_fast(x, decimals, buf)) return std::string(*fast);
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  if (x == 0) x = 0.0;  // minus zero prints as zero

  const RealDigits rd = real_digits(x);
  const std::string_view d = rd.digit_text();
  const int e = rd.exponent;
  std::string integer;
  std::string fraction;
  if (e < 0) {
    integer = "0";
    fraction.assign(static_cast<std::size_t>(-e - 1), '0');
    fraction += d;
  } else if (e <= 15) {
    integer = d.substr(0, static_cast<std::size_t>(e) + 1);
    fraction = d.substr(static_cast<std::size_t>(e) + 1);
  } else {
    integer = d;
    integer.append(static_cast<std::size_t>(e - 16), '0');
  }

  std::string text = rd.negative ? "-" : "";
  if (decimals > 0) {
    if (fraction.size() > decimals) {
      const bool up = fraction[decimals] >= '5';
      fraction.resize(decimals);
      if (up) round_up_digits(integer, fraction);
    } else {
      fraction.append(decimals - fraction.size(), '0');
    }
    text += integer;
    text += '.';
    text += fraction;
  } else {
    if (!fraction.empty() && fraction.front() >= '5') {
      std::string none;
      round_up_digits(integer, none);
    }
    text += integer;
  }
  return text;
}

// The field of the values the usual way does not take: built as the text is padded, cut and
// grouped.
std::string_view general_field(FieldText& buf, double x, unsigned width, unsigned k, bool commas) {
  // Only the first 30 characters of the padded text survive, so neither the padding nor zeros
  // past the value's last digit are built beyond that; the lengths still count them all.
  const unsigned built_k = std::min(k, kMaxFractionDigits);
  FixedBuffer fixed;
  std::string made;  // the text of a value the fast way does not take
  const std::optional<std::string_view> fast = fixed_text_fast(x, built_k, fixed);
  if (!fast) made = fixed_text(x, built_k);
  const std::string_view core = fast ? *fast : std::string_view(made);
  const std::size_t full_length = core.size() + (k - built_k);
  const std::size_t blanks = width > full_length ? width - full_length : 0;
  if (!commas && full_length <= width && width <= kFieldCut) {
    // The whole text, padded to the width.
    std::memset(buf.data(), ' ', blanks);
    std::memcpy(buf.data() + blanks, core.data(), core.size());
    return {buf.data(), width};
  }
  // The field is made in a buffer of its own, its grouped form in the caller's.
  std::array<char, kFieldCut> padded;
  const std::size_t lead = std::min(blanks, kFieldCut);
  std::memset(padded.data(), ' ', lead);
  const std::size_t body = std::min(core.size(), kFieldCut - lead);
  std::memcpy(padded.data() + lead, core.data(), body);
  std::string_view t(padded.data(), lead + body);

  if (commas) {
    const auto length = static_cast<std::int64_t>(t.size());
    std::int64_t q = k == 0 ? length : length - static_cast<std::int64_t>(k) - 1;
    if (q < 0) q = 0;
    // Positions refer to the text before any comma goes in.
    std::array<bool, kFieldCut + 1> comma_before{};
    for (std::int64_t j = 3; q - j >= 1; j += 3) {
      const char left = t[static_cast<std::size_t>(q - j - 1)];
      if (left != '-' && left != ' ') comma_before[static_cast<std::size_t>(q - j)] = true;
    }
    std::size_t size = 0;
    for (std::size_t i = 0; i < t.size(); ++i) {
      if (comma_before[i]) buf[size++] = ',';
      buf[size++] = t[i];
    }
    std::size_t drop = 0;
    while (size - drop > width && buf[drop] == ' ') ++drop;
    t = std::string_view(buf.data() + drop, size - drop);
  }

  // Stars only for a width below the text's length, which is at most the buffer's.
  if (t.size() > width) {
    std::memset(buf.data(), '*', width);
    return {buf.data(), width};
  }
  std::memmove(buf.data(), t.data(), t.size());
  return {buf.data(), t.size()};
}

}  // namespace

RealDigits real_digits(double x) {
  // "-d.dddddddddddddddde-ddd" at most; the shortest-form code is not used, only this rendering.
  if (!std::isfinite(x)) panic("real_digits: число не конечно");
  char buf[32];
  const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific, 16);
  if (res.ec != std::errc{}) panic("real_digits: ошибка преобразования числа");
  const char* p = buf;
  RealDigits rd;
  if (*p == '-') {
    rd.negative = true;
    ++p;
  }
  rd.digits[0] = *p;
  p += 2;  // the digit and the point
  std::copy(p, p + 16, rd.digits.begin() + 1);
  p += 16 + 1;  // the digits and 'e'
  const bool exp_negative = *p == '-';
  ++p;
  int exponent = 0;
  std::from_chars(p, res.ptr, exponent);
  rd.exponent = exp_negative ? -exponent : exponent;
  return rd;
}

std::optional<double> parse_number(std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return 0.0;
  std::size_t p = 0;
  while (p + 1 < n && text[p] == ' ') ++p;

  double sign = 1.0;
  if (text[p] == '+' || text[p] == '-') {
    if (text[p] == '-') sign = -1.0;
    if (++p == n) return sign * 0.0;
  }

  double value = 0.0;
  while (p < n && chars::is_ascii_digit(text[p])) {
    // Kept in this order: the result must match the digit-by-digit reading bit for bit.
    value = (static_cast<double>(text[p]) + value * 10.0) - 48.0;
    ++p;
  }
  if (p == n) return sign * value;

  if (text[p] == '.') {
    if (++p == n) return sign * value;
    double divisor = 10.0;
    while (p < n && chars::is_ascii_digit(text[p])) {
      value = value + static_cast<double>(text[p] - '0') / divisor;
      divisor *= 10.0;
      ++p;
    }
    if (p == n) return sign * value;
  }

  if (text[p] != 'e' && text[p] != 'E') return std::nullopt;
  ++p;
  bool exp_negative = false;
  if (p < n && text[p] == '+') {
    ++p;
  } else if (p < n && text[p] == '-') {
    exp_negative = true;
    ++p;
  }
  if (p == n) return sign * value;

  std::uint32_t exponent = 0;  // wraps like signed 32-bit arithmetic, read as signed below
  for (; p < n; ++p) {
    if (!chars::is_ascii_digit(text[p])) return std::nullopt;
    exponent = exponent * 10u + static_cast<std::uint32_t>(text[p] - '0');
  }
  const auto steps = static_cast<std::int32_t>(exponent);
  // One factor of ten at a time; once the value is zero or infinite further steps change nothing.
  for (std::int32_t i = 0; i < steps && value != 0.0 && !std::isinf(value); ++i) {
    value = exp_negative ? value / 10.0 : value * 10.0;
  }
  return sign * value;
}

std::string pad_left(std::string_view text, std::size_t width) {
  const std::size_t length = utf8_length(text);
  std::string out;
  if (length < width) out.assign(width - length, ' ');
  out += text;
  return out;
}

void round_up_digits(std::string& integer, std::string& fraction) {
  if (!fraction.empty() && !increment_digits(fraction)) return;
  if (increment_digits(integer)) {
    integer.assign(integer.size() + 1, '0');
    integer.front() = '1';
  }
}

std::string format_fixed(double x, unsigned width, unsigned decimals) {
  return pad_left(fixed_text(x, decimals), width);
}

std::string format_real_default(double x) {
  if (x == 0) return "0.00000000000000E+000";
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";

  RealDigits rd = real_digits(x);
  std::string digits(rd.digit_text().substr(0, 15));
  int e = rd.exponent;
  if (rd.digits[15] >= '5' && increment_digits(digits)) {
    digits.front() = '1';
    ++e;
  }

  std::string text = rd.negative ? "-" : "";
  text += digits[0];
  text += '.';
  text.append(digits, 1, 14);
  text += 'E';
  text += e < 0 ? '-' : '+';
  const int magnitude = e < 0 ? -e : e;  // at most 324
  text += static_cast<char>('0' + magnitude / 100);
  text += static_cast<char>('0' + magnitude / 10 % 10);
  text += static_cast<char>('0' + magnitude % 10);
  return text;
}

std::string_view fst_format_view(FieldText& buf, double x, unsigned width, unsigned decimals,
                                 bool use_decimals, bool commas) {
  const unsigned k = use_decimals ? decimals : 0;
  if (width <= kFieldCut) {
    if (const std::optional<std::uint64_t> units = fixed_units(x, k)) {
      // The usual field, nothing cut: the grouped text behind blanks, or stars when it is longer
      // than the width. Written once, at the end of the buffer, the blanks put in first.
      char* const end = buf.data() + buf.size();
      std::memset(end - kFieldCut, ' ', kFieldCut);
      const char* const text = put_fixed(end, *units, k, x < 0, commas);
      if (end - text > static_cast<std::ptrdiff_t>(width)) {
        std::memset(buf.data(), '*', width);
        return {buf.data(), width};
      }
      return {end - width, width};
    }
  }
  return general_field(buf, x, width, k, commas);
}

std::string fst_format(double x, unsigned width, unsigned decimals, bool use_decimals,
                       bool commas) {
  FieldText buf;
  return std::string(fst_format_view(buf, x, width, decimals, use_decimals, commas));
}

}  // namespace qor
