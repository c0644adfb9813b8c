// The run of the register code of an expression (eval_expr.hpp): the slots of one evaluation and
// the loop over its steps, inline, so that a caller that evaluates at every step of its own (the
// interpreter's loop of instructions) runs it without a call of its own; the steps off the hot
// path are out of line (eval_expr.cpp). For the evaluator and the interpreter only.
#pragma once

#include <fmt/format.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/expr_value.hpp"
#include "shared/lang/expr/eval_expr.hpp"
#include "shared/lang/expr/messages.hpp"
#include "shared/lang/expr/number_ops.hpp"
#include "shared/lang/expr/variable_table.hpp"

namespace qor::register_run {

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
  // A slot written before and then written again in place: marked by what it holds now.
  [[gnu::always_inline]] void rewritten(std::size_t i) {
    if (i >= kMarked) [[unlikely]]
      return;
    if (data_[i].is_text()) {
      marked_ |= bit(i);
    } else {
      marked_ &= ~bit(i);
    }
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

  // The steps off the hot path (eval_expr.cpp).
  // A binary operator where an operand is a text, or a division by 0.
  [[gnu::noinline]] bool general_binary(const Step& step);
  // A call's error text becomes the evaluation's; a long one first takes the room of an answer.
  [[gnu::noinline]] void call_failed(const Step& step, std::string message);
  [[gnu::noinline]] bool account(const Step& step);
  [[gnu::noinline]] bool other(const Step& step);
};

// Whether the host lets the built-ins with a direct body be called by it, not through its frame:
// a host of a known type that says so at the call (a run that no profile counts, which has not
// ended); never one known only as an EvalHost.
template <class Host>
[[gnu::always_inline]] inline bool calls_direct(const Host& host) {
  if constexpr (requires { host.builtins_direct(); }) {
    return host.builtins_direct();
  } else {
    return false;
  }
}

// The run of a register code. The number steps, most steps of most expressions, read their
// operands where they lie (a cell of the host's table, a constant, a slot) without a value made.
// A host of a known type is called without a virtual call.
template <class Host>
inline bool run_code(const CompiledExpr& expr, Host& host, ExprValue& value,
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
      double r;
      if (number_of(step.a, x) && number_of(step.b, y) && number_binary_into(step.op, x, y, r)) {
        slots.put_number(step.dst, r);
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
      // A body that reads the arguments alone writes its value over the first of them.
      if (step.direct != nullptr && call.arg_count != 0 && calls_direct(host)) {
        if (step.direct(std::span<const ExprValue>(slots.data() + step.dst, call.arg_count),
                        slots[step.dst])) {
          slots.rewritten(step.dst);
          for (std::uint32_t k = 1; k < call.arg_count; ++k) slots.release(step.dst + k);
          continue;
        }
      }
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
    failure = ExprError{std::string(expr::kUnexpectedChar), 0};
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

}  // namespace qor::register_run
