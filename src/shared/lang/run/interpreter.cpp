// The general way of an instruction of the form language: one switch over the instruction kinds.
// Control flow, variables, calls, questions and pragmas are executed here; output, file, facts and
// array statements are in their own modules (run_internal.hpp), and the loop that runs the
// instructions, with the compact code it runs by itself, in run_loop.cpp. Operands come compiled
// in the instruction or in the program, so a step never parses or looks a name up by hashing in
// the hot path.
#include <fmt/format.h>

#include <cmath>

#include "shared/base/trees/account_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/lang/run/run_internal.hpp"
#include "shared/profiler/profile_data.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {
namespace {

// The Russian words here contain the Latin letter p in place of the Cyrillic one, so a search
// typed wholly in Cyrillic does not find them. The leading blank is part of the text.
constexpr std::string_view kNotNumeric = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kLabelMissing = " Не найдена метка";
constexpr std::string_view kReturnOutside = "Уже или еще некуда возвpащаться по RETURN";
constexpr std::string_view kInputDisabled = "NULLCG: Standart Input is disabled";
// The work of evaluating the sort key of one child account: an expression of a line. What a label
// it calls runs is counted by the loop as usual.
constexpr std::uint64_t kLoopKeyWork = 8;

// A text is true when it holds at least one character, so "0" and " " are both true. A number is
// true when it is further than 1e-6 from zero: -1 is true, 0.0000005 is false, and so is NaN,
// since the comparison fails.
bool value_is_true(const ExprValue& v) {
  if (v.is_text()) return !v.text().empty();
  return std::fabs(v.number()) > 1e-6;
}

// Null both when the instruction has fewer compiled operands than k + 1 and when the entry itself
// is empty; callers hand the result on together with the operand's text.
const CompiledExpr* slot(const CoefficientInstruction& ins, std::size_t k) {
  return k < ins.compiled_operands.size() ? ins.compiled_operands[k].get() : nullptr;
}

// Keeps two failures apart: an error of the evaluation is passed on as it is, while an operand
// that evaluates to a text becomes kNotNumeric at the current place.
std::expected<double, RunError> eval_number(CoefficientHost& host,
                                            const CoefficientInstruction& ins, std::size_t k,
                                            std::string_view text) {
  auto v = eval_operand(host, slot(ins, k), text);
  if (!v) return std::unexpected(std::move(v.error()));
  if (!v->is_number()) return std::unexpected(positioned_error(host, kNotNumeric));
  return v->number();
}

// Columns count characters, not bytes: a Cyrillic letter takes two bytes in UTF-8 but one column.
std::uint64_t chars_of(std::string_view text) { return utf8_length(text); }

// The column just after the loop's account in the source line, at most the line's length.
RunError missing_loop_account(const CoefficientHost& host, std::string_view account) {
  // The host's column stands when there is no source line or the account is not found in it.
  std::uint64_t column = host.column;
  if (const auto source = host.current_source_line()) {
    const std::size_t at = source->find(account);
    if (!account.empty() && at != std::string_view::npos) {
      const std::uint64_t length = std::max<std::uint64_t>(chars_of(*source), 1);
      // With the account "51" at offset 4 of a ten-character ASCII line this gives 4 + 2 + 1 = 7;
      // were the line to end with the account, its length of 6 would cap the column at 6.
      column = std::min(chars_of(source->substr(0, at)) + chars_of(account) + 1, length);
    }
  }
  return RunError{place_message(host.line, column,
                                fmt::format("Отсутствует упомянутый в цикле счет {}", account)),
                  host.line, column};
}

// The column at the end of argument piece i + 1 of the label line's parameter list.
RunError label_too_few(const CoefficientHost& host, std::size_t i) {
  std::uint64_t column = host.column;
  if (const auto source = host.current_source_line()) {
    const std::size_t open = source->find('(');
    if (open != std::string_view::npos) {
      const std::size_t close = source->find(')', open + 1);
      // Without a closing parenthesis the list runs to the end of the line. The loop below then
      // reaches k == size, which is why it tests k == end before it reads the character at k.
      const std::size_t end = close == std::string_view::npos ? source->size() : close;
      std::size_t piece_start = open + 1;
      std::size_t pieces = 0;
      // For "L(A, B)" and i = 1, the comma at offset 3 ends piece 0 and the parenthesis at offset
      // 6 ends piece 1, so the column is the length of "L(A, B", 6. When the list has too few
      // pieces, the host's column stays.
      for (std::size_t k = open + 1; k <= end; ++k) {
        if (k == end || (*source)[k] == ',') {
          if (pieces == i) {
            std::size_t stop = k;
            // Trailing blanks do not count towards the piece; the bound piece_start keeps a wholly
            // blank piece from backing into the one before it.
            while (stop > piece_start &&
                   ((*source)[stop - 1] == ' ' || (*source)[stop - 1] == '\t')) {
              --stop;
            }
            column = chars_of(source->substr(0, stop));
            break;
          }
          ++pieces;
          piece_start = k + 1;
        }
      }
    }
  }
  return RunError{join_place(host.line, column, kTooFewArguments), host.line, column};
}

// An account written with a leading '*' is indirect: the next two characters name a variable whose
// value is the account's code. "*ab" reads the variable A, B and "*x" reads X, ?, the same '?'
// filler that print_value uses for a one-character name. Anything after the second character is
// ignored.
std::string loop_account_code(const CoefficientHost& host, const std::string& account) {
  if (!account.starts_with('*')) return account;
  std::size_t pos = 1;
  char32_t c[2] = {'?', '?'};
  for (char32_t& ch : c) {
    if (pos < account.size()) {
      ch = utf8_next(account, pos);
      // Only ASCII letters are raised to upper case; a Cyrillic letter has to match as written.
      if (ch >= 'a' && ch <= 'z') ch -= 'a' - 'A';
    }
  }
  return value_as_key_text(var_get(host.variables, c[0], c[1]));
}

// Pushes the children of the loop's account, sorted by the key when it has one; false when the
// account has no children. The keys of all children are made within this one instruction, so
// each is charged to the run's meter; the loop gives up when it ends.
std::expected<bool, RunError> enter_account_loop(CoefficientHost& host,
                                                 const instr::AccountLoop& loop) {
  const std::string code = loop_account_code(host, loop.account);
  const AccountTree* tree = host.environment.stores.account_tree;
  // A run without an account tree fails just like one whose tree lacks the account.
  const std::optional<std::size_t> index =
      tree != nullptr ? find_account(*tree, code) : std::nullopt;
  if (!index) return std::unexpected(missing_loop_account(host, loop.account));
  const std::vector<std::size_t>& children = tree->node(*index).children;
  // Nothing has been pushed yet, so the caller can jump past the loop without anything to pop.
  if (children.empty()) return false;
  // Pushed before the keys are made, so that each key is evaluated with its own child as the
  // current one of the innermost loop. Every early return below has to pop it again, or a later
  // loop end would step the wrong loop.
  host.account_loops.push_back(AccountLoopState{children, 0});
  if (!loop.sort_key) return true;
  std::vector<ExprValue> keys;
  keys.reserve(children.size());
  for (std::size_t k = 0; k < children.size(); ++k) {
    host.account_loops.back().cursor = k;
    // Charged before the key is evaluated, so a run out of budget does no further work. The empty
    // message is enough, because run_instruction puts the bound's error in its place when the run
    // was stopped by one.
    if (!host.meter.charge(kLoopKeyWork)) {
      host.account_loops.pop_back();
      return std::unexpected(positioned_error(host, ""));
    }
    auto key = eval_name_or_expression(host, *loop.sort_key);
    if (!key) {
      host.account_loops.pop_back();
      return std::unexpected(std::move(key.error()));
    }
    keys.push_back(std::move(*key));
  }
  // The unsorted state served the keys alone; the sorted one that replaces it starts with its
  // cursor at 0.
  host.account_loops.pop_back();
  auto order = index_sort(keys, host.meter);
  if (!order) return std::unexpected(positioned_error(host, order.error()));
  AccountLoopState sorted;
  sorted.children.reserve(children.size());
  // The sort returns 1-based positions: children {7, 9, 4} with the order {3, 1, 2} become {4, 7,
  // 9}.
  for (std::size_t p : *order) sorted.children.push_back(children[p - 1]);
  host.account_loops.push_back(std::move(sorted));
  return true;
}

// Takes the arguments from host.call_args and needs an open call frame once there is a parameter
// to bind. The old value goes to the frame before the cell is overwritten; in the other order the
// argument itself would be saved. Surplus arguments are ignored. When one is missing, the
// parameters before it are already bound.
StepResult bind_label(CoefficientHost& host, const instr::Label& label) {
  for (std::size_t i = 0; i < label.params.size(); ++i) {
    if (i >= host.call_args.size()) return std::unexpected(label_too_few(host, i));
    const std::uint16_t cell = label.params[i].cell;
    host.call_frames.back().push_back(
        SavedVariable{label.params[i], var_get_cell(host.variables, cell)});
    store_cell(host.variables, cell, host.call_args[i]);
  }
  return {};
}

// Answers come from the request's input lines in order, one for each question. When they run out,
// the run ends with an error that carries the prompt, and input.asked marks that a question is
// waiting. The output made so far is dropped in that case, and also when input is disabled.
StepResult ask_question(CoefficientHost& host, const instr::Question& q) {
  InputLines& input = host.environment.request.input_lines;
  if (!input.input_enabled) {
    clear_output(host);
    return std::unexpected(positioned_error(host, kInputDisabled));
  }
  if (input.read_position < input.lines.size()) {
    std::string answer = input.lines[input.read_position++];
    // An empty answer is replaced before parsing, so no empty text is stored; value_is_true would
    // take that for false.
    if (answer.empty()) answer = " ";
    const std::uint16_t cell = q.var.first == '$' ? kResultCell : q.var.cell;
    if (const std::optional<double> number = parse_number(answer)) {
      store_cell(host.variables, cell, ExprValue(*number));
    } else {
      store_cell(host.variables, cell, ExprValue(make_shared_text(answer)));
    }
    return {};
  }
  input.asked = true;
  clear_output(host);
  return std::unexpected(positioned_error(host, fmt::format("Q-?: {}", q.prompt)));
}

}  // namespace

// Returns the index of the instruction to run next, or kRunDone after filling end, which is
// otherwise left alone. An index equal to the instruction count lies just past the program.
// Statements of the other modules report through step, which is checked once after the switch,
// while the cases here that can fail return through fail directly.
std::size_t run_instruction(CoefficientHost& host, std::size_t index, bool inside_call,
                            std::expected<RunEnd, RunError>& end) {
  const std::vector<CoefficientInstruction>& code = host.program->instructions;
  const std::size_t count = code.size();
  const CoefficientInstruction& ins = code[index];
  // Comes before any operand is evaluated, so that errors raised from here on are placed at this
  // instruction.
  host.place(index);
  // A step that gave up because the run has to end (a passed bound, a stop) fails with whatever
  // text it had; the run ends with the bound's error, or as stopped.
  const auto fail = [&host, &end](RunError e) {
    if (!host.stopped) {
      end = std::unexpected(std::move(e));
    } else if (host.bound_error) {
      end = std::unexpected(*host.bound_error);
    } else {
      end = RunEnd::kStopped;
    }
    return kRunDone;
  };
  const auto finish = [&end](RunEnd how) {
    end = how;
    return kRunDone;
  };
  std::size_t next = index + 1;
  StepResult step;
  // One case per kind, named by its payload; a new kind stops the build here until it has one.
  static_assert(kInstructionKindCount == 37);
  switch (ins.kind.index()) {
    case kind_index<instr::Assign>: {
      const auto& s = std::get<instr::Assign>(ins.kind);
      ExprValue v;
      // eval_operand_into returns the error if there is one, so a true result means failure, the
      // reverse of eval_operand.
      if (auto e = eval_operand_into(host, slot(ins, 0), s.expr, v)) return fail(std::move(*e));
      // The result is held twice, in its cell and in host.result_value. The cell is stored first
      // from a copy, because v is moved from on the next line.
      if (s.var.first == kResultVariableCode) {
        store_cell(host.variables, kResultCell, v);
        host.result_value = std::move(v);
      } else {
        store_cell(host.variables, s.var.cell, std::move(v));
      }
      break;
    }
    case kind_index<instr::FunctionStatement>: {
      const auto& s = std::get<instr::FunctionStatement>(ins.kind);
      if (auto e = eval_operand_into(host, slot(ins, 0), s.text, host.function_value)) {
        return fail(std::move(*e));
      }
      break;
    }
    case kind_index<instr::Jump>: {
      const auto& s = std::get<instr::Jump>(ins.kind);
      // A target equal to count is allowed and leads past the last instruction.
      if (!s.target || *s.target > count) return fail(positioned_error(host, kLabelMissing));
      next = *s.target;
      break;
    }
    case kind_index<instr::Goto>: {
      const auto& s = std::get<instr::Goto>(ins.kind);
      const std::optional<std::size_t> target =
          s.resolved ? s.resolved : find_label(*host.program, s.label);
      if (!target) {
        return fail(positioned_error(host, fmt::format("{} {}", kLabelMissing, s.label)));
      }
      // Execution resumes after the label instruction, so bind_label does not run and no
      // parameters are bound: a label at 12 continues at 13. Jump, by contrast, goes to its target
      // itself.
      next = *target + 1;
      break;
    }
    case kind_index<instr::JumpUnless>: {
      const auto& s = std::get<instr::JumpUnless>(ins.kind);
      ExprValue v;
      if (auto e = eval_operand_into(host, slot(ins, 0), s.cond, v)) return fail(std::move(*e));
      if (!value_is_true(v)) {
        // The target is checked only when the jump is taken.
        if (!s.target || *s.target > count) return fail(positioned_error(host, kLabelMissing));
        next = *s.target;
      }
      break;
    }
    case kind_index<instr::ForHead>: {
      const auto& s = std::get<instr::ForHead>(ins.kind);
      auto from = eval_number(host, ins, 0, s.from);
      if (!from) return fail(std::move(from.error()));
      auto to = eval_number(host, ins, 1, s.to);
      if (!to) return fail(std::move(to.error()));
      auto by = eval_number(host, ins, 2, s.step);
      if (!by) return fail(std::move(by.error()));
      // The variable is stored after all three operands are evaluated, so the end and step
      // expressions still see its old value.
      store_cell(host.variables, s.var.cell, ExprValue(*from));
      // States are kept by the index of the loop's head, so nested loops do not disturb each other
      // and entering a loop again overwrites its old state.
      if (index >= host.for_states.size()) host.for_states.resize(index + 1);
      host.for_states[index] = ForState{*to, *by};
      // 5 to 1 by 1 skips the body, 5 to 1 by -1 enters it, and equal bounds enter it whatever the
      // step. A zero step counts as upward.
      if ((*from > *to && *by >= 0) || (*from < *to && *by < 0)) next = s.exit.value_or(count);
      break;
    }
    case kind_index<instr::ForEnd>: {
      const auto& s = std::get<instr::ForEnd>(ins.kind);
      std::optional<ForState> none;
      std::optional<ForState>& entry =
          s.head < host.for_states.size() ? host.for_states[s.head] : none;
      // A loop end reached without its head having run works as if the end were 0 and the step 1.
      const ForState state = entry.value_or(ForState{0.0, 1.0});
      // A nonzero flag means the cell holds a text, which the body may have stored there.
      if (host.variables.flags[s.var.cell] != 0) return fail(positioned_error(host, kNotNumeric));
      // The count lives in the variable itself, so an assignment in the body changes the course of
      // the loop. For 1 to 3 by 1 the values 2 and 3 repeat the body, and 4 leaves the loop and
      // stays in the variable.
      const double value = host.variables.numbers[s.var.cell] + state.step;
      store_cell(host.variables, s.var.cell, ExprValue(value));
      if ((state.step >= 0 && value <= state.end) || (state.step < 0 && value >= state.end)) {
        // Skips the head, so the bounds are not evaluated again and the variable is not reset.
        next = s.head + 1;
      } else {
        entry.reset();
      }
      break;
    }
    case kind_index<instr::AccountLoop>: {
      const auto& s = std::get<instr::AccountLoop>(ins.kind);
      auto entered = enter_account_loop(host, s);
      if (!entered) return fail(std::move(entered.error()));
      if (!*entered) next = s.end.value_or(count);
      break;
    }
    case kind_index<instr::AccountLoopEnd>: {
      const auto& s = std::get<instr::AccountLoopEnd>(ins.kind);
      // An end with no head, or with no account loop open, is passed over.
      if (!s.head || host.account_loops.empty()) break;
      AccountLoopState& top = host.account_loops.back();
      // With three children the cursor goes to 1 and 2, repeating the body, and at 3 the loop is
      // popped.
      if (++top.cursor >= top.children.size()) {
        host.account_loops.pop_back();
      } else {
        next = *s.head + 1;
      }
      break;
    }
    case kind_index<instr::WhileEnd>:
      // Returns to the head itself, not past it as the other loop ends do, so the instruction
      // there runs again on each round.
      next = std::get<instr::WhileEnd>(ins.kind).head;
      break;
    case kind_index<instr::SortBuffer>:
      step = exec_sort_buffer(host, std::get<instr::SortBuffer>(ins.kind));
      break;
    case kind_index<instr::Error>:
      step = exec_error(host, std::get<instr::Error>(ins.kind));
      // In an ordinary run exec_error succeeds and sets host.stopped; in a coefficient run it
      // returns an error, which the check after the switch passes to fail.
      if (step && host.stopped) return finish(RunEnd::kStopped);
      break;
    case kind_index<instr::Call>: {
      const auto& s = std::get<instr::Call>(ins.kind);
      const std::optional<std::size_t> target =
          s.resolved ? s.resolved : find_label(*host.program, s.label);
      std::size_t wanted = s.args.size();
      if (target) {
        const auto* label = std::get_if<instr::Label>(&code[*target].kind);
        // Arguments beyond the label's parameters are not even evaluated: three arguments to a
        // label with two give wanted = 2. If the label is not found, all are evaluated before
        // call_label is given the empty target.
        wanted = std::min(wanted, label != nullptr ? label->params.size() : 0);
      }
      std::vector<ExprValue> args;
      args.reserve(wanted);
      for (std::size_t k = 0; k < wanted; ++k) {
        // All arguments are evaluated before the call, so none of them sees a parameter already
        // overwritten: passing B, A to a label with the parameters A, B swaps the values.
        auto v = eval_operand(host, slot(ins, k), s.args[k]);
        if (!v) return fail(std::move(v.error()));
        args.push_back(std::move(*v));
      }
      auto value = call_label(host, s.label, args, target);
      if (!value) return fail(std::move(value.error()));
      break;
    }
    case kind_index<instr::Label>:
      step = bind_label(host, std::get<instr::Label>(ins.kind));
      break;
    case kind_index<instr::Local>:
      // Each variable's value is saved in the innermost call frame, then the variable starts as
      // the number 0, even if it held a text.
      for (const VariableCode& var : std::get<instr::Local>(ins.kind).vars) {
        host.call_frames.back().push_back(
            SavedVariable{var, var_get_cell(host.variables, var.cell)});
        store_cell(host.variables, var.cell, ExprValue(0.0));
      }
      break;
    case kind_index<instr::Fact>:
      step = exec_fact(host, std::get<instr::Fact>(ins.kind));
      break;
    case kind_index<instr::FactQuery>:
      step = exec_fact_query(host, std::get<instr::FactQuery>(ins.kind));
      break;
    case kind_index<instr::RewindFacts>:
      step = exec_rewind_facts(host, std::get<instr::RewindFacts>(ins.kind));
      break;
    case kind_index<instr::RewindBuffer>:
      step = exec_rewind_buffer(host);
      break;
    case kind_index<instr::ArrayDecl>:
      step = exec_array_decl(host, std::get<instr::ArrayDecl>(ins.kind));
      break;
    case kind_index<instr::ArrayAll>:
      step = exec_array_all(host);
      break;
    case kind_index<instr::SortArray>:
      step = exec_sort_array(host, std::get<instr::SortArray>(ins.kind));
      break;
    case kind_index<instr::CentsPragma>:
      host.environment.request.cents_flag = std::get<instr::CentsPragma>(ins.kind).on;
      break;
    case kind_index<instr::CommaPragma>:
      host.environment.request.comma_flag = std::get<instr::CommaPragma>(ins.kind).on;
      break;
    case kind_index<instr::DfPragma>:
      host.environment.request.cents_flag = host.start_cents;
      host.environment.request.comma_flag = host.start_comma;
      break;
    case kind_index<instr::PrintLine>:
      step = print_text_line(host, std::get<instr::PrintLine>(ins.kind));
      break;
    case kind_index<instr::PrintStr>:
      step = exec_print_str(host, std::get<instr::PrintStr>(ins.kind));
      break;
    case kind_index<instr::PrintStrToFile>:
      step = exec_print_str_to_file(host, std::get<instr::PrintStrToFile>(ins.kind));
      break;
    case kind_index<instr::RenameFile>:
      step = exec_rename_file(host, std::get<instr::RenameFile>(ins.kind));
      break;
    case kind_index<instr::DeleteFile>:
      step = exec_delete_file(host, std::get<instr::DeleteFile>(ins.kind));
      break;
    case kind_index<instr::LoadDir>:
      step = exec_load_dir(host, std::get<instr::LoadDir>(ins.kind));
      break;
    case kind_index<instr::LoadTxt>:
      step = exec_load_txt(host, std::get<instr::LoadTxt>(ins.kind));
      break;
    case kind_index<instr::LoadBin>:
      step = exec_load_bin(host, std::get<instr::LoadBin>(ins.kind));
      break;
    case kind_index<instr::Question>:
      step = ask_question(host, std::get<instr::Question>(ins.kind));
      break;
    case kind_index<instr::Return>: {
      const auto& s = std::get<instr::Return>(ins.kind);
      if (!inside_call) return fail(positioned_error(host, kReturnOutside));
      // Without a value, host.function_value keeps what an earlier FunctionStatement put there.
      if (s.value) {
        auto v = eval_operand(host, slot(ins, 0), *s.value);
        if (!v) return fail(std::move(v.error()));
        host.function_value = std::move(*v);
      }
      return finish(RunEnd::kReturned);
    }
    case kind_index<instr::ProfileArea>:
      // Without a profile the area marks do nothing.
      if (ProfileData* profile = host.environment.policy.profile.get()) {
        profile_area(*profile, std::get<instr::ProfileArea>(ins.kind).open);
      }
      break;
    case kind_index<instr::Stop>:
      // The flag outlasts this step: if an enclosing step then fails, fail reads it and reports
      // kStopped, not that step's error.
      host.stopped = true;
      return finish(RunEnd::kStopped);
    default:
      break;
  }
  // Cases that leave step untouched pass here, since a fresh StepResult is a success.
  if (!step) return fail(std::move(step.error()));
  return next;
}

}  // namespace qor
