// The register code of an expression's postfix items. The items are walked with a stack of where
// each value would be (a slot, a cell, a constant) instead of the values themselves: a number or
// a text literal, or a variable, is read where the step that uses it runs, so that reading it
// costs no copy into a stack; every other item is a step whose result takes the slot of its stack
// place. A variable stays unread only while no step could change it before its use: the call of a
// label runs code of the program, so every variable below it is read into its slot first.
#include <algorithm>

#include "shared/lang/expr/builtin_row.hpp"
#include "shared/lang/expr/eval_expr.hpp"

namespace qor {
namespace {

using Operand = RegisterOperand;
using Step = RegisterStep;

class RegisterCompiler {
 public:
  RegisterCode take(const std::vector<ExprItem>& items) {
    for (std::uint32_t i = 0; i < items.size(); ++i) {
      if (!add(items[i], i)) break;
    }
    if (!places_.empty()) code_.result = places_.back();
    return std::move(code_);
  }

 private:
  static Operand slot(std::size_t at) {
    return Operand{Operand::Kind::kSlot, static_cast<std::uint16_t>(at), 0};
  }

  Operand constant(ExprValue value) {
    code_.constants.push_back(std::move(value));
    return Operand{Operand::Kind::kConstant, static_cast<std::uint16_t>(code_.constants.size() - 1),
                   0};
  }

  Operand cell(const VariableName& name) {
    code_.names.push_back(name);
    return Operand{Operand::Kind::kCell, variable_cell(name.c1, name.c2),
                   static_cast<std::uint16_t>(code_.names.size() - 1)};
  }

  void emit(Step step) {
    code_.slots = std::max<std::uint16_t>(code_.slots, static_cast<std::uint16_t>(step.dst + 1));
    code_.steps.push_back(step);
  }

  // The value at stack place `at` into its own slot.
  void settle(std::size_t at) {
    if (places_[at] == slot(at)) return;
    Step move;
    move.code = Step::Code::kMove;
    move.dst = static_cast<std::uint16_t>(at);
    move.a = places_[at];
    emit(move);
    places_[at] = slot(at);
  }

  // A step needing more values than the stack holds fails where the stack would have.
  bool short_of(std::size_t needed, std::size_t position) {
    if (places_.size() >= needed) return false;
    Step fail;
    fail.code = Step::Code::kFail;
    fail.dst = static_cast<std::uint16_t>(places_.size());
    fail.position = position;
    emit(fail);
    return true;
  }

  // Replaces the top `count` places by the slot of the lowest, which the step writes.
  void result_of(Step step, std::size_t count) {
    const std::size_t base = places_.size() - count;
    step.dst = static_cast<std::uint16_t>(base);
    emit(step);
    places_.resize(base);
    places_.push_back(slot(base));
  }

  bool add(const ExprItem& item, std::uint32_t index) {
    switch (item.kind()) {
      case ExprItemKind::kNumber:
        places_.push_back(constant(ExprValue(*std::get_if<double>(&item.payload))));
        return true;
      case ExprItemKind::kText:
        places_.push_back(constant(ExprValue(*std::get_if<SharedText>(&item.payload))));
        return true;
      case ExprItemKind::kVariable:
        places_.push_back(cell(*std::get_if<VariableName>(&item.payload)));
        return true;
      case ExprItemKind::kAccountRef: {
        Step step;
        step.code = Step::Code::kAccount;
        step.item = index;
        step.position = item.position;
        places_.push_back(slot(places_.size()));
        result_of(step, 1);
        return true;
      }
      case ExprItemKind::kCall: {
        const FunctionCall& call = item.call();
        if (short_of(call.arg_count, item.position)) return false;
        const std::size_t base = places_.size() - call.arg_count;
        // A label's code may set any variable: those still unread are read before it runs.
        if (call.route != CallRoute::kBuiltin && call.route != CallRoute::kArray) {
          for (std::size_t at = 0; at < base; ++at) {
            if (places_[at].kind == Operand::Kind::kCell) settle(at);
          }
        }
        for (std::size_t at = base; at < places_.size(); ++at) settle(at);
        Step step;
        step.code = Step::Code::kCall;
        step.item = index;
        step.position = item.position;
        step.call = &call;
        if (call.route == CallRoute::kBuiltin && call.counts_fit && call.row != nullptr &&
            call.row->rights == RightsCheck::kFree && call.row->body != nullptr) {
          step.direct = call.row->direct;
        }
        if (call.arg_count == 0) places_.push_back(slot(base));
        result_of(step, std::max<std::size_t>(call.arg_count, 1));
        return true;
      }
      case ExprItemKind::kOperator: {
        const char op = std::get_if<OperatorItem>(&item.payload)->op;
        const int arity = operator_arity(op);
        if (short_of(static_cast<std::size_t>(arity), item.position)) return false;
        const std::size_t base = places_.size() - static_cast<std::size_t>(arity);
        Step step;
        step.op = op;
        step.position = item.position;
        step.a = places_[base];
        if (arity > 1) step.b = places_[base + 1];
        if (arity > 2) step.c = places_[base + 2];
        step.code = op == '^'   ? Step::Code::kNegate
                    : op == '~' ? Step::Code::kNot
                    : op == 'i' ? Step::Code::kIn
                                : Step::Code::kBinary;
        result_of(step, static_cast<std::size_t>(arity));
        return true;
      }
    }
    return true;
  }

  RegisterCode code_;
  std::vector<Operand> places_;
};

}  // namespace

RegisterCode register_code_of(const std::vector<ExprItem>& items) {
  return RegisterCompiler().take(items);
}

}  // namespace qor
