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
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

using namespace expr;
using namespace chars;

using Operand = RegisterOperand;
using Step = RegisterStep;

// The slots of one evaluation. Most expressions need a few, kept in the frame; a deeper one moves
// them to the heap. Every evaluation has slots of its own, so the arguments handed to a call stay
// where they are while the call evaluates expressions of its own. The code writes a slot before
// it reads it, so a slot is made only when it is first written; a slot that may hold a text is
// marked, and only the marked ones are let go (a number needs no letting go).
class Slots {
 public:
  explicit Slots(std::size_t count) : count_(count) {
    if (count_ > kInline) data_ = std::allocator<ExprValue>().allocate(count_);
    for (std::size_t i = kMarked; i < count_; ++i) std::construct_at(data_ + i);
  }
  Slots(const Slots&) = delete;
  Slots& operator=(const Slots&) = delete;
  ~Slots() {
    for (std::uint64_t m = marked_; m != 0; m &= m - 1) {
      std::destroy_at(data_ + std::countr_zero(m));
    }
    for (std::size_t i = kMarked; i < count_; ++i) std::destroy_at(data_ + i);
    if (data_ != inline_values()) std::allocator<ExprValue>().deallocate(data_, count_);
  }

  // A slot written before.
  ExprValue& operator[](std::size_t i) { return data_[i]; }
  ExprValue* data() { return data_; }

  [[gnu::always_inline]] void put_number(std::size_t i, double number) {
    if (i >= kMarked) [[unlikely]] {
      data_[i] = ExprValue(number);
      return;
    }
    if ((marked_ & bit(i)) != 0) unmark(i);
    std::construct_at(data_ + i, number);
  }
  template <class Value>
  [[gnu::always_inline]] void put(std::size_t i, Value&& value) {
    if (i >= kMarked) [[unlikely]] {
      data_[i] = std::forward<Value>(value);
      return;
    }
    if ((marked_ & bit(i)) != 0) unmark(i);
    const bool text = value.is_text();
    std::construct_at(data_ + i, std::forward<Value>(value));
    if (text) marked_ |= bit(i);
  }
  // A slot the stack would have dropped: a text it holds is let go, and it is written again before
  // it is read.
  [[gnu::always_inline]] void release(std::size_t i) {
    if (i >= kMarked) [[unlikely]] {
      if (data_[i].is_text()) data_[i] = ExprValue();
      return;
    }
    if ((marked_ & bit(i)) != 0) unmark(i);
  }

 private:
  static constexpr std::size_t kInline = 16;
  // The slots of the first places are made when first written, and only those that took a text
  // are let go; deeper ones (a code of more places) are made at once and let go one by one.
  static constexpr std::size_t kMarked = 64;

  static std::uint64_t bit(std::size_t i) { return std::uint64_t{1} << i; }
  void unmark(std::size_t i) {
    std::destroy_at(data_ + i);
    marked_ &= ~bit(i);
  }

  ExprValue* inline_values() { return std::launder(reinterpret_cast<ExprValue*>(storage_)); }

  alignas(ExprValue) unsigned char storage_[kInline * sizeof(ExprValue)];
  ExprValue* data_ = inline_values();
  std::size_t count_ = 0;
  std::uint64_t marked_ = 0;  // the slots that hold a text
};

std::unexpected<ExprError> expr_error_new(std::string message, std::size_t position) {
  return std::unexpected(ExprError{std::move(message), position});
}

std::unexpected<ExprError> operator_error(std::string_view templ, std::size_t position) {
  return expr_error_new(fmt::format(fmt::runtime(templ), position), position);
}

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
    default:
      return order <= 0;
  }
}

// Charges the comparison of two texts of which one is long by the bytes it may read; false when
// the run has ended.
bool charge_comparison(std::string_view a, std::string_view b, EvalHost& host) {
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
      if (y == 0.0) return operator_error(kDivisionErrorTemplate, position);
      return ExprValue(op == '/' ? x / y : number_remainder(x, y));
    }
    default:
      return compare_texts(a, b, op, position, host);
  }
}

// What the steps of one run of a register code read: the code, its host, its slots; and the error
// of the step that failed.
struct RegisterRun {
  const RegisterCode& code;
  const std::vector<ExprItem>& items;
  EvalHost& host;
  const VariableTable* plain;
  Slots& slots;
  std::optional<ExprError>& error;

  bool fail(ExprError e) {
    error = std::move(e);
    return false;
  }
  bool fail(std::string_view templ, std::size_t position) {
    return fail(ExprError{fmt::format(fmt::runtime(templ), position), position});
  }

  // The value of an operand, as the stack would have held it.
  ExprValue fetch(const Operand& o) const {
    switch (o.kind) {
      case Operand::Kind::kSlot:
        return slots[o.index];
      case Operand::Kind::kCell:
        if (plain != nullptr) return var_get_cell(*plain, o.index);
        return host.get_variable(code.names[o.name].c1, code.names[o.name].c2);
      case Operand::Kind::kConstant:
        break;
    }
    return code.constants[o.index];
  }
  // A value the step reads where it lies: a slot or a constant in place, a cell as a copy.
  const ExprValue& read(const Operand& o, ExprValue& copy) const {
    if (o.kind == Operand::Kind::kSlot) return slots[o.index];
    if (o.kind == Operand::Kind::kConstant) return code.constants[o.index];
    copy = fetch(o);
    return copy;
  }
  // What a step has taken off the stack is gone: a text its slot still held is let go, as the
  // stack would have dropped it.
  void drop(const Operand& o) {
    if (o.kind == Operand::Kind::kSlot) slots.release(o.index);
  }
  bool number_of(const Operand& o, double& number) const {
    const ExprValue v = fetch(o);
    number = v.number();
    return v.is_number();
  }

  // A binary operator where an operand is a text, or a division by 0.
  [[gnu::noinline]] bool general_binary(const Step& step) {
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
        ExprValue joined = a;
        joined.append_text(b.text());
        slots.put(step.dst, std::move(joined));
      }
      drop(step.b);
      return true;
    }
    if ((op == '<' || op == '>' || op == 'g' || op == 'l') && a.is_text() && b.is_text()) {
      // An ordering of two texts fails only with the run: its truth replaces them where they lie.
      if (!charge_comparison(a.text(), b.text(), host)) return fail(ExprError{"", step.position});
      const bool truth = order_holds(op, cp866_order(a.text(), b.text()));
      drop(step.b);
      slots.put_number(step.dst, truth ? 1.0 : 0.0);
      return true;
    }
    std::expected<ExprValue, ExprError> result = binary(op, a, b, step.position, host);
    if (!result) return fail(std::move(result.error()));
    drop(step.b);
    slots.put(step.dst, std::move(*result));
    return true;
  }

  // A call's error text becomes the evaluation's; a long one first takes the room of an answer.
  [[gnu::noinline]] void call_failed(const Step& step, std::string message) {
    if (message.size() > kLongTextBytes && !host.may_answer_error(message.size())) {
      fail(ExprError{"", step.position});
      return;
    }
    fail(ExprError{std::move(message), step.position});
  }

  [[gnu::noinline]] bool account(const Step& step) {
    const AccountRef& ref = items[step.item].account_ref();
    std::string variable_query;
    if (ref.query_variable) {
      variable_query =
          value_as_key_text(host.get_variable(ref.query_variable->c1, ref.query_variable->c2));
    }
    const std::string_view query = ref.query_variable ? variable_query : ref.query;
    if (ref.check_exists && !host.account_exists(query)) {
      return fail(ExprError{fmt::format(fmt::runtime(kMissingAccountTemplate), ref.display),
                            step.position});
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

  [[gnu::noinline]] bool other(const Step& step) {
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
        slots.put_number(step.dst, lo <= x && x <= hi ? 1.0 : 0.0);
        return true;
      }
      case Step::Code::kAccount:
        return account(step);
      case Step::Code::kFail:
        return fail(ExprError{std::string(kUnexpectedChar), step.position});
      default:
        return true;
    }
  }
};

// The run of a register code. The number steps, most steps of most expressions, read their
// operands where they lie (a cell of the host's table, a constant, a slot) without a value made.
bool run_register_code(const CompiledExpr& expr, EvalHost& host, ExprValue& value,
                       std::optional<ExprError>& failure) {
  const RegisterCode& code = expr.code;
  Slots slots(code.slots);
  const ExprValue* const constants = code.constants.data();
  const VariableTable* const plain = host.plain_variables();
  // What the steps off the hot path read, made only when one of them runs.
  const auto run = [&] { return RegisterRun{code, expr.items, host, plain, slots, failure}; };
  // A label's call may make the table's columns anew: they are read again after every call.
  const double* numbers = nullptr;
  const std::uint8_t* flags = nullptr;
  const auto columns = [&] {
    if (plain != nullptr) {
      numbers = plain->numbers.cells();
      flags = plain->flags.cells();
    }
  };
  columns();
  const auto number_of = [&](const Operand& o, double& x) -> bool {
    switch (o.kind) {
      case Operand::Kind::kSlot: {
        const ExprValue& v = slots[o.index];
        x = v.number();
        return v.is_number();
      }
      case Operand::Kind::kConstant: {
        const ExprValue& v = constants[o.index];
        x = v.number();
        return v.is_number();
      }
      case Operand::Kind::kCell:
        if (flags != nullptr) {
          x = numbers[o.index];
          return flags[o.index] == 0;
        }
        return run().number_of(o, x);
    }
    return false;
  };
  for (const Step& step : code.steps) {
    bool done;
    if (step.code == Step::Code::kBinary) {
      double x;
      double y;
      std::optional<double> r;
      if (number_of(step.a, x) && number_of(step.b, y) &&
          (r = number_binary(step.op, x, y)).has_value()) {
        slots.put_number(step.dst, *r);
        continue;
      }
      // A join onto the text the code is making, of a short text read where it lies.
      if (step.op == '+' && step.a.kind == Operand::Kind::kSlot && step.a.index == step.dst &&
          slots[step.dst].is_text()) {
        std::string_view tail;
        bool text = false;
        if (step.b.kind == Operand::Kind::kConstant) {
          text = constants[step.b.index].is_text();
          tail = constants[step.b.index].text();
        } else if (step.b.kind == Operand::Kind::kCell && flags != nullptr) {
          text = flags[step.b.index] != 0;
          if (text) tail = plain->texts[step.b.index].view();
        }
        if (text && slots[step.dst].text().size() + tail.size() <= kLongTextBytes) {
          slots[step.dst].append_text(tail);
          continue;
        }
      }
      done = run().general_binary(step);
    } else if (step.code == Step::Code::kCall) {
      const FunctionCall& call = *step.call;
      CallResult result = host.call_function(
          call, std::span<const ExprValue>(slots.data() + step.dst, call.arg_count));
      if (!result) [[unlikely]] {
        run().call_failed(step, std::move(result.error()));
        return false;
      }
      slots.put(step.dst, std::move(*result));
      for (std::uint32_t k = 1; k < call.arg_count; ++k) slots.release(step.dst + k);
      if (call.route != CallRoute::kBuiltin && call.route != CallRoute::kArray) columns();
      continue;
    } else if (step.code == Step::Code::kMove) {
      // An argument put in its place: a constant, or a variable read from the table.
      if (step.a.kind == Operand::Kind::kConstant) {
        slots.put(step.dst, constants[step.a.index]);
      } else if (plain != nullptr) {
        slots.put(step.dst, var_get_cell(*plain, step.a.index));
      } else {
        slots.put(step.dst, run().fetch(step.a));
      }
      continue;
    } else {
      done = run().other(step);
    }
    if (!done) [[unlikely]]
      return false;
  }
  if (!code.result) {
    failure = ExprError{std::string(kUnexpectedChar), 0};
    return false;
  }
  const Operand& result = *code.result;
  if (result.kind == Operand::Kind::kSlot) {
    value = std::move(slots[result.index]);
  } else {
    value = run().fetch(result);
  }
  return true;
}

bool is_plain_operand(const ExprItem& item) {
  return item.kind() == ExprItemKind::kNumber || item.kind() == ExprItemKind::kVariable;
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
  const VariableName& name = *std::get_if<VariableName>(&expr.items[0].payload);
  return variable_cell(name.c1, name.c2);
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
  std::optional<ExprError> failure;
  (void)run_register_code(expr, host, value, failure);
  return failure;
}

bool eval_compiled_to(const CompiledExpr& expr, EvalHost& host, ExprValue& value,
                      std::optional<ExprError>& error) {
  if (expr.tag == CompiledExpr::Tag::kConstant) {
    value = expr.constant;
    return true;
  }
  return run_register_code(expr, host, value, error);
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
