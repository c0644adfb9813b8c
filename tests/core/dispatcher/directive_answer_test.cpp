#include "core/dispatcher/directive_answer.hpp"

#include <gtest/gtest.h>

#include "shared/encoding.hpp"

namespace qor {
namespace {

std::string written(const DirectiveAnswer& answer, std::string before = {}) {
  Bytes out = to_cp866_bytes(before);
  write_answer_bytes(answer, out);
  return cp866_to_string(out);
}

TEST(DirectiveAnswer, PushLineFinishesThePendingText) {
  DirectiveAnswer fresh;
  answer_push_line(fresh, "X");
  EXPECT_EQ(fresh.lines, std::vector<std::string>{"X"});
  EXPECT_FALSE(fresh.pending.has_value());

  DirectiveAnswer built;
  answer_append(built, "A");
  answer_append(built, "B");
  answer_push_line(built, "C");
  EXPECT_EQ(built.lines, std::vector<std::string>{"ABC"});
  EXPECT_FALSE(built.pending.has_value());
}

TEST(DirectiveAnswer, AddedLineIsWrittenBeforeThePendingText) {
  DirectiveAnswer answer;
  answer_append(answer, "P");
  answer_add_line(answer, "L");
  ASSERT_EQ(answer.pending, std::optional<std::string>("P"));
  EXPECT_EQ(written(answer, "earlier\r\n"), "earlier\r\nL\r\nP");
}

TEST(DirectiveAnswer, EmptyPendingTextIsPresent) {
  DirectiveAnswer answer;
  answer_append(answer, "");
  EXPECT_EQ(answer.pending, std::optional<std::string>(""));
}

TEST(DirectiveAnswer, ClearReplacesTheRequestOutput) {
  DirectiveAnswer answer;
  answer_extend(answer, {"one", "two"});
  answer_append(answer, "part");
  answer_clear(answer);
  EXPECT_TRUE(answer.lines.empty());
  EXPECT_FALSE(answer.pending.has_value());
  EXPECT_TRUE(answer.replaced);
  answer_append(answer, "Q-меню?");
  EXPECT_EQ(written(answer, "earlier\r\nlines\r\n"), "Q-меню?");
}

TEST(DirectiveAnswer, LineFeedsInsideTextsBecomeCrLf) {
  DirectiveAnswer answer;
  answer_add_line(answer, "a\nb");
  answer_append(answer, "c\n");
  EXPECT_EQ(written(answer), "a\r\nb\r\nc\r\n");
}

TEST(DirectiveAnswer, TextsAreWrittenInCp866) {
  DirectiveAnswer answer;
  answer_add_line(answer, "■");
  Bytes out;
  write_answer_bytes(answer, out);
  EXPECT_EQ(out, (Bytes{0xFE, '\r', '\n'}));
}

TEST(DirectiveAnswer, FailureTest) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> pending;
    bool failed;
  };
  const std::vector<Case> cases = {
      {{}, "E-03: доступ запpещен", true},
      {{"E"}, std::nullopt, false},
      {{"E-"}, std::nullopt, true},
      {{"ok", "E-04: непpавильная команда"}, std::nullopt, true},
      {{"ok"}, "E", false},
      {{" E-01"}, std::nullopt, false},
      {{}, std::nullopt, false},
  };
  for (const auto& c : cases) {
    DirectiveAnswer answer;
    answer.lines = c.lines;
    answer.pending = c.pending;
    EXPECT_EQ(answer_failed(answer), c.failed) << (c.lines.empty() ? "" : c.lines.back());
  }
  DirectiveAnswer both;
  both.lines = {"E-01: a"};
  both.pending = "E-02: b";
  EXPECT_EQ(answer_error_line(both), std::optional<std::string>("E-01: a"));
}

TEST(LineAccumulator, CurrentLineIsKeptOnlyWhenNotEmpty) {
  LineAccumulator empty_current{{"x", "y"}, ""};
  EXPECT_EQ(accumulator_into_lines(empty_current), (std::vector<std::string>{"x", "y"}));
  LineAccumulator with_current{{"x"}, "abc"};
  EXPECT_EQ(accumulator_into_lines(with_current), (std::vector<std::string>{"x", "abc"}));
}

TEST(DirectiveAnswer, OneLineAnswer) {
  const DirectiveAnswer answer = one_line_answer("E-03: x");
  EXPECT_EQ(answer.lines, std::vector<std::string>{"E-03: x"});
  EXPECT_FALSE(answer.pending.has_value());
  EXPECT_FALSE(answer.replaced);
}

}  // namespace
}  // namespace qor
