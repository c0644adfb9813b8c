/*
 * Spells the whole part of a number in Russian words by cutting off the largest group, wording it
 * and recursing into the remainder. number_in_words takes a floating value, peels off the billions
 * itself and hands the rest, truncated to an integer, to number_in_words_small. Each piece brings
 * its own trailing blank, so pieces are joined without separators. An empty text for a zero
 * remainder therefore ends the recursion cleanly.
 */
#include "shared/text/number_words.hpp"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <limits>
#include <string_view>

#include "shared/encoding.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

// Indexed by the number itself. The entries for 1 and 2 are masculine; number_in_words_small
// replaces them when the feminine is asked for.
constexpr std::array<std::string_view, 20> kUnits = {
    "",           "один",        "два",        "тpи",          "четыpе",
    "пять",       "шесть",       "семь",       "восемь",       "девять",
    "десять",     "одиннадцать", "двенадцать", "тpинадцать",   "четыpнадцать",
    "пятнадцать", "шестнадцать", "семнадцать", "восемнадцать", "девятнадцать",
};
// Indexed by the tens digit; 0 and 1 stay empty because numbers below 20 come from kUnits.
constexpr std::array<std::string_view, 10> kTens = {
    "",          "",           "двадцать",  "тpидцать",    "соpок",
    "пятьдесят", "шестьдесят", "семьдесят", "восемьдесят", "девяносто",
};
constexpr std::array<std::string_view, 10> kHundreds = {
    "",        "сто",      "двести",  "тpиста",    "четыpеста",
    "пятьсот", "шестьсот", "семьсот", "восемьсот", "девятьсот",
};

constexpr std::int64_t kBillion = 1000000000;

// The word of a count of units: the form for 1, for 2..4, and the rest (11..14 included).
std::string_view unit_word(std::int64_t count, std::string_view one, std::string_view few,
                           std::string_view many) {
  const std::int64_t last_two = count % 100;
  // Tested before the last digit: 111 ends in 1 but takes `many`, while 121 takes `one`.
  if (last_two >= 11 && last_two <= 14) return many;
  switch (count % 10) {
    case 1:
      return one;
    case 2:
    case 3:
    case 4:
      return few;
    default:
      return many;
  }
}

// Towards zero; not a number gives 0, values beyond the range the nearest limit.
std::int64_t whole_part(double x) {
  if (std::isnan(x)) return 0;
  const double t = std::trunc(x);
  // 2^63 is the first double past the range, since the largest int64 has no exact double. Casting
  // a value outside the range would be undefined.
  if (t >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (t < -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(t);
}

// The first character folded the way names are compared, which gives capitals (Latin ones for
// letters with a Latin twin). Every word of the tables is a Cp866 character text.
std::string capitalize(const std::string& words) {
  const Byte first = char_to_cp866(words);
  // The byte length of the first character in UTF-8, so the cut below falls between characters.
  const std::size_t first_size = cp866_to_string(BytesView(&first, 1)).size();
  const Byte folded = cp866_encode_char(rup_fold_char(cp866_decode_byte(first)));
  return cp866_to_string(BytesView(&folded, 1)) + words.substr(first_size);
}

}  // namespace

std::string number_in_words_small(std::int64_t n, bool feminine) {
  constexpr std::string_view kTooLarge = "****** N > 1,999,999,999 ******";
  if (n < 0) {
    // The smallest int64 has no positive counterpart, so negating it below would overflow.
    if (n == std::numeric_limits<std::int64_t>::min()) return fmt::format("Минус {}", kTooLarge);
    return fmt::format("Минус {}", number_in_words_small(-n, feminine));
  }
  if (n == 0) return "";
  if (n < 20) {
    if (feminine && n == 1) return "одна ";
    if (feminine && n == 2) return "две ";
    return fmt::format("{} ", kUnits[static_cast<std::size_t>(n)]);
  }
  if (n < 100) {
    return fmt::format("{} {}", kTens[static_cast<std::size_t>(n / 10)],
                       number_in_words_small(n % 10, feminine));
  }
  if (n < 1000) {
    return fmt::format("{} {}", kHundreds[static_cast<std::size_t>(n / 100)],
                       number_in_words_small(n % 100, feminine));
  }
  if (n < 1000000) {
    const std::int64_t c = n / 1000;
    // The count of thousands is always feminine, while the remainder keeps the caller's gender:
    // 2002 with `feminine` false gives "две тысячи два ".
    return fmt::format("{}{}{}", number_in_words_small(c, true),
                       unit_word(c, "тысяча ", "тысячи ", "тысяч "),
                       number_in_words_small(n % 1000, feminine));
  }
  if (n < kBillion) {
    const std::int64_t c = n / 1000000;
    return fmt::format("{}{}{}", number_in_words_small(c, false),
                       unit_word(c, "миллион ", "миллиона ", "миллионов "),
                       number_in_words_small(n % 1000000, feminine));
  }
  if (n < 2 * kBillion) {
    return fmt::format("Один миллиаpд {}", number_in_words_small(n - kBillion, feminine));
  }
  return std::string(kTooLarge);
}

std::string number_in_words(double x, bool capital) {
  // Exactly 1e9 goes to number_in_words_small, whose zero remainder adds nothing; the recursion
  // here would add a lone blank.
  if (x > 1000000000.001) {
    if (x < 2000000000.0) return fmt::format("Один миллиаpд {}", number_in_words(x - 1e9, false));
    if (x < 3000000000.0) return fmt::format("Два миллиаpда {}", number_in_words(x - 2e9, false));
    if (x < 4000000000.0) return fmt::format("Тpи миллиаpда {}", number_in_words(x - 3e9, false));
    if (x < 5000000000.0) {
      return fmt::format("Четыpе миллиаpда {}", number_in_words(x - 4e9, false));
    }
    // The bound keeps the count within 5..20, where "миллиаpдов" is the right form for every
    // value.
    if (x < 20999999999.0) {
      const double billions = std::trunc(x / 1e9);
      // 12345000000 splits into 12 and 345000000. The count opens the text, so it is capitalized
      // here whatever `capital` says, as the fixed words above already are.
      return fmt::format("{}миллиаpдов {}", number_in_words(billions, true),
                         number_in_words(x - billions * 1e9, false));
    }
    return "*** > 21 миллиаpда ***";
  }
  std::string words = number_in_words_small(whole_part(x), false);
  // Reached for 0.99, -0.5 and NaN alike; it also keeps an empty text away from capitalize, which
  // needs a first character.
  if (words.empty()) return " ";
  return capital ? capitalize(words) : words;
}

}  // namespace qor
