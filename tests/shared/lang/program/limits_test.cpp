// Limits of the program compiler: deep nesting across lines, long chains, long lines, and lines
// that nest statements deeper than the compiler allows.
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

TEST(CompilerLimits, DeepNestingAcrossLines) {
  struct Case {
    std::string_view open;
    std::string_view close;
  };
  const Case cases[] = {
      {"if a", "endif"}, {"for i = 1 to 2", "endfor"}, {"while a", "endwhile"}, {"# 60", "#"}};
  constexpr int kDepth = 3000;
  for (const Case& c : cases) {
    const CompileResult result =
        compile_coefficient(repeated(c.open, c.close, kDepth), kFormMode, nullptr);
    ASSERT_TRUE(result) << c.open << ": " << result.error().display();
    EXPECT_TRUE(links_in_range(*result)) << c.open;
  }
  // The outermost IF's guard jumps to the end of the program.
  const CompileResult ifs =
      compile_coefficient(repeated("if a", "endif", kDepth), kFormMode, nullptr);
  EXPECT_EQ(std::get<instr::JumpUnless>(ifs->instructions[0].kind).target,
            ifs->instructions.size());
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

}  // namespace
}  // namespace qor
