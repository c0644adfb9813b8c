/*
 * Runs a character scanner over short texts and checks each token with its word, number and end
 * flags. char_scanner_new already reads the first token, char_scanner_next replaces it with the
 * following one, and char_scanner_restart reads on from a given character index. All state lives
 * in the scanner, so a token must be used before the next call. Bad input raises nothing: it shows
 * up as the token UNDEF or as an ERROR text. The last test covers the rounding of doubles to
 * 32-bit integers.
 */
#include "shared/text/char_scanner.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace qor {
namespace {

// kOther takes in signs, quoted texts, UNDEF and the ERROR tokens, which only their text tells
// apart.
enum class Kind { kWord, kNumber, kOther };

struct Token {
  std::string text;
  Kind kind;
  double number = 0;
};

struct StreamCase {
  std::string name;
  std::string input;
  std::vector<Token> tokens;  // every token, the first one included, in order
  // The end flag can be set while the last token is still unused, as with "+7", so a loop that
  // tests it first would lose that token.
  bool at_end_after;          // at_end after the last listed token
};

// The word flag is tested first, so a scanner with both flags set would count as a word.
Kind kind_of(const CharScanner& s) {
  if (s.is_word) return Kind::kWord;
  if (s.is_number) return Kind::kNumber;
  return Kind::kOther;
}

TEST(CharScanner, TokenStreams) {
  // Words come out in upper case, while quoted text keeps its case and its marks. A lone minus
  // uses up only itself: "-abc" gives ERROR 1 and then ABC. In "·a·b·" the mark that closes the
  // first text also opens the second, and the last mark then opens a text that never closes, hence
  // ERROR 3.
  const std::vector<StreamCase> cases = {
      {"mixed items",
       "  KEY=15 , -3.25 {x}",
       {{"KEY", Kind::kWord},
        {"=", Kind::kOther},
        {"15", Kind::kNumber, 15},
        {",", Kind::kOther},
        {"-3.25", Kind::kNumber, -3.25},
        {"{", Kind::kOther},
        {"X", Kind::kWord},
        {"}", Kind::kOther}},
       true},
      {"quoted path keeps its blank and backslash",
       "PATH=·C:\\A B·",
       {{"PATH", Kind::kWord}, {"=", Kind::kOther}, {"·C:\\A B·", Kind::kOther}},
       false},
      {"lone minus", "- 5", {{"ERROR 1", Kind::kOther}, {"5", Kind::kNumber, 5}}, true},
      {"plus sign kept", "+7", {{"+7", Kind::kNumber, 7}}, true},
      {"trailing point", "5.", {{"5.", Kind::kNumber, 5}}, true},
      {"unclosed quote", "·abc", {{"ERROR 3", Kind::kOther}}, true},
      {"cyrillic letters are no word",
       "слов",
       {{"UNDEF", Kind::kOther},
        {"UNDEF", Kind::kOther},
        {"UNDEF", Kind::kOther},
        {"UNDEF", Kind::kOther}},
       true},
      {"word with hyphen and underscore", "a-b_c", {{"A-B_C", Kind::kWord}}, true},
      {"minus before a word", "-abc", {{"ERROR 1", Kind::kOther}, {"ABC", Kind::kWord}}, true},
      {"empty text", "", {{"UNDEF", Kind::kOther}}, true},
      {"blank text", "   ", {{"UNDEF", Kind::kOther}}, true},
      {"tab is no blank", "\tA", {{"UNDEF", Kind::kOther}, {"A", Kind::kWord}}, true},
      {"number ends at a letter", "12AB", {{"12", Kind::kNumber, 12}, {"AB", Kind::kWord}}, true},
      {"second point",
       "1.5.2",
       {{"1.5", Kind::kNumber, 1.5}, {"UNDEF", Kind::kOther}, {"2", Kind::kNumber, 2}},
       true},
      {"chained quotes",
       "·a·b·",
       {{"·a·", Kind::kOther}, {"·b·", Kind::kOther}, {"ERROR 3", Kind::kOther}},
       true},
      {"doubled mark",
       "·a··b·",
       {{"·a·", Kind::kOther}, {"··", Kind::kOther}, {"·b·", Kind::kOther}},
       false},
      {"blank between quotes",
       "·a· ·b·",
       {{"·a·", Kind::kOther}, {"· ·", Kind::kOther}, {"·b·", Kind::kOther}},
       false},
      {"signs", ";=", {{";", Kind::kOther}, {"=", Kind::kOther}}, true},
      {"digit then word start", "7_", {{"7", Kind::kNumber, 7}, {"_", Kind::kWord}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CharScanner s = char_scanner_new(c.input);
    for (std::size_t i = 0; i < c.tokens.size(); ++i) {
      SCOPED_TRACE(i);
      // The first token came with char_scanner_new; calling next for it would skip it.
      if (i > 0) char_scanner_next(s);
      EXPECT_EQ(s.token, c.tokens[i].text);
      EXPECT_EQ(kind_of(s), c.tokens[i].kind);
      // The number is compared only for number tokens; what it holds after other tokens is left
      // open.
      if (c.tokens[i].kind == Kind::kNumber) {
        EXPECT_DOUBLE_EQ(s.number, c.tokens[i].number);
      }
    }
    EXPECT_EQ(s.at_end, c.at_end_after);
  }
}

// The closing mark belongs to the token but is not passed over. A plain next call therefore takes
// it as an opening mark and fails with ERROR 3, so a caller that wants the text after it must
// restart behind it.
TEST(CharScanner, QuotedTextLeavesClosingMarkUnderScanner) {
  CharScanner s = char_scanner_new("PATH=·C:\\A B·");
  char_scanner_next(s);
  char_scanner_next(s);
  EXPECT_EQ(s.current, U'·');
  EXPECT_FALSE(s.at_end);
  char_scanner_next(s);
  EXPECT_EQ(s.token, "ERROR 3");
  EXPECT_TRUE(s.at_end);
}

// Further calls at the end are harmless repeats: the old word flag is cleared, and the token stays
// UNDEF with a zero current character.
TEST(CharScanner, NextAtEndStaysAtEnd) {
  CharScanner s = char_scanner_new("A");
  ASSERT_TRUE(s.at_end);
  for (int i = 0; i < 2; ++i) {
    char_scanner_next(s);
    EXPECT_EQ(s.token, "UNDEF");
    EXPECT_FALSE(s.is_word);
    EXPECT_TRUE(s.at_end);
    EXPECT_EQ(s.current, 0u);
  }
}

TEST(CharScanner, FlagsClearedByNextToken) {
  CharScanner s = char_scanner_new("9 A =");
  EXPECT_TRUE(s.is_number);
  char_scanner_next(s);
  EXPECT_FALSE(s.is_number);
  EXPECT_TRUE(s.is_word);
  char_scanner_next(s);
  EXPECT_FALSE(s.is_word);
  EXPECT_FALSE(s.is_number);
}

TEST(CharScanner, RestartResumesAfterRawValue) {
  // A caller took "abc def" from the raw characters and resumes at the closing mark's follower.
  CharScanner s = char_scanner_new("WORD=·abc def·  o 5");
  char_scanner_next(s);
  ASSERT_EQ(s.token, "=");
  // `current` is the opening mark at index pos - 1; the closing one is 8 characters later.
  const std::uint64_t closing = s.pos - 1 + 8;
  ASSERT_EQ(s.chars[closing], U'·');
  // Reading from index 14 skips the two blanks and stops at the "o", which becomes an upper-case
  // word.
  char_scanner_restart(s, closing + 1);
  EXPECT_EQ(s.token, "O");
  EXPECT_TRUE(s.is_word);
  char_scanner_next(s);
  EXPECT_EQ(s.token, "5");
  EXPECT_TRUE(s.at_end);
}

// The text has 8 characters, so index 100 lies far beyond it; the result is the same as for an
// empty text.
TEST(CharScanner, RestartPastEndGivesUndefAtEnd) {
  CharScanner s = char_scanner_new("WORD=abc");
  char_scanner_restart(s, 100);
  EXPECT_EQ(s.token, "UNDEF");
  EXPECT_TRUE(s.at_end);
}

// Halves go to the even neighbour, so 2.5 gives 2 but 3.5 gives 4. Values beyond the 32-bit range
// stop at its ends and NaN becomes 0, cases where a plain C++ cast would be undefined.
TEST(NearestInt32, RoundsHalfToEvenAndClamps) {
  EXPECT_EQ(nearest_int32(2.5), 2);
  EXPECT_EQ(nearest_int32(3.5), 4);
  EXPECT_EQ(nearest_int32(-0.5), 0);
  EXPECT_EQ(nearest_int32(1e12), 2147483647);
  EXPECT_EQ(nearest_int32(-1e12), -2147483648);
  EXPECT_EQ(nearest_int32(std::nan("")), 0);
}

}  // namespace
}  // namespace qor
