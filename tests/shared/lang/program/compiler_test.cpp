/*
 * Checks what the program compiler hands on besides the instructions: shared compiled operands,
 * source lines, error places and links between joined programs. Source enters as a list of lines
 * or as one text that is split first, and the result is either a program or an error with line and
 * position. The last test covers the scanning helpers that cut statements, keywords and words out
 * of a line while respecting quotes and brackets.
 */
#include "shared/lang/program/compiler.hpp"

#include <gtest/gtest.h>

#include "shared/base/trees/account_tree.hpp"
#include "shared/lang/expr/messages.hpp"
#include "shared/lang/expr/parser.hpp"
#include "shared/lang/program/listing.hpp"
#include "shared/lang/program/text_ops.hpp"

namespace qor {
namespace {

std::vector<std::string> keys_of(const CompiledProgram& program) {
  std::vector<std::string> keys;
  for (const auto& [text, expr] : program.expressions) keys.push_back(text);
  // Sorted so that the comparison does not depend on the order in which the program holds its
  // expressions.
  std::sort(keys.begin(), keys.end());
  return keys;
}

TEST(CompileCoefficient, GathersOperandsAndFactWordsOnce) {
  const CompileResult result = compile_coefficient(
      {"x = a + 1", "y = a + 1", "search ta ?A `B [F(1, 2)] (1", "# 60 sort k", "call s 1, a + 1"},
      kPlainMode, nullptr);
  // Results are asserted before use, because reading the program out of a failed result is
  // undefined.
  ASSERT_TRUE(result) << result.error().display();
  // The "#" account is no expression; "`B" is compiled without its backquote; "?A" and "(1" do
  // not compile and are skipped.
  const std::vector<std::string> expected = {"1", "B", "[F(1, 2)]", "a + 1", "k", "ta"};
  // "a + 1" occurs three times and gives one key. "[F(1, 2)]" stays whole, since the comma inside
  // the brackets does not split it.
  std::vector<std::string> keys = keys_of(*result);
  EXPECT_EQ(keys, expected);
  // Both assignments share the one compiled expression of their common text.
  EXPECT_EQ(result->instructions[0].compiled_operands[0],
            result->instructions[1].compiled_operands[0]);
  EXPECT_EQ(result->instructions[0].compiled_operands[0], result->expressions.at("a + 1"));
}

TEST(CompileCoefficient, EmptyOperandHasNoSlotExpression) {
  const CompileResult result = compile_coefficient({"if a", "elseif", "endif"}, kFormMode, nullptr);
  ASSERT_TRUE(result) << result.error().display();
  const CoefficientInstruction& guard = result->instructions[2];
  ASSERT_EQ(guard.compiled_operands.size(), 1u);
  // The operand keeps its place with a null slot, so slots still match operand texts by index.
  EXPECT_EQ(guard.compiled_operands[0], nullptr);
}

TEST(CompileCoefficient, AccountCheckerRefusesUnknownCodes) {
  AccountCodeSets sets;
  sets.written = {"60"};
  sets.upper = {"60"};
  const AccountChecker checker =
      make_account_checker(std::make_shared<const AccountCodeSets>(std::move(sets)));
  EXPECT_TRUE(compile_coefficient({"x = [BA 60]"}, kFormMode, &checker));
  const CompileResult refused = compile_coefficient({"", "x = [BA 62]"}, kFormMode, &checker);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().line, 2u);
  EXPECT_EQ(refused.error().message, fmt::format(fmt::runtime(expr::kAccountErrorTemplate), "62"));
  // Without a checker any code compiles.
  EXPECT_TRUE(compile_coefficient({"x = [BA 62]"}, kFormMode, nullptr));
}

TEST(CompileCoefficient, KeepsSourceLinesAndCountsLastLineInCharacters) {
  const CompileResult result = compile_coefficient({"  x = 1 ; y = 2"}, kPlainMode, nullptr);
  ASSERT_TRUE(result);
  ASSERT_EQ(result->instructions.size(), 2u);
  EXPECT_EQ(*result->instructions[1].source_line, "  x = 1 ; y = 2");
  // Compares pointers: statements from one line share a single copy of its text.
  EXPECT_EQ(result->instructions[0].source_line, result->instructions[1].source_line);

  // The IF is still open when the source ends, so the error is placed on the last line, with that
  // line's length as its position.
  const CompileResult open = compile_coefficient({"if a", "ёж"}, kFormMode, nullptr);
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().line, 2u);
  EXPECT_EQ(open.error().position, 2u);  // two characters, four bytes
}

TEST(CompileCoefficientText, SplitsLinesAtNewlines) {
  struct Case {
    std::string_view text;
    std::size_t lines;  // instructions of the blank lines and print lines below
  };
  // A final newline ends a line without starting another, so "a\n" is one line and "a\n\n" two. A
  // carriage return alone does not split.
  const Case cases[] = {{"", 0}, {"a\n", 1}, {"a\r\nb", 2}, {"a\n\n", 2}, {"a\rb\n", 1}};
  for (const Case& c : cases) {
    const CompileResult result = compile_coefficient_text(c.text);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->instructions.size(), c.lines) << c.text;
  }
  // The carriage return has to go before the statement is recognised; left in place, "stop" would
  // not match and would be kept in the source line.
  const CompileResult carriage = compile_coefficient_text("x\r\nstop\r\n");
  ASSERT_TRUE(carriage);
  EXPECT_TRUE(std::holds_alternative<instr::Stop>(carriage->instructions[1].kind));
  EXPECT_EQ(*carriage->instructions[1].source_line, "stop");
}

TEST(CompileCoefficient, LineEndCarriageReturnsCompileLikeFileLines) {
  // The lines end in a keyword, a condition and a file name, places where a leftover carriage
  // return could change the meaning.
  const std::vector<std::string> file_lines = {"if a", "stop", "x = 1 > file f1", "endif"};
  std::vector<std::string> with_cr;
  for (const std::string& line : file_lines) with_cr.push_back(line + "\r");
  const CompileResult plain = compile_coefficient(file_lines, kFormMode, nullptr);
  const CompileResult cr = compile_coefficient(with_cr, kFormMode, nullptr);
  ASSERT_TRUE(plain && cr);
  EXPECT_EQ(testing::program_listing(*cr), testing::program_listing(*plain));
  EXPECT_EQ(*cr->instructions[1].source_line, "stop");
}

TEST(CompileCoefficient, GlueTextsLink) {
  // The call compiles although its label is in another program; joining them supplies the target.
  const CompileResult call = compile_coefficient({"call ' _FIRST_ '"}, kPlainMode, nullptr);
  const CompileResult label = compile_coefficient({"stop", ": _FIRST_ "}, kPlainMode, nullptr);
  const CompileResult ret = compile_coefficient({"return"}, kPlainMode, nullptr);
  ASSERT_TRUE(call && label && ret);
  CompiledProgram program = *call;
  append_program(program, *label);
  append_program(program, *ret);
  // After joining, the call is instruction 0, stop is 1 and the label leads to 2, so the label's
  // own index 1 has moved up by the one instruction before it.
  EXPECT_EQ(std::get<instr::Call>(program.instructions[0].kind).resolved, 2u);
  EXPECT_TRUE(links_in_range(program));
}

TEST(TextOps, TopLevelScans) {
  using namespace coefficient;
  // Semicolons inside quotes or brackets do not split. The lone quote in "[f';g]" opens no text,
  // or the last semicolon would be swallowed.
  EXPECT_EQ(split_statements("a;'b;c';(d;e);[f';g];h"),
            (std::vector<std::string>{"a", "'b;c'", "(d;e)", "[f';g]", "h"}));
  EXPECT_EQ(split_statements(""), (std::vector<std::string>{""}));
  EXPECT_EQ(split_statements("a;"), (std::vector<std::string>{"a", ""}));
  // The "=" at 2 is inside parentheses and the one at 8 inside quotes, which leaves 11.
  EXPECT_EQ(find_top_level_char("(a=b) 'c=' = d", '='), 11u);
  EXPECT_EQ(find_top_level_char("a)=b", '='), 2u);  // a stray ")" does not go below zero
  // Case is ignored, but the keyword must stand as a word of its own: neither "xto" nor "tox"
  // contains one.
  EXPECT_EQ(find_keyword("x TO y", "to"), 2u);
  EXPECT_EQ(find_keyword("xto y", "to"), std::nullopt);
  EXPECT_EQ(find_keyword("(a to b) to", "to"), 9u);
  EXPECT_EQ(find_keyword("x tox", "to"), std::nullopt);
  EXPECT_EQ(find_keyword_after("[f] if x", "if", ']'), std::nullopt);  // a blank between
  EXPECT_EQ(find_keyword_after("[f]if x", "if", ']'), 3u);
  // The inner "]" directly precedes "if", but the outer bracket is still open, so this is not top
  // level.
  EXPECT_EQ(find_keyword_after("[[f]if x]", "if", ']'), std::nullopt);
  // Blanks, tabs and commas all separate, and a run of them gives no empty words.
  EXPECT_EQ(split_words("ta 'x y' [f a, b] (c d),?D , e\tf"),
            (std::vector<std::string>{"ta", "'x y'", "[f a, b]", "(c d)", "?D", "e", "f"}));
  // Blanks around the name are dropped, letters are raised to upper case, and characters after the
  // second are ignored.
  EXPECT_EQ(variable_code(" ab1 ").first, U'A');
  EXPECT_EQ(variable_code(" ab1 ").second, U'B');
  EXPECT_EQ(variable_code("").cell, variable_code("??").cell);
  // Counts characters: two Cyrillic letters are four bytes.
  EXPECT_EQ(skip_chars("ёжик", 2), "ик");
  // The expression ends before "to" but keeps the blank; an unfinished one is returned whole.
  EXPECT_EQ(leading_expression("1 + 2 to 5"), "1 + 2 ");
  EXPECT_EQ(leading_expression("1 + "), "1 + ");
}

}  // namespace
}  // namespace qor
