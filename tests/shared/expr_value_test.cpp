#include "shared/expr_value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/encoding.hpp"
#include "shared/lang/expr/variable_table.hpp"

namespace qor {
namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// A text of a value is held in place up to kInlineTextBytes bytes and in a shared block beyond;
// either way a copy reads the same text, and growing one never changes another.
TEST(ExprValueTexts, ShortTextsInPlaceLongOnesShared) {
  struct Case {
    std::string text;
    bool shared;
  };
  const std::vector<Case> cases = {
      {"", false},
      {"x", false},
      {std::string(kInlineTextBytes, 'a'), false},
      {"жжжжжжж", false},  // 14 bytes
      {"жжжжжжжж", true},  // 16 bytes
      {std::string(kInlineTextBytes + 1, 'a'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ExprValue value = ExprValue::of_text(c.text);
    EXPECT_TRUE(value.is_text());
    EXPECT_EQ(value.number(), kNoNumber);
    EXPECT_EQ(value.text_handle().is_shared(), c.shared);
    ExprValue copy = value;
    EXPECT_EQ(copy.text_handle().block_holders(), c.shared ? 2 : 0);
    copy.append_text("+tail of the copy");
    EXPECT_EQ(value.text(), c.text);
    EXPECT_EQ(copy.text(), c.text + "+tail of the copy");
    EXPECT_EQ(ExprValue::of_text(std::string(c.text)), value);
  }
}

// A chain of joins grows its own text: in place while it fits, then in the one block it made,
// which no one else holds.
TEST(ExprValueTexts, AJoinGrowsTheTextItMakes) {
  ExprValue value = ExprValue::of_text("ab");
  value.append_text("cd");
  EXPECT_FALSE(value.text_handle().is_shared());
  value.append_text(std::string(20, 'e'));
  ASSERT_TRUE(value.text_handle().is_shared());
  const std::string* block = value.to_shared_text().get();
  value.append_text("f");
  EXPECT_EQ(value.to_shared_text().get(), block);
  EXPECT_EQ(value.text(), "abcd" + std::string(20, 'e') + "f");
  EXPECT_EQ(value.text_chars(), 25u);
}

// A variable cuts what it stores to 255 characters: a text that knows its count, or of one byte
// a character, is cut where its bytes say; the cut keeps the text of any other holder whole.
TEST(ExprValueTexts, AStoredTextIsCutTo255CharactersWithoutTouchingAnotherHolder) {
  struct Case {
    std::string what;
    std::string text;
    bool counted;  // made by a join of texts whose counts are known
    std::string kept;
  };
  const std::vector<Case> cases = {
      {"ascii", repeat("a", 300), false, repeat("a", 255)},
      {"ascii counted", repeat("a", 300), true, repeat("a", 255)},
      {"cyrillic", repeat("ж", 300), false, repeat("ж", 255)},
      {"cyrillic counted", repeat("ж", 300), true, repeat("ж", 255)},
      {"ascii head, cyrillic tail", repeat("a", 250) + repeat("ж", 10), false,
       repeat("a", 250) + repeat("ж", 5)},
      {"cyrillic, fewer characters", repeat("ж", 200), true, repeat("ж", 200)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ExprValue value = ExprValue::of_text(c.text.substr(0, 20));
    if (c.counted) (void)value.text_chars();
    value.append_text(std::string_view(c.text).substr(20));
    const ExprValue other = value;
    VariableTable table = variable_table_new();
    var_set_string(table, 'T', 'X', value.text_handle());
    EXPECT_EQ(var_get(table, 'T', 'X').text(), c.kept);
    EXPECT_EQ(var_get(table, 'T', 'X').text_chars(), utf8_length(c.kept));
    EXPECT_EQ(other.text(), c.text);
    // Held by no one else, the text is cut where it lies.
    ExprValue own = ExprValue::of_text(c.text);
    const std::string* block = own.to_shared_text().get();
    var_set_string(table, 'O', 'W', std::move(own).take_text());
    EXPECT_EQ(var_get(table, 'O', 'W').text(), c.kept);
    EXPECT_EQ(var_get(table, 'O', 'W').to_shared_text().get(), block);
  }
}

// What a run is charged for long texts does not depend on how a short one is held: texts in
// place are never long, and a block made or grown past kLongTextBytes is.
TEST(ExprValueTexts, LongTextsAreChargedShortOnesAreFree) {
  std::size_t charged = 0;
  const LongTextBudget budget(
      [](void* owner, std::size_t bytes) { *static_cast<std::size_t*>(owner) += bytes; }, &charged);
  ExprValue small = ExprValue::of_text("x");
  for (int i = 0; i < 14; ++i) small.append_text("y");
  EXPECT_EQ(charged, 0u);
  const ExprValue long_text = ExprValue::of_text(std::string(kLongTextBytes + 10, 'z'));
  EXPECT_EQ(charged, kLongTextBytes + 10);
  ExprValue grown = ExprValue::of_text(std::string(kLongTextBytes - 10, 'g'));
  grown.append_text(std::string(30, 'h'));  // alone in its block: only the growth past the bound
  EXPECT_EQ(charged, kLongTextBytes + 10 + 20);
  ExprValue joined = long_text;  // a held block: the join is a new text
  joined.append_text("!");
  EXPECT_EQ(charged, 2 * (kLongTextBytes + 10) + 20 + 1);
}

}  // namespace
}  // namespace qor
