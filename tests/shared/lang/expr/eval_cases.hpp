// Expressions evaluated over a small variable table and compared with their rendered results,
// for the tests of every host.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <expected>
#include <string>
#include <vector>

#include "shared/lang/expr/eval_expr.hpp"
#include "shared/lang/expr/parser.hpp"
#include "shared/lang/expr/variable_table.hpp"

namespace qor::expr_testing {

// Quotes keep the text '5' apart from the number 5 in the compared strings.
inline std::string render_value(const ExprValue& v) {
  return v.is_text() ? "'" + std::string(v.text()) + "'" : fmt::format("{}", v.number());
}

// An evaluation error keeps its position, so cases check where it points as well as its message.
inline std::string render(const std::expected<ExprValue, ExprError>& r) {
  if (!r) return fmt::format("E:{}@{}", r.error().message, r.error().position);
  return render_value(*r);
}

// This error type is a bare message, so no @position follows.
inline std::string render(const std::expected<ExprValue, std::string>& r) {
  if (!r) return "E:" + r.error();
  return render_value(*r);
}

inline VariableTable sample_table() {
  VariableTable table = variable_table_new();
  var_set_number(table, 'A', 'B', 5);
  var_set_number(table, 'N', 'N', 60);
  var_set_text(table, 'T', 'X', "abc");
  var_set_text(table, 'E', 'M', "");
  return table;
}

struct EvalCase {
  std::string text;
  std::string result;  // rendered value, or E:message@position
};

// The ASSERT leaves only this helper when a case does not compile: later cases are skipped, yet
// the calling test goes on. One host serves the whole list, so what it records adds up in case
// order.
inline void expect_results(EvalHost& host, const std::vector<EvalCase>& cases) {
  for (const EvalCase& c : cases) {
    const CompiledExpr compiled = compile_expression(c.text);
    ASSERT_NE(compiled.tag, CompiledExpr::Tag::kError) << c.text << ": " << compiled.error.message;
    EXPECT_EQ(render(eval_compiled(compiled, host)), c.result) << c.text;
  }
}

}  // namespace qor::expr_testing
