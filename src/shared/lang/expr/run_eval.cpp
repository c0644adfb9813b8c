/*
 * Evaluates expressions for a running program and turns their errors into messages that carry a
 * place. An operand with a usable compiled slot is evaluated from it; otherwise its text is looked
 * up among the program's expressions and, failing that, compiled for the one evaluation. Errors
 * met while evaluating gain the run's line and a column searched for in the current source line. A
 * separate path takes one text and a host, with no run, and answers errors as plain text.
 */
#include "shared/lang/expr/run_eval.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/parser.hpp"

namespace qor {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();

// Compares against kMaxU64 - b, which cannot wrap, so the sum is formed only when it fits; an
// oversized position stays at the maximum instead of becoming a small column.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > kMaxU64 - b ? kMaxU64 : a + b;
}

// One text compiled and evaluated; the error of either step as it came.
std::expected<ExprValue, ExprError> compile_and_eval(std::string_view text, EvalHost& host) {
  const CompiledExpr compiled = compile_expression(text);
  if (compiled.tag == CompiledExpr::Tag::kError) return std::unexpected(compiled.error);
  return eval_compiled(compiled, host);
}

// Messages with this start pass through each error path here without a place being added.
bool is_question(std::string_view m) { return m.size() >= 2 && m.starts_with("Q-"); }

// An optional "+" and one or more ASCII digits whose value fits in 64 bits.
std::optional<std::uint64_t> parse_position(std::string_view d) {
  if (d.starts_with('+')) d.remove_prefix(1);
  if (d.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : d) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before the multiplication, so value * 10 + digit cannot overflow. A lone "+" has
    // already been refused as empty.
    if (value > (kMaxU64 - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The message already names a line and a column ("12:5 ...").
bool names_place(std::string_view m) {
  const std::size_t colon = m.find(':');
  if (colon == std::string_view::npos || !all_digits(m.substr(0, colon))) return false;
  return colon + 1 < m.size() && m[colon + 1] >= '0' && m[colon + 1] <= '9';
}

}  // namespace

RunError expression_run_error(const ExprRunContext& run, const CompiledExpr& expr,
                              const ExprError& error) {
  const std::uint64_t line = run.current_line();
  const std::uint64_t column = run.current_column();
  const std::string_view m = error.message;
  // A message starting with "0:" would also pass names_place, but its 0 is no source line, so it
  // is kept out here and its place is worked out below.
  if (is_question(m) || (!m.starts_with("0:") && names_place(m))) {
    return RunError{std::string(m), line, column};
  }
  if (m.starts_with("0:")) {
    const std::string_view rest = m.substr(2);
    const std::size_t blank = rest.find(' ');
    if (blank == std::string_view::npos)
      return RunError{join_place(line, column, rest), line, column};
    // The blank stays at the head of the text, since the cut starts at it and not after it.
    const std::string_view text = rest.substr(blank);
    if (const std::optional<std::uint64_t> n = parse_position(rest.substr(0, blank))) {
      // The number counts from 0 and columns from 1. For "0:4 ..." with the expression found after
      // 6 characters of the line, the column is 4 + 1 + 6 = 11; when it is not found, the bare 4
      // is used.
      const std::uint64_t at =
          find_column_in_line(run, expr.text, saturating_add(*n, 1)).value_or(*n);
      return RunError{join_place(line, at, text), line, at};
    }
    return RunError{join_place(line, column, text), line, column};
  }
  const std::uint64_t position = saturating_add(error.position, 1);
  // With error.position 3 the position is 4: found after 6 characters it gives column 10; not
  // found, with the instruction at column 5, it gives 9.
  const std::uint64_t at =
      find_column_in_line(run, expr.text, position).value_or(saturating_add(position, column));
  return RunError{join_place(line, at, m), line, at};
}

namespace {

constexpr std::string_view kAccountOpen = " Счет \"";
constexpr std::string_view kAccountClose = "\" отсутствует";
constexpr std::string_view kAccountTail = " отсутствует";

}  // namespace

std::optional<std::uint64_t> find_column_in_line(const ExprRunContext& run,
                                                 std::string_view expression_text,
                                                 std::uint64_t position) {
  const std::optional<std::string_view> source = run.current_source_line();
  if (!source || expression_text.empty()) return std::nullopt;
  const std::size_t at = source->find(expression_text);
  if (at == std::string_view::npos) return std::nullopt;
  // find gives a byte offset, while columns count characters, so the part before the match is
  // measured again as UTF-8. In "x = a+b", position 2 of "a+b" becomes 2 + 4 = 6.
  const std::uint64_t before = utf8_length(source->substr(0, at));
  const std::uint64_t length = std::max<std::uint64_t>(utf8_length(*source), 1);
  return std::min(saturating_add(position, before), length);
}

std::expected<ExprValue, RunError> eval_in_run(ExprRunContext& run, const CompiledExpr& expr) {
  // Made where the caller gets it: the value is not moved again on its way out.
  std::expected<ExprValue, RunError> result;
  // A default-made expected holds a value, so *result may be written to at once; an error then
  // replaces whatever was put there.
  if (std::optional<ExprError> error = eval_compiled_into(expr, run.eval_host(), *result)) {
    result = std::unexpected(expression_run_error(run, expr, *error));
  }
  return result;
}

std::expected<ExprValue, RunError> eval_name_or_expression(ExprRunContext& run,
                                                           std::string_view text) {
  if (const CompiledExpr* known = run.find_expression(text)) return eval_in_run(run, *known);
  const CompiledExpr compiled = compile_expression(text);
  if (compiled.tag == CompiledExpr::Tag::kError) {
    const std::string& m = compiled.error.message;
    const std::uint64_t line = run.current_line();
    const std::uint64_t column = run.current_column();
    // The compile error's own position is not shown: the text may have been built at run time.
    return std::unexpected(
        RunError{is_question(m) ? m : place_message(line, column, m), line, column});
  }
  return eval_in_run(run, compiled);
}

std::expected<ExprValue, RunError> eval_operand(ExprRunContext& run, const CompiledExpr* slot,
                                                std::string_view text) {
  // A slot holding a syntax error counts as no slot: the text goes the longer way, so the failure
  // is reported with the run's line and column.
  if (slot != nullptr && slot->tag != CompiledExpr::Tag::kError) return eval_in_run(run, *slot);
  return eval_name_or_expression(run, text);
}

std::optional<RunError> eval_operand_into(ExprRunContext& run, const CompiledExpr* slot,
                                          std::string_view text, ExprValue& value) {
  if (slot != nullptr && slot->tag != CompiledExpr::Tag::kError) {
    if (std::optional<ExprError> error = eval_compiled_into(*slot, run.eval_host(), value)) {
      return expression_run_error(run, *slot, *error);
    }
    return std::nullopt;
  }
  auto result = eval_name_or_expression(run, text);
  if (!result) return std::move(result.error());
  // On this path the caller's value is assigned only after success; an error leaves it as it was.
  value = std::move(*result);
  return std::nullopt;
}

std::string expression_answer_error(std::string_view message, std::size_t position) {
  std::string m(message);
  // The size test comes first because the opening and closing parts could share one quote mark;
  // without it the length passed to substr could wrap below zero.
  if (m.size() >= kAccountOpen.size() + kAccountClose.size() && m.starts_with(kAccountOpen) &&
      m.ends_with(kAccountClose)) {
    const std::string_view account = std::string_view(m).substr(
        kAccountOpen.size(), m.size() - kAccountOpen.size() - kAccountClose.size());
    // Drops the quotes: ` Счет "40702" отсутствует` becomes ` Счет 40702 отсутствует`. This must
    // precede the test below, which then recognises the new form and adds no position.
    m = fmt::format(" Счет {}{}", account, kAccountTail);
  }
  // The sizes are bytes, two for each Cyrillic letter, so "Должна" takes 12.
  const bool unchanged = (m.size() >= 2 && (m.starts_with("0:") || m.starts_with("Q-"))) ||
                         (m.size() >= 23 && m.starts_with(" Счет ") && m.ends_with(kAccountTail)) ||
                         (m.size() >= 12 && m.starts_with("Должна")) ||
                         (m.size() >= 9 && m.starts_with(" Долж")) ||
                         (m.size() >= 5 && m.starts_with("E-03:")) || m == " Неизвестная функция" ||
                         m == "Неожиданный символ";
  if (unchanged) return m;
  return join_place(0, position, m);
}

std::expected<ExprValue, std::string> eval_expression_text(std::string_view text, EvalHost& host) {
  auto value = compile_and_eval(text, host);
  if (!value) {
    return std::unexpected(expression_answer_error(value.error().message, value.error().position));
  }
  return std::move(*value);
}

}  // namespace qor
