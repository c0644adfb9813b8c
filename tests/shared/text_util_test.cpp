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
  };
  const std::string nbsp = "\u00A0";
  const std::string ideographic = "\u3000";
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {" \t\r\n\v\f", "", "", ""},
      {" ON \r\n", "ON", "ON", " ON"},
      {"a b", "a b", "a b", "a b"},
      // Unicode blanks are kept by the ASCII trim only.
      {nbsp + "Фирма " + ideographic, nbsp + "Фирма " + ideographic, "Фирма", nbsp + "Фирма"},
      // An invalid byte is no white space and stays.
      {" \xFF ", "\xFF", "\xFF", " \xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_white(c.text), c.ascii) << c.text;
    EXPECT_EQ(trim_white_space(c.text), c.both) << c.text;
    EXPECT_EQ(trim_trailing_white_space(c.text), c.trailing) << c.text;
  }
}

}  // namespace
}  // namespace qor
