/*
 * Walks the instructions of a compiled program as a graph and gathers the variable cells met on
 * the way. The walk is a worklist: reach() queues an instruction index, run() pops one at a time,
 * and visit() notes the variables of that instruction and queues its successors. Expressions take
 * part in both jobs, since a label call inside one queues the label's instruction. All of it
 * builds up in one VariableUse, which run() hands over at the end.
 */
#include "shared/lang/program/variable_use.hpp"

#include <string_view>
#include <vector>

#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/program/text_ops.hpp"

namespace qor {
namespace {

class UseWalk {
 public:
  // Keeps a reference to the program, so the program must outlive the walk; seen_ gets one flag
  // per instruction.
  explicit UseWalk(const CompiledProgram& program)
      : program_(program), seen_(program.instructions.size(), false) {}

  // Moves the result out, so a walk object serves for one call. An empty program gives empty maps,
  // because reach() drops index 0 when there are no instructions.
  VariableUse run() {
    reach(0);
    while (!pending_.empty()) {
      const std::size_t i = pending_.back();
      pending_.pop_back();
      visit(i);
    }
    return std::move(use_);
  }

 private:
  // Drops an unset link and an index past the end, so callers pass links unchecked. An index is
  // marked when queued, not when visited: it enters the queue at most once, which is what ends the
  // walk on loops and recursive calls.
  void reach(InstructionLink link) {
    if (!link || *link >= seen_.size() || seen_[*link]) return;
    seen_[*link] = true;
    pending_.push_back(*link);
  }

  static void note(std::map<std::uint16_t, std::string>& cells, std::uint16_t cell, char32_t first,
                   char32_t second) {
    // try_emplace leaves an existing entry alone, so a cell keeps the first name noted for it.
    cells.try_emplace(cell, variable_display_name(first, second));
  }
  void read(const VariableCode& code) { note(use_.reads, code.cell, code.first, code.second); }
  void assign(const VariableCode& code) { note(use_.assigns, code.cell, code.first, code.second); }
  void read(const VariableName& name) {
    note(use_.reads, variable_cell(name.c1, name.c2), name.c1, name.c2);
  }

  // Notes the variables an expression reads and queues the labels it calls; a null expression adds
  // nothing.
  void expression(const CompiledExpr* expr) {
    if (expr == nullptr) return;
    for (const ExprItem& item : expr->items) {
      switch (item.kind()) {
        case ExprItemKind::kVariable:
          read(*std::get_if<VariableName>(&item.payload));
          break;
        case ExprItemKind::kAccountRef: {
          const AccountRef& ref = item.account_ref();
          if (ref.query_variable) read(*ref.query_variable);
          // fallback_variable counts only when the fallback is of the variable kind.
          if (ref.fallback == AccountRef::Fallback::kVariable) read(ref.fallback_variable);
          break;
        }
        case ExprItemKind::kCall:
          // A ":" name calls a label of the program, as a CALL does.
          if (item.call().name.starts_with(':')) {
            reach(find_label(program_, std::string_view(item.call().name).substr(1)));
          }
          break;
        default:
          break;
      }
    }
  }

  void print_items(const std::vector<PrintItem>& items) {
    for (const PrintItem& item : items) {
      if (const auto* field = std::get_if<PrintField>(&item)) read(field->var);
    }
  }

  // The words of a facts statement after the fact's name: a short "?" word captures into its
  // variable, any other is the expression the program compiled for it.
  void fact_words(const std::string& text) {
    std::vector<std::string> words = coefficient::split_words(text);
    // The fact's name goes first, so that it is not looked up as an expression.
    if (!words.empty()) words.erase(words.begin());
    for (std::string& word : words) {
      if (word.size() < 4 && word.starts_with('?')) {
        if (word == "??") continue;
        std::size_t pos = 1;
        const char32_t first = chars::ascii_upper(utf8_next(word, pos));
        // "?x" gives X with "?" as its second character, "?xy" gives X and Y.
        const char32_t second = pos < word.size() ? chars::ascii_upper(utf8_next(word, pos)) : '?';
        assign(make_variable_code(first, second));
        continue;
      }
      // The lookup is made without the leading backquote; a word with no compiled expression adds
      // nothing.
      if (word.starts_with('`')) word.erase(0, 1);
      if (const auto it = program_.expressions.find(word); it != program_.expressions.end()) {
        expression(it->second.get());
      }
    }
  }

  // Operands are read for every kind of instruction, then the kind adds its own cells and links. A
  // kind with no case of its own just goes on to the next instruction.
  void visit(std::size_t i) {
    const CoefficientInstruction& instruction = program_.instructions[i];
    for (const CompiledExprPtr& operand : instruction.compiled_operands) expression(operand.get());
    bool falls_through = true;
    std::visit(instr::Overloaded{
                   [&](const instr::Assign& s) {
                     // The result variable is put under its fixed cell, whatever cell the
                     // instruction carries.
                     assign(s.var.first == kResultVariableCode
                                ? VariableCode{kResultVariableCode, '?', kResultCell}
                                : s.var);
                   },
                   [&](const instr::Jump& s) {
                     reach(s.target);
                     falls_through = false;
                   },
                   [&](const instr::Goto& s) {
                     reach(s.resolved);
                     falls_through = false;
                   },
                   [&](const instr::JumpUnless& s) { reach(s.target); },
                   [&](const instr::ForHead& s) {
                     assign(s.var);
                     reach(s.exit);
                   },
                   [&](const instr::ForEnd& s) {
                     read(s.var);
                     reach(s.head);
                   },
                   [&](const instr::AccountLoop& s) {
                     if (s.account.starts_with('*')) account_variable(s.account);
                     reach(s.end);
                   },
                   [&](const instr::AccountLoopEnd& s) { reach(s.head); },
                   [&](const instr::WhileEnd& s) {
                     // Control goes only back to the head, so the code after the loop counts only
                     // if another link leads there.
                     reach(s.head);
                     falls_through = false;
                   },
                   [&](const instr::Error& s) {
                     if (s.message) print_items(*s.message);
                     falls_through = false;
                   },
                   [&](const instr::Call& s) { reach(s.resolved); },
                   [&](const instr::Label& s) {
                     for (const VariableCode& param : s.params) assign(param);
                   },
                   [&](const instr::Local& s) {
                     for (const VariableCode& var : s.vars) assign(var);
                   },
                   [&](const instr::Fact& s) { fact_words(s.text); },
                   [&](const instr::FactQuery& s) { fact_words(s.text); },
                   [&](const instr::PrintLine& s) {
                     print_items(s.items);
                     if (s.output_var) assign(*s.output_var);
                   },
                   [&](const instr::Question& s) { assign(s.var); },
                   [&](const instr::Return&) { falls_through = false; },
                   [&](const instr::Stop&) { falls_through = false; },
                   [](const auto&) {},
               },
               instruction.kind);
    // Queued last and so popped next: straight-line code is walked before branch targets, which
    // decides whose name a cell keeps. A call falls through too, so a return needs no link to its
    // caller. After the last instruction, i + 1 is out of range and reach() drops it.
    if (falls_through) reach(i + 1);
  }

  // "*XY": the sub-accounts of the account whose code the variable XY holds.
  void account_variable(std::string_view account) {
    // Starts past the "*". "*ab" reads AB; "*a" leaves the second character as "?".
    std::size_t pos = 1;
    char32_t c[2] = {'?', '?'};
    for (char32_t& ch : c) {
      if (pos < account.size()) ch = chars::ascii_upper(utf8_next(account, pos));
    }
    read(make_variable_code(c[0], c[1]));
  }

  const CompiledProgram& program_;
  std::vector<bool> seen_;
  std::vector<std::size_t> pending_;
  VariableUse use_;
};

}  // namespace

VariableUse variable_use(const CompiledProgram& program) { return UseWalk(program).run(); }

std::string variable_display_name(char32_t first, char32_t second) {
  // Tested first, so the result variable shows as "$" whatever its second character is.
  if (first == kResultVariableCode) return "$";
  std::u32string name(1, first);
  if (second != '?') name += second;
  return chars::to_utf8(name);
}

}  // namespace qor
