#include "shared/text_util.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor {
namespace {

TEST(TextUtil, Utf8Validity) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},
      {"Пауза до 12:00", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xEF\xBF\xBD", true},   // U+FFFD itself is valid text
      {"\x80", false},          // a continuation byte alone
      {"a\xE2\x82", false},     // cut short at the end
      {"\xC1\xBF", false},      // overlong
      {"\xE0\x9F\xBF", false},  // overlong three-byte form
      {"\xED\xBF\xBF", false},  // surrogate
      {"\xF5\x80\x80\x80", false},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(TextUtil, Trims) {
  struct Case {
    std::string text;
    std::string ascii;     // trim_white
    std::string both;      // trim_white_space
    std::string trailing;  // trim_trailing_white_space
    std::string leading;   // trim_leading_white_space
  };
  const std::string nbsp = "\u00A0";
  const std::string ideographic = "\u3000";
  const std::vector<Case> cases = {
      {"", "", "", "", ""},
      {" \t\r\n\v\f", "", "", "", ""},
      {" ON \r\n", "ON", "ON", " ON", "ON \r\n"},
      {"a b", "a b", "a b", "a b", "a b"},
      // Unicode blanks are kept by the ASCII trim only.
      {nbsp + "Фирма " + ideographic, nbsp + "Фирма " + ideographic, "Фирма", nbsp + "Фирма",
       "Фирма " + ideographic},
      // An invalid byte is no white space and stays.
      {" \xFF ", "\xFF", "\xFF", " \xFF", "\xFF "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white(c.text), c.ascii) << c.text;
    EXPECT_EQ(trim_white_space(c.text), c.both) << c.text;
    EXPECT_EQ(trim_trailing_white_space(c.text), c.trailing) << c.text;
    EXPECT_EQ(trim_leading_white_space(c.text), c.leading) << c.text;
  }
}

TEST(TextUtil, BlankTrimsCutOnlyU0020) {
  struct Case {
    std::string text;
    std::string both;      // trim_blanks
    std::string leading;   // trim_leading_blanks
    std::string trailing;  // trim_trailing_blanks
  };
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"   ", "", "", ""},
      {"  a b  ", "a b", "a b  ", "  a b"},
      {"x", "x", "x", "x"},
      // Tabs, line ends and Unicode blanks are text to these trims.
      {"\t a \r\n", "\t a \r\n", "\t a \r\n", "\t a \r\n"},
      {" \u00A0a\u00A0 ", "\u00A0a\u00A0", "\u00A0a\u00A0 ", " \u00A0a\u00A0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_blanks(c.text), c.both) << c.text;
    EXPECT_EQ(trim_leading_blanks(c.text), c.leading) << c.text;
    EXPECT_EQ(trim_trailing_blanks(c.text), c.trailing) << c.text;
  }
  // The results stay inside the argument, an empty one too.
  const std::string_view all_blank = "    ";
  EXPECT_EQ(trim_leading_blanks(all_blank).data(), all_blank.data() + all_blank.size());
  EXPECT_EQ(trim_trailing_blanks(all_blank).data(), all_blank.data());
}

}  // namespace
}  // namespace qor
