// Real runs of small programs for the built-in tests: the test fills a RunEnvironment, the
// program is compiled as a report form (or, with the environment's coefficient_mode, as a
// coefficient file) and run; a table of expressions is evaluated one run each, in order, over
// the same environment, so later rows see what earlier ones stored.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/lang/builtins/fake_context.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"

namespace qor::test {

struct ProgramRun {
  std::vector<std::string> lines;
  std::optional<std::string> pending;
  std::optional<std::string> error;
  ExprValue result;
};

inline ProgramRun run_lines(RunEnvironment& environment, const std::vector<std::string>& source,
                            ExprValue value_slot = ExprValue()) {
  ProgramRun out;
  auto program =
      compile_coefficient(source, environment.policy.coefficient_mode ? 0 : kFormMode, nullptr);
  if (!program) {
    out.error = "compile: " + program.error().display();
    return out;
  }
  VariableTable variables = variable_table_new();
  RunOutput run = run_program(std::make_shared<const CompiledProgram>(std::move(*program)),
                              variables, environment, std::move(value_slot));
  out.lines = std::move(run.lines);
  out.pending = std::move(run.pending_line);
  if (run.error) out.error = run.error->message;
  out.result = run.result.value_or(ExprValue());
  return out;
}

// The message of a run error without its "line:column" place (questions have none).
inline std::string without_place(std::string error) {
  // The compiler checks the argument counts first, with the same texts.
  if (error.starts_with("compile: ")) error.erase(0, 9);
  std::size_t pos = 0;
  while (pos < error.size() && error[pos] >= '0' && error[pos] <= '9') ++pos;
  if (pos == 0 || pos >= error.size() || error[pos] != ':') return error;
  ++pos;
  const std::size_t digits = pos;
  while (pos < error.size() && error[pos] >= '0' && error[pos] <= '9') ++pos;
  if (pos == digits) return error;
  return error.substr(pos);
}

inline bool same_error(const std::string& error, std::string_view message) {
  const std::string rest = without_place(error);
  return rest == message || (rest.starts_with(' ') && std::string_view(rest).substr(1) == message);
}

// The expression evaluated in its own run of the environment: a call without its square
// brackets, or a "$" name as it stands.
inline std::expected<ExprValue, std::string> eval_in(RunEnvironment& environment,
                                                     std::string_view expression) {
  const std::string text(expression);
  ProgramRun run =
      run_lines(environment, {text.starts_with('$') ? "$=" + text : "$=[" + text + "]"});
  if (run.error) return std::unexpected(*run.error);
  return run.result;
}

struct EvalCase {
  std::string expression;
  Expected expected;
};

inline std::string shown(const std::expected<ExprValue, std::string>& r) {
  if (!r) return "error \"" + r.error() + "\"";
  if (r->is_text()) return "text \"" + std::string(r->text()) + "\"";
  return "number " + std::to_string(r->number());
}

inline void eval_cases(RunEnvironment& environment, const std::vector<EvalCase>& cases) {
  for (const EvalCase& c : cases) {
    auto r = eval_in(environment, c.expression);
    const bool ok = c.expected.value ? r.has_value() && *r == *c.expected.value
                                     : !r.has_value() && same_error(r.error(), c.expected.error);
    EXPECT_TRUE(ok) << c.expression << " gave " << shown(r);
  }
}

}  // namespace qor::test
