// The loop that runs a program's instructions. An instruction whose compact code
// (shared/lang/program/compact_code.hpp) is one of the number steps runs here, in the loop itself:
// its operands are read from the variable columns, its result written there through the run's own
// columns, with no value made and no evaluator called. Anything else, and a number step whose
// operands turn out to hold a text, takes the general way (run_instruction), which gives the same
// value and every error with its text, line and column.
//
// The count of instructions is the one the language defines: the loop looks up from its work
// (the bounds, and the cancel check at every 100000th instruction) before the instruction whose
// count is a look-up's. A loop whose pass runs nothing of its own (compact_code's `pass`) charges
// a whole pass at once when it jumps back, as long as the pass ends before the next look-up, and
// runs its instructions without counting each; a pass that would reach the look-up runs one
// instruction at a time up to it. So the cancel check comes at exactly the instruction it came at
// before, and a stopped run has run exactly as many instructions.
//
// A run with a profile record that is enabled counts and registers every instruction before it
// runs, one at a time, as the profiler reports them.
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "shared/lang/expr/number_ops.hpp"
#include "shared/lang/expr/register_run.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/lang/run/run_internal.hpp"
#include "shared/profiler/profile_data.hpp"

namespace qor {
namespace {

constexpr std::size_t kNoPlace = SIZE_MAX;

// The variable columns as the loop reads and writes them: read where they are; written through
// the run's own columns, which the first store makes the run's (a run that stores nothing copies
// nothing), and which nothing shares again while the run runs. A store notes its cell in the
// written-cells log when the table keeps one.
//
// A value of pointers, which a loop of whole passes copies into its own variables: a flag written
// is a byte, which may alias anything the compiler cannot see is the loop's own, so that columns
// kept in the loop's object would be read again from memory after every store.
class Columns {
 public:
  explicit Columns(VariableTable& table) : table_(&table) { refresh(); }

  // After the general way, which stores through the table itself.
  void refresh() {
    numbers_ = table_->numbers.cells();
    flags_ = table_->flags.cells();
    written_ = table_->written ? &*table_->written : nullptr;
  }

  // The number an operand stands for; false when its cell holds a text.
  [[gnu::always_inline]] bool number(const CompactOperand& o, double& x) const {
    if (!o.is_cell) {
      x = o.number;
      return true;
    }
    if (flags_[o.cell] != 0) return false;
    x = numbers_[o.cell];
    return true;
  }
  bool holds_text(std::uint16_t cell) const { return flags_[cell] != 0; }
  double number_at(std::uint16_t cell) const { return numbers_[cell]; }

  [[gnu::always_inline]] void store(std::uint16_t cell, double x) {
    if (own_numbers_ == nullptr) [[unlikely]]
      own(own_columns(*table_));
    if (written_ != nullptr) [[unlikely]]
      written_->note(cell);
    own_numbers_[cell] = x;
    own_flags_[cell] = 0;
  }
  // A value as store_cell stores it: a text cut to 255 characters.
  [[gnu::always_inline]] void store(std::uint16_t cell, ExprValue&& value) {
    if (value.is_number()) {
      store(cell, value.number());
      return;
    }
    if (own_texts_ == nullptr) [[unlikely]] {
      if (own_numbers_ == nullptr) own(own_columns(*table_));
      own_texts_ = own_texts_of(*table_);
    }
    if (written_ != nullptr) [[unlikely]]
      written_->note(cell);
    TextHandle text = std::move(value).take_text();
    if (text.size() > kMaxVariableText) variable_text_cut(text);
    own_texts_[cell] = std::move(text);
    own_flags_[cell] = 1;
  }

 private:
  struct Owned {
    double* numbers;
    std::uint8_t* flags;
  };
  // Out of line, and without this object's address, which would escape with it.
  [[gnu::noinline, gnu::cold]] static Owned own_columns(VariableTable& table) {
    return {table.numbers.own(), table.flags.own()};
  }
  void own(Owned owned) {
    own_numbers_ = owned.numbers;
    own_flags_ = owned.flags;
    numbers_ = own_numbers_;
    flags_ = own_flags_;
  }
  [[gnu::noinline, gnu::cold]] static TextHandle* own_texts_of(VariableTable& table) {
    return table.texts.own();
  }

  VariableTable* table_;
  const double* numbers_ = nullptr;
  const std::uint8_t* flags_ = nullptr;
  double* own_numbers_ = nullptr;
  std::uint8_t* own_flags_ = nullptr;
  TextHandle* own_texts_ = nullptr;
  WrittenCells* written_ = nullptr;
};

// A number condition: one operand, or two with an operator; false when an operand holds a text.
[[gnu::always_inline]] inline bool test_value(const Columns& columns, const CompactOp& op,
                                              double& value) {
  double x;
  if (!columns.number(op.a, x)) return false;
  if (op.op == 0) {
    value = x;
    return true;
  }
  double y;
  if (!columns.number(op.b, y)) return false;
  return number_binary_into(op.op, x, y, value);
}

// An assignment's number step: false, with nothing stored, when it must take the general way.
[[gnu::always_inline]] inline bool number_step(Columns& columns, const CompactOp& op) {
  double x;
  if (op.code == CompactCode::kSetNumber) {
    if (!columns.number(op.a, x)) return false;
    columns.store(op.dst, x);
    return true;
  }
  double y;
  double r;
  if (op.code != CompactCode::kSetBinary || !columns.number(op.a, x) || !columns.number(op.b, y) ||
      !number_binary_into(op.op, x, y, r)) {
    return false;
  }
  columns.store(op.dst, r);
  return true;
}

// A number is true when it is not within a millionth of zero.
inline bool number_is_true(double x) { return std::fabs(x) > 1e-6; }

inline bool for_goes_on(const ForState& state, double value) {
  return (state.step >= 0 && value <= state.end) || (state.step < 0 && value >= state.end);
}

// The run of one loop: from a start to its end, at the top level or inside a CALL.
template <bool kProfiled>
class Loop {
 public:
  Loop(CoefficientHost& host, bool inside_call)
      : host_(host),
        code_(host.program->instructions.data()),
        count_(host.program->instructions.size()),
        inside_call_(inside_call),
        columns_(host.variables),
        executed_(host.executed),
        next_check_(host.next_check) {
    if constexpr (kProfiled) profile_ = host.environment.policy.profile.get();
  }

  std::expected<RunEnd, RunError> run(std::size_t index) {
    if (host_.stopped) return stopped();
    while (true) {
      if (++executed_ == next_check_) [[unlikely]] {
        next_check_ = next_checkpoint(executed_);
        hand_over();
        if (!run_look_up(host_, executed_ % kCancelCheckEvery == 0)) return stopped();
      }
      if (index >= count_) {
        hand_over();
        return inside_call_ ? RunEnd::kReturned : RunEnd::kEnd;
      }
      const CoefficientInstruction& ins = code_[index];
      if constexpr (kProfiled) {
        if (ins.profile) profile_register_run(*profile_, ins.profile, host_.coefficient);
      }
      const CompactOp& op = ins.compact;
      switch (op.code) {
        case CompactCode::kSetNumber: {
          double x;
          if (!columns_.number(op.a, x)) break;
          columns_.store(op.dst, x);
          last_ = index++;
          continue;
        }
        case CompactCode::kSetBinary: {
          double x;
          double y;
          if (!columns_.number(op.a, x) || !columns_.number(op.b, y)) break;
          double r;
          if (!number_binary_into(op.op, x, y, r)) break;
          columns_.store(op.dst, r);
          last_ = index++;
          continue;
        }
        case CompactCode::kSetValue:
        case CompactCode::kFunctionValue:
          index = evaluate(index, ins, columns_);
          if (index == kRunDone) return end_;
          continue;
        case CompactCode::kTest: {
          double value;
          if (op.link > count_ || !test_value(columns_, op, value)) break;
          last_ = index;
          index = number_is_true(value) ? index + 1 : op.link;
          continue;
        }
        case CompactCode::kJump:
          if (op.link > count_) break;
          last_ = index;
          index = op.link;
          continue;
        case CompactCode::kForEnd: {
          const std::optional<std::size_t> next = for_end(index, op);
          if (!next) break;
          if (*next == kRunDone) return end_;
          index = *next;
          continue;
        }
        case CompactCode::kWhileEnd: {
          last_ = index;
          const std::size_t next = while_end(index, op);
          if (next == kRunDone) return end_;
          index = next;
          continue;
        }
        case CompactCode::kGeneral:
          break;
      }
      index = general(index);
      if (index == kRunDone) return end_;
    }
  }

 private:
  // The loop's count and place, for whatever reads them next.
  void hand_over() {
    host_.executed = executed_;
    host_.next_check = next_check_;
    if (last_ != kNoPlace) {
      host_.place(last_);
      last_ = kNoPlace;
    }
  }

  std::expected<RunEnd, RunError> stopped() {
    hand_over();
    if (host_.bound_error) return std::unexpected(*host_.bound_error);
    return RunEnd::kStopped;
  }

  // The general way of the instruction; kRunDone with end_ set when the run ends. It may run
  // instructions of its own (a CALL), so the count and the place are the host's afterwards.
  std::size_t general(std::size_t index) {
    hand_over();
    const std::size_t next = run_instruction(host_, index, inside_call_, end_);
    executed_ = host_.executed;
    next_check_ = host_.next_check;
    columns_.refresh();
    if (next == kRunDone) return kRunDone;
    if (host_.stopped) {
      end_ = stopped();
      return kRunDone;
    }
    return next;
  }

  // How a step that failed ends the run: with its error, or, when it gave up because the run
  // has to end, with the bound's error or as stopped.
  std::size_t failed(RunError error) {
    hand_over();
    if (!host_.stopped) {
      end_ = std::unexpected(std::move(error));
    } else if (host_.bound_error) {
      end_ = std::unexpected(*host_.bound_error);
    } else {
      end_ = RunEnd::kStopped;
    }
    return kRunDone;
  }

  // An assignment or a bracket statement whose expression runs no instruction of its own, by the
  // evaluator, as the general way has it; the instruction is the run's place while it runs (a
  // built-in's error, a bound passed inside it).
  [[gnu::always_inline]] std::size_t evaluate(std::size_t index, const CoefficientInstruction& ins,
                                              Columns& columns) {
    // It runs no instruction of its own, so the count is the loop's still; only the place is read.
    last_ = kNoPlace;
    host_.place(index, ins);
    const CompiledExpr& expr = *ins.compiled_operands[0];
    bool done;
    if (ins.compact.code == CompactCode::kSetValue) {
      ExprValue value;
      done = evaluate(expr, value);
      if (done) columns.store(ins.compact.dst, std::move(value));
    } else {
      done = evaluate(expr, host_.function_value);
    }
    if (!done) [[unlikely]]
      return failed(expression_run_error(host_, expr, *eval_error_));
    if (host_.stopped) {
      end_ = stopped();
      return kRunDone;
    }
    return index + 1;
  }

  // The expression's value; its register code run here, not through a call.
  [[gnu::always_inline]] bool evaluate(const CompiledExpr& expr, ExprValue& value) {
    if (expr.tag == CompiledExpr::Tag::kConstant) {
      value = expr.constant;
      return true;
    }
    return register_run::run_code(expr, host_, value, eval_error_);
  }

  // One instruction of a pass charged before: it runs nothing of its own and goes on to the next
  // unless the run ends (kRunDone).
  [[gnu::always_inline]] std::size_t straight(std::size_t index) {
    const CompactOp& op = code_[index].compact;
    if (number_step(columns_, op)) {
      last_ = index;
      return index + 1;
    }
    if (op.code == CompactCode::kSetValue || op.code == CompactCode::kFunctionValue) {
      return evaluate(index, code_[index], columns_);
    }
    return general(index);
  }

  // ENDFOR by itself: none when it must take the general way (its variable holds a text).
  std::optional<std::size_t> for_end(std::size_t index, const CompactOp& op) {
    std::vector<std::optional<ForState>>& states = host_.for_states;
    std::optional<ForState>* entry = op.link < states.size() ? &states[op.link] : nullptr;
    const ForState state = entry != nullptr && *entry ? **entry : ForState{0.0, 1.0};
    if (columns_.holds_text(op.dst)) return std::nullopt;
    const double value = columns_.number_at(op.dst) + state.step;
    columns_.store(op.dst, value);
    last_ = index;
    if (!for_goes_on(state, value)) {
      if (entry != nullptr) entry->reset();
      return index + 1;
    }
    const std::size_t body = op.link + 1;
    if constexpr (!kProfiled) {
      if (op.pass != 0) {
        // A body of number steps alone runs in a loop of its own, which keeps more of them in
        // registers than one that calls the evaluator too.
        for (std::size_t i = body; i < index; ++i) {
          const CompactCode step = code_[i].compact.code;
          if (step != CompactCode::kSetNumber && step != CompactCode::kSetBinary) {
            return passes<true>(index, op, state, entry);
          }
        }
        return passes<false>(index, op, state, entry);
      }
    }
    return body;
  }

  // Whole passes of a FOR while they end before the next look-up, the body's number steps and
  // evaluations (`kEvaluates`) on the loop's own copies of the columns and the count (handed back
  // to the loop for anything else); the body cannot reach the FOR's state, which stays where it
  // is. The next instruction.
  template <bool kEvaluates>
  std::size_t passes(std::size_t index, const CompactOp& op, const ForState state,
                     std::optional<ForState>* entry) {
    const CoefficientInstruction* const code = code_;
    const std::size_t body = op.link + 1;
    const std::uint64_t pass = op.pass;
    const std::uint16_t variable = op.dst;
    Columns columns = columns_;
    std::uint64_t executed = executed_;
    std::uint64_t check = next_check_;
    const auto hand_back = [&] {
      columns_ = columns;
      executed_ = executed;
    };
    while (executed + pass < check) {
      executed += pass;
      for (std::size_t i = body; i < index; ++i) {
        const CompactOp& step = code[i].compact;
        if (number_step(columns, step)) {
          last_ = i;
          continue;
        }
        if (kEvaluates &&
            (step.code == CompactCode::kSetValue || step.code == CompactCode::kFunctionValue)) {
          // The evaluator reads the table itself and counts nothing: only a run that ends there
          // reads the count.
          executed_ = executed;
          if (evaluate(i, code[i], columns) == kRunDone) {
            columns_ = columns;
            return kRunDone;
          }
          continue;
        }
        hand_back();
        if (straight(i) == kRunDone) return kRunDone;
        columns = columns_;
        executed = executed_;
        check = next_check_;
      }
      if (columns.holds_text(variable)) {
        // The body made the variable a text: ENDFOR, charged with the pass, fails its own way.
        hand_back();
        return general(index);
      }
      const double value = columns.number_at(variable) + state.step;
      columns.store(variable, value);
      last_ = index;
      if (!for_goes_on(state, value)) {
        hand_back();
        if (entry != nullptr) entry->reset();
        return index + 1;
      }
    }
    hand_back();
    return body;
  }

  // ENDWHILE: back to the condition, by whole passes while they end before the next look-up.
  std::size_t while_end(std::size_t index, const CompactOp& op) {
    const std::size_t head = op.link;
    if constexpr (!kProfiled) {
      while (op.pass != 0 && executed_ + op.pass < next_check_) {
        executed_ += op.pass;
        const std::size_t after_test = test(head);
        if (after_test == kRunDone) return kRunDone;
        if (after_test != head + 1) {
          // The condition left the loop: only it of the pass ran.
          executed_ -= op.pass - 1;
          return after_test;
        }
        for (std::size_t i = head + 1; i < index; ++i) {
          if (straight(i) == kRunDone) return kRunDone;
        }
        last_ = index;
      }
    }
    return head;
  }

  // The WHILE's condition within a pass charged before.
  std::size_t test(std::size_t index) {
    const CompactOp& op = code_[index].compact;
    double value;
    if (op.code == CompactCode::kTest && op.link <= count_ && test_value(columns_, op, value)) {
      last_ = index;
      return number_is_true(value) ? index + 1 : op.link;
    }
    return general(index);
  }

  CoefficientHost& host_;
  const CoefficientInstruction* const code_;
  const std::size_t count_;
  const bool inside_call_;
  ProfileData* profile_ = nullptr;
  Columns columns_;
  std::uint64_t executed_;
  std::uint64_t next_check_;
  std::size_t last_ = kNoPlace;  // the instruction this loop began last, while the host has not
  std::expected<RunEnd, RunError> end_ = RunEnd::kEnd;
  std::optional<ExprError> eval_error_;  // of the expression that failed, which ends the run
};

}  // namespace

std::expected<RunEnd, RunError> run_coefficient(CoefficientHost& host, std::size_t start,
                                                bool inside_call) {
  const ProfileData* profile = host.environment.policy.profile.get();
  if (profile != nullptr && profile->enabled) return Loop<true>(host, inside_call).run(start);
  return Loop<false>(host, inside_call).run(start);
}

}  // namespace qor
