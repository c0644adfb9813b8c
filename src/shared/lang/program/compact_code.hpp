// The compact code of an instruction: an opcode chosen when the program is compiled, with the
// cells and constants of its operands resolved, for the instructions the interpreter runs by
// itself, without the evaluator: an assignment of a number from numbers (a constant, a variable,
// or two such operands with a binary operator), a jump, a condition of that shape, the step of a
// FOR and the end of a WHILE. Every other instruction, and any of these whose operands turn out
// to hold a text when it runs (or whose divisor is 0), goes the general way, which gives the same
// value and every error with its text, line and column. An assignment or a bracket statement of
// any other expression that runs no instruction of its own is evaluated by the loop itself too,
// the value stored as the general way stores it. The op travels with its instruction through
// linking; its links are shifted with the instruction's own.
//
// A loop whose every instruction runs no instruction of its own (no CALL, no label called from an
// expression, no jump out of the body) is marked with the length of one pass, so that the
// interpreter may charge the instructions of a whole pass to the run's count at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qor {

struct CoefficientInstruction;

enum class CompactCode : std::uint8_t {
  kGeneral,        // the instruction's own case of the interpreter
  kSetNumber,      // dst = a
  kSetBinary,      // dst = a op b
  kSetValue,       // dst = the value of the first operand, by the evaluator (a text, a call)
  kFunctionValue,  // the function value = the first operand, by the evaluator
  kTest,           // JumpUnless: a (or a op b) false: go to link
  kJump,           // go to link (ELSE, ELSEIF)
  kForEnd,         // dst += the step of the FOR at link; back to link + 1 while it holds
  kWhileEnd,       // go to link, the WHILE's condition
};

// A number operand: a variable cell, or a constant.
struct CompactOperand {
  double number = 0.0;     // the constant
  std::uint16_t cell = 0;  // the cell, when `is_cell`
  bool is_cell = false;

  bool operator==(const CompactOperand&) const = default;
};

struct CompactOp {
  CompactCode code = CompactCode::kGeneral;
  char op = 0;                // the binary operator of kSetBinary and kTest; 0 for one operand
  bool runs_nothing = false;  // the instruction runs no instruction of its own
  std::uint16_t dst = 0;      // the cell written
  CompactOperand a;
  CompactOperand b;
  std::uint32_t link = 0;
  // kForEnd, kWhileEnd: the instructions of one pass (the WHILE's condition included) when every
  // one of them runs nothing of its own and goes on to the next; 0 when they must be counted one
  // by one.
  std::uint32_t pass = 0;

  bool operator==(const CompactOp&) const = default;
};

// The op of a compiled instruction whose operands the compiler has resolved.
CompactOp compact_op_of(const CoefficientInstruction& instruction);
// Gives every instruction its op, and the loops their pass lengths.
void compile_compact_code(std::vector<CoefficientInstruction>& instructions);
// The op's link moved with its instruction to `base` further on.
void shift_compact_link(CompactOp& op, std::size_t base);

}  // namespace qor
