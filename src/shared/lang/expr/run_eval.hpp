// Expressions inside a program run: finds or compiles the expression of a statement's operand,
// evaluates it with the run's host, and turns an evaluator error into a RunError that points at
// the line and column of the source; also the one-text evaluation of directive E with its answer
// texts (that without a chart is shared/lang/builtins/simple_host.hpp). Every failure is returned
// as a value; nothing is logged here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "shared/lang/expr/eval_expr.hpp"
#include "shared/lang/expr/source_place.hpp"

namespace qor {

// An error of a run: its message (as a rule already beginning with line and column, joined as
// source_place.hpp does), the line of the failing instruction and a column.
struct RunError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  bool operator==(const RunError&) const = default;
};

// What the bridge needs of the running program; the interpreter's run context provides it.
class ExprRunContext {
 public:
  virtual ~ExprRunContext() = default;
  // The host the run's expressions are evaluated with.
  virtual EvalHost& eval_host() = 0;
  // Line and column of the instruction being executed.
  virtual std::uint64_t current_line() const = 0;
  virtual std::uint64_t current_column() const = 0;
  // The source line of the instruction being executed; none when the index is past the end or
  // the instruction has none.
  virtual std::optional<std::string_view> current_source_line() const = 0;
  // The program's compiled expression of exactly this text, or null.
  virtual const CompiledExpr* find_expression(std::string_view text) const = 0;
};

// The compiled slot when it holds an expression, else eval_name_or_expression of the text.
std::expected<ExprValue, RunError> eval_operand(ExprRunContext& run, const CompiledExpr* slot,
                                                std::string_view text);
// The same, the value put into `value`; the error, if any, returned.
std::optional<RunError> eval_operand_into(ExprRunContext& run, const CompiledExpr* slot,
                                          std::string_view text, ExprValue& value);
// The RunError of an evaluator's error in the expression: at the run's line, and at the column of
// the error in the source line where the expression's text is found there.
RunError expression_run_error(const ExprRunContext& run, const CompiledExpr& expr,
                              const ExprError& error);
std::expected<ExprValue, RunError> eval_in_run(ExprRunContext& run, const CompiledExpr& expr);
// The program's expression of the text, else the text compiled for this evaluation only.
std::expected<ExprValue, RunError> eval_name_or_expression(ExprRunContext& run,
                                                           std::string_view text);
// The column (from 1) of position `position` of the expression text in the current source line,
// never past the line's end; none when the text is empty or does not occur there.
std::optional<std::uint64_t> find_column_in_line(const ExprRunContext& run,
                                                 std::string_view expression_text,
                                                 std::uint64_t position);

// Directive E: compiles and evaluates one text with the given host (the run context over an
// empty program); an error gives the answer text.
std::expected<ExprValue, std::string> eval_expression_text(std::string_view text, EvalHost& host);
// The answer text of directive E for an error with message and position.
std::string expression_answer_error(std::string_view message, std::size_t position);

}  // namespace qor
