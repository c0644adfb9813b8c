/*
 * Checks the built-ins named by a letter, which read and store the elements of that letter's
 * array, and the LetterArrays container behind them. The rows of one run_cases call share a
 * context and run in order, so later rows read what earlier ones stored, and moving a row changes
 * the results expected after it.
 */
#include <gtest/gtest.h>

#include "fake_context.hpp"

namespace qor::test {
namespace {

constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kIndexTooBig = " Индекс массива больше допустимого пpедела";
constexpr std::string_view kIndexBelow0 = " Индекс массива меньше 0";
constexpr std::string_view kIndexBelow1 = " Индекс массива меньше 1";

TEST(ArraysBuiltins, ReadsAndStores) {
  FakeContext context;
  // An index is rounded, and index 0 reads the highest one stored. A store fills consecutive
  // places and returns its unrounded index plus the number of values: 2.4 with two values fills 2
  // and 3 and gives 4.4.
  run_cases(context, {
                         {"A", {num(5)}, is(0)},
                         {"A", {num(0)}, is(0)},
                         {"A", {num(3), num(10), num(20)}, is(5)},
                         {"A", {num(0)}, is(4)},
                         {"a", {num(4)}, is(20)},
                         {"A", {num(3.4)}, is(10)},
                         {"A", {num(-0.4)}, is(4)},
                         {"A", {num(2.4), num(1), txt("two")}, is(4.4)},
                         {"A", {num(3)}, is("two")},
                         {"A", {num(0.5), num(7)}, is(1.5)},
                         {"A", {num(1)}, is(7)},
                         {"A", {num(3), num(30)}, is(4)},
                         {"A", {num(3)}, is(30)},
                         // Another letter is another array.
                         {"B", {num(0)}, is(0)},
                     });
  EXPECT_TRUE(context.letter_arrays.contains(U'A'));
  EXPECT_TRUE(context.letter_arrays.contains(U'B'));
  // Places 1 to 4 are filled; overwriting place 3 added none.
  EXPECT_EQ(context.letter_arrays[U'A'].size(), 4u);
}

// An array found once through the letter table is the array of that set of arrays alone: a copy
// has its own, and an erased one comes back empty (as do those beyond ASCII).
TEST(ArraysBuiltins, EachSetOfArraysFindsItsOwn) {
  for (const char32_t letter : {U'A', U'Я'}) {
    LetterArrays arrays;
    arrays[letter].set(1, ExprValue(1.0));
    // The letter has already been looked up in the original, so a remembered position carried into
    // the copy would make the next store change the original.
    LetterArrays copy = arrays;
    copy[letter].set(1, ExprValue(2.0));
    EXPECT_EQ(arrays[letter].find(1)->number(), 1.0);
    LetterArrays moved = std::move(copy);
    moved[letter].set(2, ExprValue(3.0));
    EXPECT_EQ(moved[letter].size(), 2u);
    // Assigning over a set that has already found this letter must drop what it found, or the old
    // 1.0 would be read.
    arrays = moved;
    EXPECT_EQ(arrays[letter].find(1)->number(), 2.0);
    EXPECT_EQ(arrays.erase(letter), 1u);
    EXPECT_TRUE(arrays[letter].empty());
    EXPECT_EQ(moved[letter].size(), 2u);
  }
}

TEST(ArraysBuiltins, IndexLimits) {
  FakeContext context;
  // Size is checked before sign, so -1000000.5 is too big rather than below 0. A read admits index
  // 0 but a store starts at 1, which is why 0.4, rounded to 0, fails. 999999.5 rounds to 1000000,
  // the last place allowed.
  run_cases(context, {
                         {"A", {num(-0.6)}, fails(kIndexBelow0)},
                         {"A", {num(1000000)}, is(0)},
                         {"A", {num(-1000000.5)}, fails(kIndexTooBig)},
                         {"A", {num(1000000.5)}, fails(kIndexTooBig)},
                         {"A", {num(0.4), num(1)}, fails(kIndexBelow1)},
                         {"A", {num(-5), num(1)}, fails(kIndexBelow1)},
                         {"A", {txt("1")}, fails(kNotNumber)},
                         {"A", {txt("1"), num(1)}, fails(kNotNumber)},
                         // The first store succeeds, the second is past the bound and stays out.
                         {"A", {num(999999.5), num(1), num(2)}, fails(kIndexTooBig)},
                         {"A", {num(1000000)}, is(1)},
                         {"A", {num(0)}, is(1000000)},
                     });
  EXPECT_EQ(context.letter_arrays[U'A'].size(), 1u);
}

TEST(ArraysBuiltins, StoredTextsKeepTheirIdentity) {
  FakeContext context;
  ExprValue text = txt("shared, longer than a value holds in place");
  ASSERT_TRUE(context.call("T", {num(7), text}).has_value());
  CallResult r = context.call("T", {num(7)});
  ASSERT_TRUE(r.has_value());
  // Equal handles show that the array shares the text instead of copying its characters.
  EXPECT_EQ(r->text_handle(), text.text_handle());
  EXPECT_TRUE(r->text_handle().is_shared());
}

}  // namespace
}  // namespace qor::test
