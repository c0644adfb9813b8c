// The evaluator of compiled expressions, its value stack, and the host over a variable table.
#include "shared/lang/expr/eval_expr.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <new>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/expr/messages.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

using namespace expr;
using namespace chars;

// The values of one evaluation. Most expressions need a few places, kept in the frame; a deeper
// one moves them to the heap. Every evaluation has a stack of its own, so the arguments handed
// to a call stay where they are while the call evaluates expressions of its own.
class ValueStack {
 public:
  ValueStack() = default;
  ValueStack(const ValueStack&) = delete;
  ValueStack& operator=(const ValueStack&) = delete;
  ~ValueStack() {
    clear_from(0);
    if (data_ != inline_values()) std::allocator<ExprValue>().deallocate(data_, capacity_);
  }

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  ExprValue* data() { return data_; }
  ExprValue& operator[](std::size_t i) { return data_[i]; }
  ExprValue& back() { return data_[size_ - 1]; }

  template <class... Args>
  void emplace_back(Args&&... args) {
    if (size_ == capacity_) grow();
    std::construct_at(data_ + size_, std::forward<Args>(args)...);
    ++size_;
  }
  void push_back(ExprValue&& value) { emplace_back(std::move(value)); }
  void pop_back() { std::destroy_at(data_ + --size_); }
  // Keeps the first `count` values.
  void resize_down(std::size_t count) { clear_from(count); }

 private:
  static constexpr std::size_t kInline = 16;

  ExprValue* inline_values() { return std::launder(reinterpret_cast<ExprValue*>(storage_)); }
  void clear_from(std::size_t count) {
    while (size_ > count) std::destroy_at(data_ + --size_);
  }
  void grow() {
    const std::size_t capacity = capacity_ * 2;
    ExprValue* moved = std::allocator<ExprValue>().allocate(capacity);
    for (std::size_t i = 0; i < size_; ++i) {
      std::construct_at(moved + i, std::move(data_[i]));
      std::destroy_at(data_ + i);
    }
    if (data_ != inline_values()) std::allocator<ExprValue>().deallocate(data_, capacity_);
    data_ = moved;
    capacity_ = capacity;
  }

  alignas(ExprValue) unsigned char storage_[kInline * sizeof(ExprValue)];
  ExprValue* data_ = inline_values();
  std::size_t size_ = 0;
  std::size_t capacity_ = kInline;
};

std::unexpected<ExprError> expr_error_new(std::string message, std::size_t position) {
  return std::unexpected(ExprError{std::move(message), position});
}

std::unexpected<ExprError> operator_error(std::string_view templ, std::size_t position) {
  return expr_error_new(fmt::format(fmt::runtime(templ), position), position);
}

bool texts_equal(const std::string& a, const std::string& b) {
  return a.empty() || b.empty() || rup_compare(a, b);
}

constexpr double kEqualityTolerance = 0.00001;

// A binary operator on two numbers, which cannot fail; none for division, whose zero divisor is
// an error. Inlined: it is most of the work of most operators.
[[gnu::always_inline]] inline std::optional<double> plain_number_binary(char op, double x,
                                                                        double y) {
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

// Whether an ordering "<" ">" "g" "l" holds for texts whose comparison gave `order`.
bool order_holds(char op, int order) {
  switch (op) {
    case '<':
      return order < 0;
    case '>':
      return order > 0;
    case 'g':
      return order >= 0;
    default:
      return order <= 0;
  }
}

// Charges the comparison of two texts of which one is long by the bytes it may read; false when
// the run has ended.
bool charge_comparison(const std::string& a, const std::string& b, EvalHost& host) {
  const std::size_t bytes = a.size() + b.size();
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
    return operator_error(kComparisonErrorTemplate, position);
  }
  if (op == 'n') result = !result;
  return ExprValue(result ? 1.0 : 0.0);
}

std::expected<ExprValue, ExprError> binary(char op, const ExprValue& a, const ExprValue& b,
                                           std::size_t position, EvalHost& host) {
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
      return compare_texts(a, b, op, position, host);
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

std::optional<ExprError> apply_operator(char op, ValueStack& stack, std::size_t position,
                                        EvalHost& host) {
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
    // Joins of joins double a text at every step: the copy of a long one is work, and its bytes
    // are counted where the text grows.
    const std::size_t bytes = stack[base].text().size() + stack[base + 1].text().size();
    if (bytes > kLongTextBytes && !host.charge_text_work(bytes)) return ExprError{"", position};
    // A chain of joins grows the text it is making instead of copying it at every step.
    stack[base].append_text(stack[base + 1].text());
    stack.pop_back();
    return std::nullopt;
  } else if ((op == '<' || op == '>' || op == 'g' || op == 'l') && stack[base].is_text() &&
             stack[base + 1].is_text()) {
    // An ordering of two texts fails only with the run: its truth replaces them where they lie.
    if (!charge_comparison(stack[base].text(), stack[base + 1].text(), host)) {
      return ExprError{"", position};
    }
    const bool truth = order_holds(op, cp866_order(stack[base].text(), stack[base + 1].text()));
    stack[base] = ExprValue(truth ? 1.0 : 0.0);
    stack.pop_back();
    return std::nullopt;
  } else {
    result = binary(op, stack[base], stack[base + 1], position, host);
  }
  if (!result) return std::move(result.error());
  stack.resize_down(base);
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
  if (!result) {
    if (result.error().size() > kLongTextBytes && !host.may_answer_error(result.error().size())) {
      return ExprError{"", position};
    }
    return ExprError{std::move(result.error()), position};
  }
  if (call.arg_count == 0) {
    stack.push_back(std::move(*result));
  } else {
    stack[base] = std::move(*result);
    stack.resize_down(base + 1);
  }
  return std::nullopt;
}

// The variable's value as get_variable gives it, read from the host's table when it has one.
void push_variable(const VariableName& name, EvalHost& host, const VariableTable* plain,
                   ValueStack& stack) {
  if (plain == nullptr) {
    stack.push_back(host.get_variable(name.c1, name.c2));
    return;
  }
  const std::uint16_t cell = variable_cell(name.c1, name.c2);
  if (plain->flags[cell]) {
    stack.emplace_back(plain->texts[cell]);
  } else {
    stack.emplace_back(plain->numbers[cell]);
  }
}

bool is_plain_operand(const ExprItem& item) {
  return item.kind() == ExprItemKind::kNumber || item.kind() == ExprItemKind::kVariable;
}

// The number an operand of a kBinary expression stands for; none for a text.
std::optional<double> operand_number(const ExprItem& item, const VariableTable& plain) {
  if (const double* number = std::get_if<double>(&item.payload)) return *number;
  const VariableName& name = *std::get_if<VariableName>(&item.payload);
  const std::uint16_t cell = variable_cell(name.c1, name.c2);
  if (plain.flags[cell]) return std::nullopt;
  return plain.numbers[cell];
}

// The cell of the one variable of a kVariable expression.
std::uint16_t single_variable_cell(const CompiledExpr& expr) {
  const VariableName& name = *std::get_if<VariableName>(&expr.items[0].payload);
  return variable_cell(name.c1, name.c2);
}

// The value of a shaped expression as the general way gives it; none when that way must go.
std::optional<ExprValue> eval_shaped(const CompiledExpr& expr, const VariableTable& plain) {
  if (expr.shape == CompiledExpr::Shape::kVariable) {
    return var_get_cell(plain, single_variable_cell(expr));
  }
  const std::optional<double> x = operand_number(expr.items[0], plain);
  if (!x) return std::nullopt;
  const std::optional<double> y = operand_number(expr.items[1], plain);
  if (!y) return std::nullopt;
  const std::optional<double> r =
      plain_number_binary(std::get_if<OperatorItem>(&expr.items[2].payload)->op, *x, *y);
  if (!r) return std::nullopt;
  return ExprValue(*r);
}

}  // namespace

CompiledExpr::Shape expression_shape(const std::vector<ExprItem>& items) {
  if (items.size() == 1 && items[0].kind() == ExprItemKind::kVariable) {
    return CompiledExpr::Shape::kVariable;
  }
  if (items.size() == 3 && is_plain_operand(items[0]) && is_plain_operand(items[1]) &&
      items[2].kind() == ExprItemKind::kOperator &&
      operator_arity(std::get_if<OperatorItem>(&items[2].payload)->op) == 2) {
    return CompiledExpr::Shape::kBinary;
  }
  return CompiledExpr::Shape::kGeneral;
}

std::optional<std::uint16_t> plain_variable_cell(const CompiledExpr& expr) {
  if (expr.tag != CompiledExpr::Tag::kCode || expr.shape != CompiledExpr::Shape::kVariable) {
    return std::nullopt;
  }
  return single_variable_cell(expr);
}

CallRoute call_route(const FunctionCall& call, std::size_t arg_count) {
  if (call.name.starts_with(':')) return CallRoute::kLabel;
  // A one-character name with arguments is an array; a character is at most four bytes.
  if (arg_count > 0 && !call.upper_name.empty() && call.upper_name.size() <= 4 &&
      utf8_length(call.upper_name) == 1) {
    return CallRoute::kArray;
  }
  return CallRoute::kBuiltin;
}

std::optional<ExprError> eval_compiled_into(const CompiledExpr& expr, EvalHost& host,
                                            ExprValue& value) {
  if (expr.tag == CompiledExpr::Tag::kConstant) {
    value = expr.constant;
    return std::nullopt;
  }
  const VariableTable* plain = host.plain_variables();
  if (expr.shape != CompiledExpr::Shape::kGeneral && plain != nullptr) {
    if (std::optional<ExprValue> shaped = eval_shaped(expr, *plain)) {
      value = std::move(*shaped);
      return std::nullopt;
    }
  }
  ValueStack stack;
  for (const ExprItem& item : expr.items) {
    switch (item.kind()) {
      case ExprItemKind::kNumber:
        stack.emplace_back(*std::get_if<double>(&item.payload));
        continue;
      case ExprItemKind::kText:
        stack.emplace_back(*std::get_if<SharedText>(&item.payload));
        continue;
      case ExprItemKind::kVariable:
        push_variable(*std::get_if<VariableName>(&item.payload), host, plain, stack);
        continue;
      case ExprItemKind::kAccountRef:
        if (auto failure = push_account(item.account_ref(), host, stack, item.position)) {
          return failure;
        }
        continue;
      case ExprItemKind::kCall:
        if (auto failure = push_call(item.call(), host, stack, item.position)) {
          return failure;
        }
        continue;
      case ExprItemKind::kOperator:
        if (auto failure = apply_operator(std::get_if<OperatorItem>(&item.payload)->op, stack,
                                          item.position, host)) {
          return failure;
        }
        continue;
    }
  }
  if (stack.empty()) return ExprError{std::string(kUnexpectedChar), 0};
  value = std::move(stack.back());
  return std::nullopt;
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

std::optional<ExprValue> TableEvalHost::account_name(std::string_view) { return std::nullopt; }

bool TableEvalHost::account_exists(std::string_view) { return true; }

}  // namespace qor
