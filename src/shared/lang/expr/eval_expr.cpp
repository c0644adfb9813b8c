// The evaluator of the register code of compiled expressions, and the host over a variable table.
#include "shared/lang/expr/eval_expr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <new>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/messages.hpp"
#include "shared/lang/expr/number_ops.hpp"
#include "shared/lang/expr/register_run.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

using namespace expr;
using namespace chars;

using Operand = RegisterOperand;
using Step = RegisterStep;
using register_run::RegisterRun;

// Gives the bare unexpected, which converts to an expected of whatever value type the calling
// function returns.
std::unexpected<ExprError> expr_error_new(std::string message, std::size_t position) {
  return std::unexpected(ExprError{std::move(message), position});
}

// The position goes into the message as the template's argument and into the error's own field. As
// the template is known only at run time, fmt cannot check it when compiling, and one it cannot
// parse would throw here.
std::unexpected<ExprError> operator_error(std::string_view templ, std::size_t position) {
  return expr_error_new(fmt::format(fmt::runtime(templ), position), position);
}

// An empty text equals every text, on either side: "" = "ABC" is true, and so "" <> "ABC" is
// false. Only two non-empty texts reach rup_compare.
bool texts_equal(std::string_view a, std::string_view b) {
  return a.empty() || b.empty() || rup_compare(a, b);
}

// Whether an ordering "<" ">" "g" "l" holds for texts whose comparison gave `order`.
bool order_holds(char op, int order) {
  switch (op) {
    case '<':
      return order < 0;
    case '>':
      return order > 0;
    case 'g':
      return order >= 0;
    // This is "l", but any other character would land here too, so callers must pass only the four
    // orderings.
    default:
      return order <= 0;
  }
}

// Charges the comparison of two texts of which one is long by the bytes it may read; false when
// the run has ended.
bool charge_comparison(std::string_view a, std::string_view b, EvalHost& host) {
  const std::size_t bytes = a.size() + b.size();
  // The host is asked only above the bound: two texts whose sizes add up to exactly kLongTextBytes
  // are compared without a charge.
  return bytes <= kLongTextBytes || host.charge_text_work(bytes);
}

// "<" ">" "g" "l" "=" "n" on two values; the comparison error for an ordering of mixed kinds.
std::expected<ExprValue, ExprError> compare_texts(const ExprValue& a, const ExprValue& b, char op,
                                                  std::size_t position, EvalHost& host) {
  if (a.is_number() && b.is_number()) {
    if (const auto r = plain_number_binary(op, a.number(), b.number())) return ExprValue(*r);
  }
  const bool equality = op == '=' || op == 'n';
  bool result = false;
  if (a.is_text() && b.is_text()) {
    if (!charge_comparison(a.text(), b.text(), host)) {
      return std::unexpected(ExprError{"", position});
    }
    result = equality ? texts_equal(a.text(), b.text())
                      : order_holds(op, cp866_order(a.text(), b.text()));
  } else if (!equality) {
    // Values of different kinds can be tested for equality but not ordered. The number 5 against
    // the text "5" leaves result false, so "=" gives 0 and "n" gives 1, while "<" is this error.
    return operator_error(kComparisonErrorTemplate, position);
  }
  if (op == 'n') result = !result;
  return ExprValue(result ? 1.0 : 0.0);
}

// Both operands are already evaluated when they arrive, so "&" and "|" spare no work of the
// right-hand side; they take either kind through is_true. "+" joins two texts or adds two numbers
// and refuses a mixture, and the other arithmetic refuses texts altogether. Every remaining
// operator is taken for a comparison.
std::expected<ExprValue, ExprError> binary(char op, const ExprValue& a, const ExprValue& b,
                                           std::size_t position, EvalHost& host) {
  switch (op) {
    case '&':
      return ExprValue(a.is_true() && b.is_true() ? 1.0 : 0.0);
    case '|':
      return ExprValue(a.is_true() || b.is_true() ? 1.0 : 0.0);
    case '+':
      if (a.is_text() && b.is_text()) {
        ExprValue joined = a;
        joined.append_text(b.text());
        return joined;
      }
      if (a.is_text() || b.is_text()) return operator_error(kSumErrorTemplate, position);
      return ExprValue(a.number() + b.number());
    case '-':
    case '*':
    case '/':
    case '%': {
      if (a.is_text() || b.is_text()) return operator_error(kNonNumberErrorTemplate, position);
      const double x = a.number();
      const double y = b.number();
      if (op == '-') return ExprValue(x - y);
      if (op == '*') return ExprValue(x * y);
      // Placed after "-" and "*", which accept a zero, and before both "/" and "%", which do not.
      // A negative zero compares equal to 0.0 and is refused as well.
      if (y == 0.0) return operator_error(kDivisionErrorTemplate, position);
      return ExprValue(op == '/' ? x / y : number_remainder(x, y));
    }
    default:
      return compare_texts(a, b, op, position, host);
  }
}

bool is_plain_operand(const ExprItem& item) {
  return item.kind() == ExprItemKind::kNumber || item.kind() == ExprItemKind::kVariable;
}

}  // namespace

namespace register_run {

using namespace expr;

// Takes the text joins and text orderings itself, to save copies, and leaves the rest to binary.
// The operands may be references into the slots, so in each branch the second one is dropped only
// after its last use.
bool RegisterRun::general_binary(const Step& step) {
  ExprValue a_copy;
  ExprValue b_copy;
  const ExprValue& a = read(step.a, a_copy);
  const ExprValue& b = read(step.b, b_copy);
  const char op = step.op;
  if (op == '+' && a.is_text() && b.is_text()) {
    // Joins of joins double a text at every step: the copy of a long one is work, and its bytes
    // are counted where the text grows.
    const std::size_t bytes = a.text().size() + b.text().size();
    if (bytes > kLongTextBytes && !host.charge_text_work(bytes)) {
      return fail(ExprError{"", step.position});
    }
    // A chain of joins grows the text it is making instead of copying it at every step.
    if (step.a.kind == Operand::Kind::kSlot && step.a.index == step.dst) {
      slots[step.dst].append_text(b.text());
    } else {
      // A variable's text read for the join is the join's start, not copied once more.
      ExprValue joined = &a == &a_copy ? std::move(a_copy) : a;
      joined.append_text(b.text());
      slots.put(step.dst, std::move(joined));
    }
    drop(step.b);
    return true;
  }
  if ((op == '<' || op == '>' || op == 'g' || op == 'l') && a.is_text() && b.is_text()) {
    // An ordering of two texts fails only with the run: its truth replaces them where they lie.
    if (!charge_comparison(a.text(), b.text(), host)) return fail(ExprError{"", step.position});
    // The truth is worked out before the drop and the put, because either may overwrite a text
    // that is being compared.
    const bool truth = order_holds(op, cp866_order(a.text(), b.text()));
    drop(step.b);
    slots.put_number(step.dst, truth ? 1.0 : 0.0);
    return true;
  }
  // Numbers, mixed kinds and the equality of texts come this way. A failure returns before any
  // slot is dropped or written here.
  std::expected<ExprValue, ExprError> result = binary(op, a, b, step.position, host);
  if (!result) return fail(std::move(result.error()));
  drop(step.b);
  slots.put(step.dst, std::move(*result));
  return true;
}

// A short message becomes the error directly. A long one needs the host's leave first; if that is
// refused, the evaluation still fails, but with an empty message.
void RegisterRun::call_failed(const Step& step, std::string message) {
  if (message.size() > kLongTextBytes && !host.may_answer_error(message.size())) {
    fail(ExprError{"", step.position});
    return;
  }
  fail(ExprError{std::move(message), step.position});
}

// Settles the query first, from the variable if there is one, then checks existence where the
// reference asks for it, then takes the host's value, and only without one turns to the fallback.
// A missing account that is checked therefore fails even when a fallback is given.
bool RegisterRun::account(const Step& step) {
  const AccountRef& ref = items[step.item].account_ref();
  // Declared outside the branch because query is only a view of it and is still read by the later
  // calls to the host.
  std::string variable_query;
  if (ref.query_variable) {
    variable_query =
        value_as_key_text(host.get_variable(ref.query_variable->c1, ref.query_variable->c2));
  }
  const std::string_view query = ref.query_variable ? variable_query : ref.query;
  if (ref.check_exists && !host.account_exists(query)) {
    return fail(
        ExprError{fmt::format(fmt::runtime(kMissingAccountTemplate), ref.display), step.position});
  }
  if (std::optional<ExprValue> name = host.account_name(query)) {
    slots.put(step.dst, std::move(*name));
    return true;
  }
  switch (ref.fallback) {
    case AccountRef::Fallback::kNumber:
      slots.put_number(step.dst, ref.fallback_number);
      break;
    case AccountRef::Fallback::kVariable:
      slots.put(step.dst, host.get_variable(ref.fallback_variable.c1, ref.fallback_variable.c2));
      break;
    case AccountRef::Fallback::kZero:
      slots.put_number(step.dst, 0.0);
      break;
  }
  return true;
}

bool RegisterRun::other(const Step& step) {
  switch (step.code) {
    case Step::Code::kMove:
      slots.put(step.dst, fetch(step.a));
      return true;
    case Step::Code::kNegate: {
      double x;
      if (!number_of(step.a, x)) return fail(kNonNumberErrorTemplate, step.position);
      slots.put_number(step.dst, -x);
      return true;
    }
    case Step::Code::kNot: {
      ExprValue copy;
      // Any kind of value has a truth, so unlike negation this cannot fail on a text. The truth is
      // read before the drop, since the reference may lead into the dropped slot.
      const bool truth = read(step.a, copy).is_true();
      drop(step.a);
      slots.put_number(step.dst, truth ? 0.0 : 1.0);
      return true;
    }
    case Step::Code::kIn: {
      double x;
      double lo;
      double hi;
      if (!number_of(step.a, x) || !number_of(step.b, lo) || !number_of(step.c, hi)) {
        return fail(kNonNumberErrorTemplate, step.position);
      }
      drop(step.b);
      drop(step.c);
      // Both ends belong to the range: 5 in 5..10 gives 1. Bounds the wrong way round hold
      // nothing, so 7 in 10..5 gives 0 and is no error.
      slots.put_number(step.dst, lo <= x && x <= hi ? 1.0 : 0.0);
      return true;
    }
    case Step::Code::kAccount:
      return account(step);
    case Step::Code::kFail:
      return fail(ExprError{std::string(kUnexpectedChar), step.position});
    // kBinary and kCall steps are not carried out here; one passed in would count as done without
    // writing its slot.
    default:
      return true;
  }
}

}  // namespace register_run

CompiledExpr::Shape expression_shape(const std::vector<ExprItem>& items) {
  if (items.size() == 1 && items[0].kind() == ExprItemKind::kVariable) {
    return CompiledExpr::Shape::kVariable;
  }
  // In postfix order "A+2" is variable, number, operator, which fits. The arity test keeps out a
  // one-operand operator, or an "i" short of its third operand, that happens to stand third. A
  // text operand makes the expression general.
  if (items.size() == 3 && is_plain_operand(items[0]) && is_plain_operand(items[1]) &&
      items[2].kind() == ExprItemKind::kOperator &&
      operator_arity(std::get_if<OperatorItem>(&items[2].payload)->op) == 2) {
    return CompiledExpr::Shape::kBinary;
  }
  return CompiledExpr::Shape::kGeneral;
}

// Both tests are needed: the shape promises that items[0] is a variable, which the unchecked
// get_if below relies on, and the tag rules out constants and errors.
std::optional<std::uint16_t> plain_variable_cell(const CompiledExpr& expr) {
  if (expr.tag != CompiledExpr::Tag::kCode || expr.shape != CompiledExpr::Shape::kVariable) {
    return std::nullopt;
  }
  const VariableName& name = *std::get_if<VariableName>(&expr.items[0].payload);
  return variable_cell(name.c1, name.c2);
}

// The label test comes first, so even a lone ":" with arguments is a label. The argument count
// then decides for one-character names: "$" with an argument is an array, without one a built-in.
// Unknown longer names are also routed as built-ins.
CallRoute call_route(const FunctionCall& call, std::size_t arg_count) {
  if (call.name.starts_with(':')) return CallRoute::kLabel;
  // A one-character name with arguments is an array; a character is at most four bytes.
  if (arg_count > 0 && !call.upper_name.empty() && call.upper_name.size() <= 4 &&
      utf8_length(call.upper_name) == 1) {
    return CallRoute::kArray;
  }
  return CallRoute::kBuiltin;
}

// The tag kError is not looked for, so the caller must have dealt with such an expression before.
// A constant is copied out without the host being asked.
std::optional<ExprError> eval_compiled_into(const CompiledExpr& expr, EvalHost& host,
                                            ExprValue& value) {
  if (expr.tag == CompiledExpr::Tag::kConstant) {
    value = expr.constant;
    return std::nullopt;
  }
  // The optional alone tells success from failure to the caller, which is why the returned bool
  // can be discarded.
  std::optional<ExprError> failure;
  (void)register_run::run_code(expr, host, value, failure);
  return failure;
}

// Go by the returned bool, not by error: the constant path leaves error as it was, so it may still
// hold the failure of an earlier expression.
bool eval_compiled_to(const CompiledExpr& expr, EvalHost& host, ExprValue& value,
                      std::optional<ExprError>& error) {
  if (expr.tag == CompiledExpr::Tag::kConstant) {
    value = expr.constant;
    return true;
  }
  return register_run::run_code(expr, host, value, error);
}

std::expected<ExprValue, ExprError> eval_compiled(const CompiledExpr& expr, EvalHost& host) {
  ExprValue value;
  if (std::optional<ExprError> error = eval_compiled_into(expr, host, value)) {
    return std::unexpected(std::move(*error));
  }
  return value;
}

ExprValue TableEvalHost::get_variable(char32_t c1, char32_t c2) { return var_get(table_, c1, c2); }

CallResult TableEvalHost::call_function(const FunctionCall&, std::span<const ExprValue>) {
  return std::unexpected(std::string(kUnexpectedChar));
}

// Having no value to offer sends RegisterRun::account to the reference's fallback.
std::optional<ExprValue> TableEvalHost::account_name(std::string_view) { return std::nullopt; }

// Answering true keeps a checked reference from failing as a missing account, so that it too
// reaches its fallback.
bool TableEvalHost::account_exists(std::string_view) { return true; }

}  // namespace qor
