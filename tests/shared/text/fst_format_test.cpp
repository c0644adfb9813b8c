#include "shared/text/fst_format.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qor {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string blanks(std::size_t n) { return std::string(n, ' '); }

TEST(RealDigits, CorrectlyRoundedSeventeenDigitsWithTiesToEven) {
  struct Case {
    double x;
    bool negative;
    std::string digits;
    int exponent;
  };
  const std::vector<Case> cases = {
      // Exactly 1.00000762939453125: a tie, kept even.
      {1.0 + std::ldexp(1.0, -17), false, "10000076293945312", 0},
      // Exactly 1.00002288818359375: a tie, the even neighbour is above.
      {1.0 + 3 * std::ldexp(1.0, -17), false, "10000228881835938", 0},
      {2.675, false, "26749999999999998", 0},
      {-0.00025, true, "25000000000000001", -4},
      {0.0, false, "00000000000000000", 0},
      {1e20, false, "10000000000000000", 20},
      {5e-324, false, "49406564584124654", -324},
      {std::numeric_limits<double>::max(), false, "17976931348623157", 308},
  };
  for (const auto& c : cases) {
    const RealDigits rd = real_digits(c.x);
    EXPECT_EQ(rd.negative, c.negative) << c.digits;
    EXPECT_EQ(rd.digit_text(), c.digits);
    EXPECT_EQ(rd.exponent, c.exponent) << c.digits;
  }
}

TEST(ParseNumber, ReadsOrRejectsText) {
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const std::vector<Case> cases = {
      {"", 0.0},
      {"   ", std::nullopt},
      {" ", std::nullopt},
      {"  12", 12.0},
      {"12 ", std::nullopt},
      {"+5", 5.0},
      {"-5", -5.0},
      {".", 0.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"  -12.5e1", -125.0},
      {"1e3", 1000.0},
      {"1E-2", 1.0 / 10 / 10},
      {"1E+2", 100.0},
      {"1e", 1.0},
      {"1e+", 1.0},
      {"1e-", 1.0},
      {"e5", 0.0},
      {"1e5x", std::nullopt},
      {"1e+-5", std::nullopt},
      {"1,5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"- 5", std::nullopt},
      {"5-", std::nullopt},
      {"x", std::nullopt},
      {"1\xD0\xB5", std::nullopt},  // a Cyrillic letter after the digits
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      // The exponent wraps in 32 bits: 2^32 + 1 reads as 1, 2^31 as a negative number (no
      // scaling at all).
      {"1e4294967297", 10.0},
      {"1e2147483648", 1.0},
      {"3e2147483647", kInf},
  };
  for (const auto& c : cases) {
    const std::optional<double> got = parse_number(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << '"' << c.text << '"';
    if (got) {
      EXPECT_EQ(*got, *c.expected) << '"' << c.text << '"';
    }
  }
}

TEST(ParseNumber, SignAloneKeepsTheSignOfZero) {
  const auto minus = parse_number("-");
  ASSERT_TRUE(minus.has_value());
  EXPECT_EQ(*minus, 0.0);
  EXPECT_TRUE(std::signbit(*minus));

  const auto minus_zero = parse_number("-0");
  ASSERT_TRUE(minus_zero.has_value());
  EXPECT_TRUE(std::signbit(*minus_zero));

  const auto plus = parse_number("+");
  ASSERT_TRUE(plus.has_value());
  EXPECT_FALSE(std::signbit(*plus));
}

TEST(PadLeft, CountsCharactersNotBytes) {
  EXPECT_EQ(pad_left("abc", 5), "  abc");
  EXPECT_EQ(pad_left("abc", 3), "abc");
  EXPECT_EQ(pad_left("abcdef", 3), "abcdef");
  EXPECT_EQ(pad_left("", 2), "  ");
  EXPECT_EQ(pad_left("\xD0\xB4\xD0\xB2\xD0\xB0", 5), "  \xD0\xB4\xD0\xB2\xD0\xB0");
}

TEST(RoundUpDigits, CarriesThroughNines) {
  struct Case {
    std::string integer, fraction, want_integer, want_fraction;
  };
  const std::vector<Case> cases = {
      {"1", "23", "1", "24"}, {"0", "09", "0", "10"},  {"9", "99", "10", "00"},
      {"129", "", "130", ""}, {"999", "", "1000", ""}, {"0", "", "1", ""},
  };
  for (auto c : cases) {
    round_up_digits(c.integer, c.fraction);
    EXPECT_EQ(c.integer, c.want_integer);
    EXPECT_EQ(c.fraction, c.want_fraction);
  }
}

TEST(FormatFixed, RoundsHalfUpOnTheSeventeenDigits) {
  struct Case {
    double x;
    unsigned width, decimals;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1234.5678, 10, 2, "   1234.57"},
      {1234.5678, 3, 2, "1234.57"},  // never cut
      {9.999, 0, 2, "10.00"},
      {0.5, 0, 0, "1"},
      {2.5, 0, 0, "3"},
      {0.125, 0, 2, "0.13"},  // a binary tie, still rounded up
      {2.675, 0, 2, "2.67"},  // 2.6749999999999998
      {0.05, 0, 1, "0.1"},
      {999.5, 0, 0, "1000"},
      {-999.999, 0, 2, "-1000.00"},
      {-0.001, 0, 2, "-0.00"},
      {-0.0, 6, 2, "  0.00"},
      {0.0, 0, 0, "0"},
      {1e-5, 0, 2, "0.00"},
      {1.5, 0, 5, "1.50000"},
      {1e20, 0, 2, "100000000000000000000.00"},
      {123456789012345678.0, 0, 0, "123456789012345680"},
      // Around the ends of the integer path (0.01 <= |x| < 2^53, a result of at most 18 digits).
      {0.015, 0, 2, "0.01"},     // 0.014999999999999999
      {0.009999, 0, 2, "0.01"},  // below 0.01
      {1.005, 0, 2, "1.00"},
      {9.995, 0, 2, "9.99"},
      {99.995, 0, 2, "100.00"},  // 99.995000000000005
      {-1234.565, 0, 2, "-1234.57"},
      {-0.3, 0, 0, "-0"},
      {999999.9999999999, 0, 2, "1000000.00"},  // the 17 digits carry into the integer part
      {4503599627370495.5, 0, 0, "4503599627370496"},
      {9007199254740991.0, 0, 2, "9007199254740991.00"},
      {1000000000000000.2, 0, 2, "1000000000000000.20"},
      {3042248399563898.5, 0, 7, "3042248399563898.5000000"},
      {1.0000000000000002, 0, 8, "1.00000000"},
      // 1000000000.0049999952: its 17 digits 1000000000.0050000 are a half, rounded up.
      {1000000000.005, 0, 2, "1000000000.01"},
      {1000000000.015, 12, 1, "1000000000.0"},
      {kNaN, 5, 2, "  NaN"},
      {kInf, 0, 2, "inf"},
      {-kInf, 6, 9, "  -inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_fixed(c.x, c.width, c.decimals), c.expected) << c.x;
  }
}

TEST(FormatRealDefault, FifteenDigitsAndAThreeDigitExponent) {
  struct Case {
    double x;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {1234.5, "1.23450000000000E+003"},
      {123.45, "1.23450000000000E+002"},
      {-0.00025, "-2.50000000000000E-004"},
      {9.999999999999998, "1.00000000000000E+001"},  // carry out of the first digit
      // Seventeen digits 1.2310408486326250: half up on them, though the exact value lies below.
      {1.231040848632625, "1.23104084863263E+000"},
      {1e100, "1.00000000000000E+100"},
      {5e-324, "4.94065645841247E-324"},
      {0.0, "0.00000000000000E+000"},
      {-0.0, "0.00000000000000E+000"},
      {kNaN, "NaN"},
      {kInf, "inf"},
      {-kInf, "-inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_real_default(c.x), c.expected) << c.expected;
}

struct FieldCase {
  double x;
  unsigned width, decimals;
  bool use_decimals, commas;
  std::string expected;
};

void expect_fields(const std::vector<FieldCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(fst_format(c.x, c.width, c.decimals, c.use_decimals, c.commas), c.expected)
        << c.x << " width " << c.width << " decimals " << c.decimals;
  }
}

TEST(FstFormat, FieldTexts) {
  expect_fields({
      {1234567.891, 15, 2, true, true, "   1,234,567.89"},
      {-1234.5, 8, 2, true, true, "********"},  // -1,234.50 is nine characters
      {-1234.5, 9, 2, true, true, "-1,234.50"},
      {1234, 8, 0, false, true, "   1,234"},
      {1234, 8, 0, false, false, "    1234"},
      {1234.5, 6, 2, false, false, "  1235"},    // decimals not used
      {1234567, 9, 0, true, true, "1,234,567"},  // blanks dropped to fit
      {1234567, 8, 0, true, true, "********"},
      {-1234567, 12, 0, false, true, "  -1,234,567"},
      {123, 5, 0, false, true, "  123"},
      {1234, 3, 0, false, false, "***"},
      {5, 0, 0, false, false, ""},
      {1.5, 30, 2, true, false, blanks(26) + "1.50"},
      {5, 40, 2, true, false, blanks(30)},
      {5, 40, 0, false, true, blanks(30)},
      {0, 12, 0, false, true, blanks(11) + "0"},
      // Padded to 40, then the first 30 characters kept: 9 blanks and 21 of the 31 digits.
      {1e30, 40, 0, false, false, blanks(9) + "1" + std::string(20, '0')},
      {kNaN, 5, 2, true, true, "  NaN"},
  });
}

// Around the ends of the way most fields take (a finite amount, a width of at most 30, at most 8
// decimals): the grouping, the blanks in front and the stars must be those of the other fields.
TEST(FstFormat, UsualFieldsAndTheirEnds) {
  expect_fields({
      {1234.56, 13, 2, true, true, "     1,234.56"},
      {-1237617.75, 13, 2, true, true, "-1,237,617.75"},
      {-1237617.75, 12, 2, true, true, "************"},  // the commas make it too long
      {999.995, 13, 2, true, true, "     1,000.00"},    // rounded up into a fourth digit
      {999.9951, 30, 2, true, true, blanks(22) + "1,000.00"},
      {-999999.995, 14, 2, true, true, " -1,000,000.00"},
      {-999999.995, 13, 2, true, true, "-1,000,000.00"},
      {0, 13, 2, true, true, blanks(9) + "0.00"},
      {-0.0, 5, 2, true, true, " 0.00"},
      {0.004, 6, 2, true, true, "  0.00"},  // below the integer way's range
      {-0.3, 4, 0, false, true, "  -0"},
      {1234567.891, 12, 2, true, true, "1,234,567.89"},
      {1234567.891, 11, 2, true, true, std::string(11, '*')},
      {123456789012.34, 20, 2, true, true, "  123,456,789,012.34"},
      {9007199254740991.0, 30, 2, true, true, blanks(6) + "9,007,199,254,740,991.00"},
      {12345.678, 10, 3, true, true, "12,345.678"},
      {-9999.96, 9, 1, true, true, "-10,000.0"},
      {-9999.96, 8, 1, true, true, "********"},
      {1234567, 10, 2, false, true, " 1,234,567"},
      {-12.5, 5, 0, false, false, "  -13"},
      {-12.5, 2, 0, false, false, "**"},
      {1234.5, 0, 2, true, true, ""},
      // Four decimals and more take 128 bits; 1234.56785 is 1234.5678499999999.
      {1234.56785, 12, 4, true, true, "  1,234.5678"},
      {1234.56785, 12, 4, true, false, "   1234.5678"},
      {1.5, 12, 8, true, true, "  1.50000000"},
      {1.5, 12, 9, true, true, " 1.500000000"},
      // Past 30 the padded text is cut first and grouped as if its last three characters were
      // the point and the decimals.
      {1234567.891, 31, 2, true, true, blanks(21) + "123,4567.8"},
      {1234567.891, 31, 2, true, false, blanks(21) + "1234567.8"},
      {-1234567.891, 45, 0, false, true, blanks(30)},
  });
}

// The field as it is defined: the fixed text padded to the width and cut to 30 characters, a comma
// before every third character left of the point that has a digit on its left, blanks in front
// dropped while the text is too long, stars when it still is.
std::string field_by_definition(double x, unsigned width, unsigned k, bool commas) {
  std::string t = format_fixed(x, width, k).substr(0, 30);
  if (commas) {
    const auto length = static_cast<std::int64_t>(t.size());
    const std::int64_t point = std::max<std::int64_t>(k == 0 ? length : length - k - 1, 0);
    std::string grouped;
    for (std::size_t i = 0; i < t.size(); ++i) {
      const std::int64_t left_of_point = point - static_cast<std::int64_t>(i);
      if (i > 0 && left_of_point >= 3 && left_of_point % 3 == 0 && t[i - 1] != ' ' &&
          t[i - 1] != '-') {
        grouped += ',';
      }
      grouped += t[i];
    }
    std::size_t drop = 0;
    while (grouped.size() - drop > width && grouped[drop] == ' ') ++drop;
    t = grouped.substr(drop);
  }
  return t.size() > width ? std::string(width, '*') : t;
}

TEST(FstFormat, AgreesWithTheDefinitionOverManyAmounts) {
  std::vector<double> values = {0.0, -0.0, 0.01, -0.01, 0.005, 999.995, -999.995, 99999.995,
                                1e15, 9007199254740991.0, 9007199254740992.0, 1e20, kNaN, kInf};
  // Amounts in cents and in thousandths, halves of a cent among them.
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  const auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (int i = 0; i < 3000; ++i) {
    const auto cents = static_cast<std::int64_t>(next() % 2000000000000u) - 1000000000000;
    values.push_back(static_cast<double>(cents) / 100.0);
    const auto mills = static_cast<std::int64_t>(next() % 200000000u) - 100000000;
    values.push_back(static_cast<double>(mills) / 1000.0 + 0.005);
  }
  for (const double x : values) {
    for (const unsigned width : {0u, 4u, 9u, 12u, 13u, 15u, 20u, 30u, 31u, 40u}) {
      for (const unsigned decimals : {0u, 1u, 2u, 3u, 4u, 8u, 9u}) {
        for (const bool commas : {false, true}) {
          ASSERT_EQ(fst_format(x, width, decimals, true, commas),
                    field_by_definition(x, width, decimals, commas))
              << x << " width " << width << " decimals " << decimals << " commas " << commas;
        }
      }
    }
  }
}

TEST(FstFormat, ViewGivesTheSameText) {
  FieldText buf;
  for (const unsigned width : {0u, 5u, 13u, 30u, 45u}) {
    for (const double x : {-1237617.75, 1234.56, 0.0, 1e30, kNaN}) {
      EXPECT_EQ(fst_format_view(buf, x, width, 2, true, true), fst_format(x, width, 2, true, true))
          << x << " width " << width;
    }
  }
}

TEST(FstFormat, HugeWidthOrDecimalsStayWithinThirtyCharacters) {
  EXPECT_EQ(fst_format(5, 4000000000u, 2, true, true), blanks(30));
  EXPECT_EQ(fst_format(1.5, 50, 4000000000u, true, true), "1.5" + std::string(27, '0'));
  EXPECT_EQ(fst_format(1.5, 10, 4000000000u, true, false), std::string(10, '*'));
}

}  // namespace
}  // namespace qor
