// The evaluator of compiled expressions, its per-thread pool of value stacks, and the simple host.
#include "shared/lang/expr/eval_expr.hpp"

#include <fmt/format.h>

#include <cmath>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/messages.hpp"
#include "shared/text/number_words.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

using namespace expr;
using namespace chars;

using ValueStack = std::vector<ExprValue>;

// Spare stacks of this thread; an evaluation started inside another takes a stack of its own.
thread_local std::vector<ValueStack> value_stack_pool;

void eval_stack_tls(ValueStack stack) {
  stack.clear();
  value_stack_pool.push_back(std::move(stack));
}

// Holds one stack of the pool for the length of an evaluation and gives it back on every path.
class StackLease {
 public:
  StackLease() {
    if (!value_stack_pool.empty()) {
      stack_ = std::move(value_stack_pool.back());
      value_stack_pool.pop_back();
    }
  }
  ~StackLease() { eval_stack_tls(std::move(stack_)); }
  StackLease(const StackLease&) = delete;
  StackLease& operator=(const StackLease&) = delete;

  ValueStack& stack() { return stack_; }

 private:
  ValueStack stack_;
};

std::unexpected<ExprError> expr_error_new(std::string message, std::size_t position) {
  return std::unexpected(ExprError{std::move(message), position});
}

std::unexpected<ExprError> operator_error(std::string_view templ, std::size_t position) {
  return expr_error_new(fmt::format(fmt::runtime(templ), position), position);
}

// Orders two texts by their Cp866 bytes, unsigned, the shorter prefix first.
int compare_cp866(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  // ASCII is the same byte in both encodings: compared as it is up to the first other character.
  while (i < a.size() && j < b.size() && static_cast<unsigned char>(a[i]) < 0x80 &&
         static_cast<unsigned char>(b[j]) < 0x80) {
    if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
    ++i;
    ++j;
  }
  while (i < a.size() && j < b.size()) {
    const Byte x = cp866_encode_char(utf8_next(a, i));
    const Byte y = cp866_encode_char(utf8_next(b, j));
    if (x != y) return x < y ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool texts_equal(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || rup_compare(a, b);
}

constexpr double kEqualityTolerance = 0.00001;

// "<" ">" "g" "l" "=" "n" on two values; the comparison error for an ordering of mixed kinds.
std::expected<ExprValue, ExprError> compare_texts(const ExprValue& a, const ExprValue& b, char op,
                                                  std::size_t position) {
  const bool equality = op == '=' || op == 'n';
  bool result = false;
  if (a.is_number() && b.is_number()) {
    const double x = a.number();
    const double y = b.number();
    switch (op) {
      case '<':
        result = x < y;
        break;
      case '>':
        result = x > y;
        break;
      case 'g':
        result = !(x < y);
        break;
      case 'l':
        result = !(x > y);
        break;
      default:
        result = std::fabs(x - y) < kEqualityTolerance;
        break;
    }
  } else if (a.is_text() && b.is_text()) {
    if (equality) {
      result = texts_equal(a.text(), b.text());
    } else {
      const int order = compare_cp866(a.text(), b.text());
      switch (op) {
        case '<':
          result = order < 0;
          break;
        case '>':
          result = order > 0;
          break;
        case 'g':
          result = !(order < 0);
          break;
        default:
          result = !(order > 0);
          break;
      }
    }
  } else if (!equality) {
    return operator_error(kComparisonErrorTemplate, position);
  }
  if (op == 'n') result = !result;
  return ExprValue(result ? 1.0 : 0.0);
}

std::expected<ExprValue, ExprError> binary(char op, const ExprValue& a, const ExprValue& b,
                                           std::size_t position) {
  switch (op) {
    case '&':
      return ExprValue(a.is_true() && b.is_true() ? 1.0 : 0.0);
    case '|':
      return ExprValue(a.is_true() || b.is_true() ? 1.0 : 0.0);
    case '+':
      if (a.is_text() && b.is_text()) return ExprValue::of_text(a.text() + b.text());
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
      if (y == 0.0) return operator_error(kDivisionErrorTemplate, position);
      return ExprValue(op == '/' ? x / y : std::fmod(x, y));
    }
    default:
      return compare_texts(a, b, op, position);
  }
}

// A binary operator on two numbers that cannot fail, computed as binary() and compare_texts()
// compute it; none for division, whose zero divisor is an error.
std::optional<double> plain_number_binary(char op, double x, double y) {
  switch (op) {
    case '+':
      return x + y;
    case '-':
      return x - y;
    case '*':
      return x * y;
    case '&':
      return x != 0.0 && y != 0.0 ? 1.0 : 0.0;
    case '|':
      return x != 0.0 || y != 0.0 ? 1.0 : 0.0;
    case '<':
      return x < y ? 1.0 : 0.0;
    case '>':
      return x > y ? 1.0 : 0.0;
    case 'g':
      return !(x < y) ? 1.0 : 0.0;
    case 'l':
      return !(x > y) ? 1.0 : 0.0;
    case '=':
      return std::fabs(x - y) < kEqualityTolerance ? 1.0 : 0.0;
    case 'n':
      return std::fabs(x - y) < kEqualityTolerance ? 0.0 : 1.0;
    default:
      return std::nullopt;
  }
}

int operator_arity(char op) {
  switch (op) {
    case '^':
    case '~':
      return 1;
    case 'i':
      return 3;
    default:
      return 2;
  }
}

std::optional<ExprError> apply_operator(char op, ValueStack& stack, std::size_t position) {
  const int arity = operator_arity(op);
  if (stack.size() < static_cast<std::size_t>(arity)) {
    return ExprError{std::string(kUnexpectedChar), position};
  }
  const std::size_t base = stack.size() - static_cast<std::size_t>(arity);
  if (arity == 2 && stack[base].is_number() && stack[base + 1].is_number()) {
    if (const auto r = plain_number_binary(op, stack[base].number(), stack[base + 1].number())) {
      stack[base] = ExprValue(*r);
      stack.pop_back();
      return std::nullopt;
    }
  }
  std::expected<ExprValue, ExprError> result;
  if (op == '^') {
    const ExprValue& a = stack[base];
    if (a.is_text()) return operator_error(kNonNumberErrorTemplate, position).error();
    result = ExprValue(-a.number());
  } else if (op == '~') {
    result = ExprValue(stack[base].is_true() ? 0.0 : 1.0);
  } else if (op == 'i') {
    const ExprValue& x = stack[base];
    const ExprValue& lo = stack[base + 1];
    const ExprValue& hi = stack[base + 2];
    if (x.is_text() || lo.is_text() || hi.is_text()) {
      return operator_error(kNonNumberErrorTemplate, position).error();
    }
    result = ExprValue(lo.number() <= x.number() && x.number() <= hi.number() ? 1.0 : 0.0);
  } else if (op == '+' && stack[base].is_text() && stack[base + 1].is_text()) {
    // A chain of joins grows the text it is making instead of copying it at every step.
    stack[base].append_text(stack[base + 1].text());
    stack.pop_back();
    return std::nullopt;
  } else {
    result = binary(op, stack[base], stack[base + 1], position);
  }
  if (!result) return std::move(result.error());
  stack.resize(base);
  stack.push_back(std::move(*result));
  return std::nullopt;
}

std::optional<ExprError> push_account(const AccountRef& ref, EvalHost& host, ValueStack& stack,
                                      std::size_t position) {
  std::string variable_query;
  if (ref.query_variable) {
    variable_query =
        value_as_key_text(host.get_variable(ref.query_variable->c1, ref.query_variable->c2));
  }
  const std::string_view query = ref.query_variable ? variable_query : ref.query;
  if (ref.check_exists && !host.account_exists(query)) {
    return ExprError{fmt::format(fmt::runtime(kMissingAccountTemplate), ref.display), position};
  }
  if (std::optional<ExprValue> name = host.account_name(query)) {
    stack.push_back(std::move(*name));
    return std::nullopt;
  }
  switch (ref.fallback) {
    case AccountRef::Fallback::kNumber:
      stack.emplace_back(ref.fallback_number);
      break;
    case AccountRef::Fallback::kVariable:
      stack.push_back(host.get_variable(ref.fallback_variable.c1, ref.fallback_variable.c2));
      break;
    case AccountRef::Fallback::kZero:
      stack.emplace_back(0.0);
      break;
  }
  return std::nullopt;
}

std::optional<ExprError> push_call(const FunctionCall& call, EvalHost& host, ValueStack& stack,
                                   std::size_t position) {
  if (stack.size() < call.arg_count) return ExprError{std::string(kUnexpectedChar), position};
  const std::size_t base = stack.size() - call.arg_count;
  CallResult result =
      host.call_function(call, std::span<const ExprValue>(stack.data() + base, call.arg_count));
  if (!result) return ExprError{std::move(result.error()), position};
  stack.resize(base);
  stack.push_back(std::move(*result));
  return std::nullopt;
}

}  // namespace

std::expected<ExprValue, ExprError> eval_compiled(const CompiledExpr& expr, EvalHost& host) {
  if (expr.tag == CompiledExpr::Tag::kConstant) return expr.constant;
  StackLease lease;
  ValueStack& stack = lease.stack();
  for (const ExprItem& item : expr.items) {
    std::optional<ExprError> failure;
    switch (item.kind()) {
      case ExprItemKind::kNumber:
        stack.emplace_back(std::get<double>(item.payload));
        break;
      case ExprItemKind::kText:
        stack.emplace_back(std::get<SharedText>(item.payload));
        break;
      case ExprItemKind::kVariable: {
        const auto& name = std::get<VariableName>(item.payload);
        stack.push_back(host.get_variable(name.c1, name.c2));
        break;
      }
      case ExprItemKind::kAccountRef:
        failure = push_account(std::get<AccountRef>(item.payload), host, stack, item.position);
        break;
      case ExprItemKind::kCall:
        failure = push_call(std::get<FunctionCall>(item.payload), host, stack, item.position);
        break;
      case ExprItemKind::kOperator:
        failure = apply_operator(std::get<OperatorItem>(item.payload).op, stack, item.position);
        break;
    }
    if (failure) return std::unexpected(std::move(*failure));
  }
  if (stack.empty()) return expr_error_new(std::string(kUnexpectedChar), 0);
  return std::move(stack.back());
}

ExprValue SimpleEvalHost::get_variable(char32_t c1, char32_t c2) { return var_get(table_, c1, c2); }

CallResult SimpleEvalHost::call_function(const FunctionCall& call,
                                         std::span<const ExprValue> args) {
  const std::string& name = call.upper_name;
  if (name == "WN" && (args.size() == 1 || args.size() == 2)) {
    if (args[0].is_text()) return std::unexpected(std::string(kNonNumberArgument));
    const std::string suffix = args.size() == 1 ? std::string() : value_as_key_text(args[1]);
    return ExprValue::of_text(number_in_words(args[0].number(), true) +
                              std::string(utf8_prefix(suffix, 10)));
  }
  if (name == "VER" && args.empty()) return ExprValue(4.4);
  if (name == "SQRT" && args.size() == 1) {
    if (args[0].is_text()) return std::unexpected(std::string(kNonNumberArgument));
    if (args[0].number() < 0.0) return std::unexpected(std::string(kNegativeRoot));
    return ExprValue(std::sqrt(args[0].number()));
  }
  if (name == "USER" && args.empty()) return ExprValue::of_text(user_);
  return std::unexpected(std::string(kUnexpectedChar));
}

std::optional<ExprValue> SimpleEvalHost::account_name(std::string_view) { return std::nullopt; }

bool SimpleEvalHost::account_exists(std::string_view) { return true; }

}  // namespace qor
