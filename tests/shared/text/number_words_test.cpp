/*
 * Checks the spelling of numbers as Russian words by two functions, one taking a double and a
 * capital flag, the other a 64-bit integer and a feminine flag. Both tests run a table of inputs
 * against whole strings, so trailing blanks and the Latin letters mixed into some words must match
 * byte for byte. A number past a function's limit yields a fixed marker text in place of words.
 */
#include "shared/text/number_words.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace qor {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::string_view kTooLarge = "****** N > 1,999,999,999 ******";
// The last amount spelled out is 20,999,999,998; 20,999,999,999 already gives this marker, as do
// 1e300 and infinity.
constexpr std::string_view kOver21 = "*** > 21 миллиаpда ***";

// The fraction is dropped, not rounded: 5.99 reads as five, and 0.7, -0.7 and NaN give a single
// blank. From a billion up the first word is capitalised even with the flag off. Negative amounts
// have the lower limit, so -3,000,000,000 gives kTooLarge after the minus word although
// 3,000,000,004 is spelled out.
TEST(NumberInWords, AmountsInWords) {
  struct Case {
    double x;
    bool capital;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, false, " "},
      {0, true, " "},
      {0.7, true, " "},
      {-0.7, false, " "},
      {std::numeric_limits<double>::quiet_NaN(), true, " "},
      {5.99, false, "пять "},
      {5.99, true, "Пять "},
      {1, true, "Oдин "},  // Latin capital O
      {3, true, "Tpи "},   // Latin capital T
      {12, true, "Двенадцать "},
      {1000, false, "одна тысяча "},
      {2000, false, "две тысячи "},
      {21000, false, "двадцать одна тысяча "},
      {22000, false, "двадцать две тысячи "},
      {12000, false, "двенадцать тысяч "},
      {111000, false, "сто одиннадцать тысяч "},
      {1001, false, "одна тысяча один "},
      {1002, false, "одна тысяча два "},
      {1234567, false, "один миллион двести тpидцать четыpе тысячи пятьсот шестьдесят семь "},
      {2000000, false, "два миллиона "},
      {11000000, false, "одиннадцать миллионов "},
      {40, false, "соpок "},
      {1000000000, false, "Один миллиаpд "},
      {1000000000.0005, false, "Один миллиаpд "},
      {1000000000.5, false, "Один миллиаpд  "},
      {1500000000, false, "Один миллиаpд пятьсот миллионов "},
      {2000000000, false, "Два миллиаpда  "},
      {3000000004, false, "Тpи миллиаpда четыpе "},
      {4999999999, false,
       "Четыpе миллиаpда девятьсот девяносто девять миллионов девятьсот девяносто девять "
       "тысяч девятьсот девяносто девять "},
      {7000000000, false, "Cемь миллиаpдов  "},  // Latin capital C
      {20999999998, false,
       "Двадцать миллиаpдов девятьсот девяносто девять миллионов девятьсот девяносто девять "
       "тысяч девятьсот девяносто восемь "},
      {20999999999, false, std::string(kOver21)},
      {1e300, true, std::string(kOver21)},
      {kInf, false, std::string(kOver21)},
      {-5, false, "Минус пять "},
      {-5, true, "Mинус пять "},  // Latin capital M
      {-3000000000, false, "Минус " + std::string(kTooLarge)},
      {-kInf, false, "Минус " + std::string(kTooLarge)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_in_words(c.x, c.capital), c.expected) << c.x;
  }
}

// The flag governs only the units: 2,001 ends in a feminine one, while the thousands stay feminine
// with the flag off, as in 1,001,000. Zero gives an empty string here, not a blank. The smallest
// 64-bit value is included because its magnitude does not fit the signed type.
TEST(NumberInWordsSmall, GendersAndLimits) {
  struct Case {
    std::int64_t n;
    bool feminine;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {0, true, ""},
      {1, true, "одна "},
      {2, true, "две "},
      {2, false, "два "},
      {21, true, "двадцать одна "},  // the rest keeps the flag
      {302, true, "тpиста две "},
      {14, true, "четыpнадцать "},
      {13000, false, "тpинадцать тысяч "},
      {1001000, false, "один миллион одна тысяча "},
      {2001, true, "две тысячи одна "},
      {-2, true, "Минус две "},
      {1999999999, false,
       "Один миллиаpд девятьсот девяносто девять миллионов девятьсот девяносто девять "
       "тысяч девятьсот девяносто девять "},
      {2000000000, false, std::string(kTooLarge)},
      {std::numeric_limits<std::int64_t>::max(), false, std::string(kTooLarge)},
      {std::numeric_limits<std::int64_t>::min(), false, "Минус " + std::string(kTooLarge)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(number_in_words_small(c.n, c.feminine), c.expected) << c.n;
  }
}

}  // namespace
}  // namespace qor
