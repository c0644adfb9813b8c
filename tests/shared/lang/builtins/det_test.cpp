/*
 * Checks the DET built-in, which reads a square matrix out of a letter array and returns its
 * determinant. The table test gives each case a fresh context, stores the elements in array M,
 * calls DET with a name and a size, and compares the outcome; the two tests after it cover a blank
 * array name and the largest size.
 */
#include <gtest/gtest.h>

#include "fake_context.hpp"

namespace qor::test {
namespace {

constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kNotText = " Это выpажение должно выдавать стpоку, а не число";
constexpr std::string_view kMatrixSize = " Непpавильный pазмеp матpицы";

// Fills array M row by row from index 1.
void fill(FakeContext& context, char32_t letter, const std::vector<ExprValue>& values) {
  // Indexing creates the array even when there are no values, which is why the table test finds
  // exactly one array after every call.
  LetterArray& array = context.letter_arrays[letter];
  for (std::size_t i = 0; i < values.size(); ++i)
    array.set(static_cast<std::int64_t>(i + 1), values[i]);
}

struct DetCase {
  std::string_view label;
  std::vector<ExprValue> elements;  // of array M
  std::vector<ExprValue> args;
  Expected expected;
};

// The 3 by 3 case works out as 2 * (9 - 2) - 0 + 1 * (4 - 6) = 12. A pivot of 1e-51 counts as zero
// and gives 0, while 1e-50 itself is still used. A text inside the matrix yields the text
// "string", not an error.
TEST(DetBuiltin, Determinants) {
  const std::vector<DetCase> cases = {
      {"size 0", {}, {txt("M"), num(0)}, is(1)},
      {"size 1", {num(-4)}, {txt("M"), num(1)}, is(-4)},
      {"size 1, element missing", {}, {txt("M"), num(1)}, is(0)},
      {"one row swap", {num(1), num(2), num(3), num(4)}, {txt("M"), num(2)}, is(-2)},
      {"no swap", {num(4), num(3), num(2), num(1)}, {txt("M"), num(2)}, is(-2)},
      {"3 by 3 with a swap",
       {num(2), num(0), num(1), num(4), num(3), num(2), num(2), num(1), num(3)},
       {txt("M"), num(3)},
       is(12)},
      {"zero column", {num(0), num(1), num(0), num(2)}, {txt("M"), num(2)}, is(0)},
      {"tiny pivot", {num(1e-51), num(0), num(0), num(1)}, {txt("M"), num(1)}, is(0)},
      {"pivot at the bound", {num(1e-50)}, {txt("M"), num(1)}, is(1e-50)},
      // Elements past n*n play no part, texts included.
      {"only n*n elements", {num(2), txt("x")}, {txt("M"), num(1)}, is(2)},
      {"text element", {num(1), num(2), txt("3"), num(4)}, {txt("M"), num(2)}, is("string")},
      {"lower-case name", {num(5)}, {txt("mat"), num(1)}, is(5)},
      {"missing array", {}, {txt("Q"), num(2)}, is(0)},
      {"size rounded down", {num(6)}, {txt("M"), num(1.4)}, is(6)},
      {"size 1000.5", {}, {txt("M"), num(1000.5)}, fails(kMatrixSize)},
      {"negative size", {}, {txt("M"), num(-0.6)}, fails(kMatrixSize)},
      {"number as name", {}, {num(1), num(1)}, fails(kNotText)},
      {"no name", {}, {}, fails(kNotText)},
      {"text size", {}, {txt("M"), txt("2")}, fails(kNotNumber)},
      {"no size", {}, {txt("M")}, fails(kNotNumber)},
  };
  for (const DetCase& c : cases) {
    FakeContext context;
    fill(context, U'M', c.elements);
    CallResult r = context.call("DET", c.args);
    EXPECT_TRUE(matches(r, c.expected)) << c.label << " gave " << describe(r);
    // DET never creates an array.
    EXPECT_EQ(context.letter_arrays.size(), 1u) << c.label;
  }
}

TEST(DetBuiltin, EmptyNameIsTheBlankArray) {
  FakeContext context;
  fill(context, U' ', {num(9)});
  EXPECT_TRUE(matches(context.call("DET", {txt(""), num(1)}), is(9)));
}

TEST(DetBuiltin, SizeThousandIsAccepted) {
  FakeContext context;
  // A zero first column ends the elimination at once, so only the size check is at stake.
  fill(context, U'Z', {num(0), num(5)});
  // The size is rounded before it is checked: 1000.4 becomes 1000 and passes, 1000.5 becomes 1001
  // and is refused.
  EXPECT_TRUE(matches(context.call("DET", {txt("Z"), num(1000.4)}), is(0)));
  EXPECT_TRUE(matches(context.call("DET", {txt("Z"), num(1000.5)}), fails(kMatrixSize)));
}

}  // namespace
}  // namespace qor::test
