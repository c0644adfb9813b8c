// Limits of the program compiler: deep nesting across lines, long chains, long lines, lines that
// nest statements deeper than the compiler allows, and the elements a client's program may
// compile into.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "shared/lang/program/compiler.hpp"
#include "shared/lang/program/messages.hpp"

namespace qor {
namespace {

std::vector<std::string> repeated(std::string_view open, std::string_view close, int depth) {
  std::vector<std::string> lines;
  for (int i = 0; i < depth; ++i) lines.emplace_back(open);
  lines.emplace_back("x = 1");
  for (int i = 0; i < depth; ++i) lines.emplace_back(close);
  return lines;
}

// The openers of a level with their closers.
struct Level {
  std::string_view open;
  std::string_view close;
};
constexpr Level kLevels[] = {
    {"if a", "endif"}, {"for i = 1 to 2", "endfor"}, {"while a", "endwhile"}, {"# 60", "#"}};

TEST(CompilerLimits, AThousandLevelsOfEachKindCompile) {
  constexpr int kDepth = 1000;
  for (const Level& level : kLevels) {
    const CompileResult result =
        compile_coefficient(repeated(level.open, level.close, kDepth), kFormMode, nullptr);
    ASSERT_TRUE(result) << level.open << ": " << result.error().display();
    EXPECT_TRUE(links_in_range(*result)) << level.open;
  }
  // The outermost IF's guard jumps to the end of the program.
  const CompileResult ifs =
      compile_coefficient(repeated("if a", "endif", kDepth), kFormMode, nullptr);
  EXPECT_EQ(std::get<instr::JumpUnless>(ifs->instructions[0].kind).target,
            ifs->instructions.size());
}

TEST(CompilerLimits, TheLevelPastAThousandIsRefusedAtItsLine) {
  const CompileError refused{
      " Слишком глубокая вложенность IF, WHILE, FOR, # и ! (больше 1000 уpовней)", 1001, 1};
  // Every kind counts with the others: a "!" block and account loops around mixed levels, and
  // each kind as the one past the bound.
  for (const Level& last : kLevels) {
    std::vector<std::string> lines = {"!a"};
    for (int i = 1; i < 1000; ++i) lines.emplace_back(kLevels[i % 4].open);
    lines.emplace_back(last.open);
    lines.emplace_back("x = 1");
    const CompileResult result = compile_coefficient(lines, kFormMode, nullptr);
    ASSERT_FALSE(result) << last.open;
    EXPECT_EQ(result.error(), refused) << last.open;
  }
  std::vector<std::string> loops(1000, "# 60");
  loops.emplace_back("!a x = 1");
  const CompileResult bang = compile_coefficient(loops, kFormMode, nullptr);
  ASSERT_FALSE(bang);
  EXPECT_EQ(bang.error(), refused);
  // A level opened by a later statement of a line counts as well.
  std::vector<std::string> later(1000, "for i = 1 to 2");
  later.emplace_back("x = 1; while a");
  const CompileResult on_a_line = compile_coefficient(later, kFormMode, nullptr);
  ASSERT_FALSE(on_a_line);
  EXPECT_EQ(on_a_line.error(), refused);
}

TEST(CompilerLimits, LongChainsAndLines) {
  std::vector<std::string> bangs;
  for (int i = 0; i < 5000; ++i) bangs.push_back("!a x = 1");
  const CompileResult chain = compile_coefficient(bangs, kFormMode, nullptr);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->instructions.size(), 10000u);
  EXPECT_EQ(std::get<instr::JumpUnless>(chain->instructions[9998].kind).target, 10000u);
  EXPECT_TRUE(links_in_range(*chain));

  std::string line = "x = 1";
  for (int i = 0; i < 2000; ++i) line += "; y = 2";
  const CompileResult many = compile_coefficient({line}, kPlainMode, nullptr);
  ASSERT_TRUE(many);
  EXPECT_EQ(many->instructions.size(), 2001u);

  const CompileResult wide =
      compile_coefficient({"x = '" + std::string(100000, 'w') + "'"}, kPlainMode, nullptr);
  ASSERT_TRUE(wide);
}

TEST(CompilerLimits, StatementsNestedOnOneLineAreBounded) {
  // Each IF compiles the rest of its line inside itself.
  auto nested_ifs = [](int depth) {
    std::string line;
    for (int i = 0; i < depth; ++i) line += "if a ";
    return compile_coefficient({line + "x = 1"}, kPlainMode, nullptr);
  };
  const CompileResult fits = nested_ifs(200);
  ASSERT_FALSE(fits);  // the IFs are never closed
  EXPECT_EQ(fits.error().message, coefficient::kEndifExpected);

  const CompileResult too_deep = nested_ifs(100000);
  ASSERT_FALSE(too_deep);
  EXPECT_EQ(too_deep.error().display(), fmt::format("1:1 {}", coefficient::kUnexpectedChar));
}

CompileResult bounded(std::vector<std::string> lines, std::uint64_t max_elements) {
  CompileOptions options;
  options.max_elements = max_elements;
  return compile_coefficient(std::move(lines), kFormMode, nullptr, nullptr, options);
}

CompileError too_large(std::uint64_t line, std::uint64_t bound) {
  return CompileError{fmt::format(" Пpогpамма слишком велика (больше {} элементов)", bound), line,
                      1};
}

// Ten assignments of distinct expressions of 19 items each (ten operands, nine operators).
std::vector<std::string> long_expressions() {
  std::vector<std::string> lines;
  for (int k = 0; k < 10; ++k)
    lines.push_back(fmt::format("x = {} + a + b + c + d + e + f + g + h + i", k));
  return lines;
}

std::string joined(int count, std::string_view piece, std::string_view separator) {
  std::string text(piece);
  for (int i = 1; i < count; ++i) text += std::string(separator) + std::string(piece);
  return text;
}

TEST(CompilerLimits, AProgramPastItsBoundIsRefusedAtTheLineThatPassesIt) {
  // A short assignment counts its instruction, then its operand; the constant 1 they share
  // counts its one item once.
  const std::vector<std::string> assignments(100, "x = 1");
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::uint64_t bound;
    std::uint64_t refused_at;  // 0: it compiles
  };
  const Case cases[] = {
      {"all within", assignments, 201, 0},
      {"the last operand passes", assignments, 200, 100},
      {"the instructions pass", assignments, 60, 61},
      {"blank lines pass", std::vector<std::string>(100, ""), 60, 61},
      {"statements of one line pass", {joined(100, "x = 1", "; ")}, 60, 1},
      // A hundred fields and the blanks between them.
      {"print items pass", {joined(100, "^a", " ")}, 60, 1},
      // 10 instructions, then 20 elements an instruction: 110 after the fifth.
      {"expression items pass", long_expressions(), 100, 5},
  };
  for (const Case& c : cases) {
    const CompileResult result = bounded(c.lines, c.bound);
    if (c.refused_at == 0) {
      EXPECT_TRUE(result) << c.what << ": " << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.what;
      EXPECT_EQ(result.error(), too_large(c.refused_at, c.bound)) << c.what;
    }
    // Without a bound (the base's own programs) every one compiles.
    EXPECT_TRUE(compile_coefficient(c.lines, kFormMode, nullptr)) << c.what;
  }
}

TEST(CompilerLimits, TheCompileStopsWhereTheBoundIsPassed) {
  // A fault further on is never reached: neither a statement past the line that passed the
  // bound...
  std::vector<std::string> statements(100, "x = 1");
  statements[80] = "endif";
  ASSERT_FALSE(compile_coefficient(statements, kFormMode, nullptr));
  EXPECT_EQ(compile_coefficient(statements, kFormMode, nullptr).error().line, 81u);
  EXPECT_EQ(bounded(statements, 60).error(), too_large(61, 60));
  // ...nor an operand past the instruction whose operands passed it.
  std::vector<std::string> operands = long_expressions();
  operands[8] = "x = 1 +";
  ASSERT_FALSE(compile_coefficient(operands, kFormMode, nullptr));
  EXPECT_EQ(compile_coefficient(operands, kFormMode, nullptr).error().line, 9u);
  EXPECT_EQ(bounded(operands, 100).error(), too_large(5, 100));
}

}  // namespace
}  // namespace qor
