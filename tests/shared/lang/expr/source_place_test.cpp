/*
 * Compares two ways of putting "line:column" before an error message, which differ only in how
 * they treat a leading blank.
 */
#include "shared/lang/expr/source_place.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor {
namespace {

TEST(SourcePlace, BlankAfterThePlace) {
  struct Case {
    std::uint64_t line, column;
    std::string text;
    std::string placed;  // place_message
    std::string joined;  // join_place
  };
  // place_message keeps the text whole, so its own blank follows the separator; join_place drops
  // that one. The largest 64-bit line number must print unsigned.
  const std::vector<Case> cases = {
      {3, 7, "Деление на 0", "3:7 Деление на 0", "3:7 Деление на 0"},
      {3, 7, " Не найдена метка", "3:7  Не найдена метка", "3:7 Не найдена метка"},
      {0, 12, "", "0:12 ", "0:12 "},
      {18446744073709551615u, 1, "x", "18446744073709551615:1 x", "18446744073709551615:1 x"},
      {1, 1, "\tтаб", "1:1 \tтаб", "1:1 \tтаб"},  // only a blank counts as one
  };
  for (const Case& c : cases) {
    EXPECT_EQ(place_message(c.line, c.column, c.text), c.placed) << c.text;
    EXPECT_EQ(join_place(c.line, c.column, c.text), c.joined) << c.text;
  }
}

}  // namespace
}  // namespace qor
