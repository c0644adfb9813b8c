/*
 * Picks the compact op of each instruction from its kind and the shape of its first compiled
 * operand, then works out which loops can be counted a whole pass at a time. compact_op_of looks
 * at one instruction alone, while compile_compact_code gives the whole program its ops and then
 * reads their runs_nothing flags and links to measure the loops. Operands must be compiled and
 * jump targets filled in beforehand, since both are read here. An instruction that fits no case
 * keeps the default op, kGeneral.
 */
#include "shared/lang/program/compact_code.hpp"

#include <optional>

#include "shared/lang/program/instructions.hpp"

namespace qor {
namespace {

// An expression of numbers as the compact code takes it: one operand, or two with an operator.
struct NumberShape {
  CompactOperand a;
  CompactOperand b;
  char op = 0;
};

std::optional<CompactOperand> operand_of(const ExprItem& item) {
  if (const double* number = std::get_if<double>(&item.payload)) {
    return CompactOperand{*number, 0, false};
  }
  if (const VariableName* name = std::get_if<VariableName>(&item.payload)) {
    return CompactOperand{0.0, variable_cell(name->c1, name->c2), true};
  }
  return std::nullopt;
}

// Gives none for an absent expression, a text constant or a longer expression; the caller then has
// to choose another op.
std::optional<NumberShape> number_shape(const CompiledExpr* expr) {
  if (expr == nullptr) return std::nullopt;
  if (expr->tag == CompiledExpr::Tag::kConstant) {
    if (!expr->constant.is_number()) return std::nullopt;
    return NumberShape{CompactOperand{expr->constant.number(), 0, false}, {}, 0};
  }
  if (expr->tag != CompiledExpr::Tag::kCode) return std::nullopt;
  if (expr->shape == CompiledExpr::Shape::kVariable) {
    // The dereference relies on the shape: kVariable must mean that item 0 is a name or a number,
    // as operand_of gives none for other items.
    return NumberShape{*operand_of(expr->items[0]), {}, 0};
  }
  if (expr->shape == CompiledExpr::Shape::kBinary) {
    // The items stand in postfix order, both operands before their operator, so the operator is
    // item 2.
    return NumberShape{*operand_of(expr->items[0]), *operand_of(expr->items[1]),
                       std::get_if<OperatorItem>(&expr->items[2].payload)->op};
  }
  return std::nullopt;
}

// A compiled expression runs no instruction: it calls no label (only a label's call runs code of
// the program; a built-in or an array never does).
bool runs_nothing(const CompiledExpr* expr) {
  // An absent or failed expression counts as one that may run something, which keeps its
  // instruction out of the counted passes.
  if (expr == nullptr || expr->tag == CompiledExpr::Tag::kError) return false;
  for (const ExprItem& item : expr->items) {
    if (item.kind() != ExprItemKind::kCall) continue;
    const CallRoute route = item.call().route;
    if (route != CallRoute::kBuiltin && route != CallRoute::kArray) return false;
  }
  return true;
}

void set_shape(CompactOp& op, const NumberShape& shape) {
  op.a = shape.a;
  op.b = shape.b;
  op.op = shape.op;
}

// An instruction that, unless it fails, goes on to the next and runs nothing of its own.
bool straight(const CoefficientInstruction& instruction) {
  // Jumps and loop ends are not straight, so a loop with an IF or another loop in its body gets no
  // pass length.
  const std::size_t kind = instruction.kind.index();
  return instruction.compact.runs_nothing &&
         (kind == kind_index<instr::Assign> || kind == kind_index<instr::FunctionStatement>);
}

// Tests first up to but not including last; an empty range passes, so a loop with an empty body
// can still be marked.
bool straight_between(const std::vector<CoefficientInstruction>& instructions, std::size_t first,
                      std::size_t last) {
  for (std::size_t i = first; i < last; ++i) {
    if (!straight(instructions[i])) return false;
  }
  return true;
}

}  // namespace

CompactOp compact_op_of(const CoefficientInstruction& instruction) {
  CompactOp op;
  const CompiledExpr* first =
      instruction.compiled_operands.empty() ? nullptr : instruction.compiled_operands[0].get();
  switch (instruction.kind.index()) {
    case kind_index<instr::Assign>: {
      const auto& s = std::get<instr::Assign>(instruction.kind);
      // Set before the "$" test below, so that an assignment to "$" still counts as straight in a
      // loop although its op stays kGeneral.
      op.runs_nothing = runs_nothing(first);
      // "$" is the run's value as well: the general way keeps both.
      if (s.var.first == kResultVariableCode) break;
      if (const std::optional<NumberShape> shape = number_shape(first)) {
        op.code = shape->op != 0 ? CompactCode::kSetBinary : CompactCode::kSetNumber;
        op.dst = s.var.cell;
        set_shape(op, *shape);
      } else if (op.runs_nothing) {
        op.code = CompactCode::kSetValue;
        op.dst = s.var.cell;
      }
      break;
    }
    case kind_index<instr::FunctionStatement>:
      op.runs_nothing = runs_nothing(first);
      if (op.runs_nothing) op.code = CompactCode::kFunctionValue;
      break;
    case kind_index<instr::JumpUnless>: {
      const auto& s = std::get<instr::JumpUnless>(instruction.kind);
      // Kept even when no kTest op is made, because the pass length of a WHILE depends on this
      // flag of its condition.
      op.runs_nothing = runs_nothing(first);
      if (!s.target) break;
      if (const std::optional<NumberShape> shape = number_shape(first)) {
        op.code = CompactCode::kTest;
        op.link = static_cast<std::uint32_t>(*s.target);
        set_shape(op, *shape);
      }
      break;
    }
    case kind_index<instr::Jump>: {
      const auto& s = std::get<instr::Jump>(instruction.kind);
      if (!s.target) break;
      op.code = CompactCode::kJump;
      op.link = static_cast<std::uint32_t>(*s.target);
      break;
    }
    case kind_index<instr::ForEnd>: {
      const auto& s = std::get<instr::ForEnd>(instruction.kind);
      op.code = CompactCode::kForEnd;
      op.dst = s.var.cell;
      op.link = static_cast<std::uint32_t>(s.head);
      break;
    }
    case kind_index<instr::WhileEnd>:
      op.code = CompactCode::kWhileEnd;
      op.link = static_cast<std::uint32_t>(std::get<instr::WhileEnd>(instruction.kind).head);
      break;
    default:
      break;
  }
  return op;
}

void compile_compact_code(std::vector<CoefficientInstruction>& instructions) {
  for (CoefficientInstruction& instruction : instructions) {
    instruction.compact = compact_op_of(instruction);
  }
  for (std::size_t end = 0; end < instructions.size(); ++end) {
    CompactOp& op = instructions[end].compact;
    // For other ops this may be just the default 0; it is used only once the code is known to be a
    // loop end.
    const std::size_t head = op.link;
    if (op.code == CompactCode::kForEnd && head < end &&
        straight_between(instructions, head + 1, end)) {
      // With the FOR at 2 and its end at 5, one pass is 5 - 2 = 3: the body at 3 and 4 and the end
      // itself.
      op.pass = static_cast<std::uint32_t>(end - head);
    } else if (op.code == CompactCode::kWhileEnd && head < end &&
               instructions[head].compact.runs_nothing &&
               straight_between(instructions, head + 1, end)) {
      // The condition at the head runs again in each pass, hence one more: head 2 and end 5 give
      // 4.
      op.pass = static_cast<std::uint32_t>(end - head + 1);
    }
  }
}

// Only ops that use their link are moved, so the unused 0 of the others stays as it is. The pass
// is a length and not a position, so it needs no shift.
void shift_compact_link(CompactOp& op, std::size_t base) {
  switch (op.code) {
    case CompactCode::kTest:
    case CompactCode::kJump:
    case CompactCode::kForEnd:
    case CompactCode::kWhileEnd:
      op.link += static_cast<std::uint32_t>(base);
      break;
    default:
      break;
  }
}

}  // namespace qor
