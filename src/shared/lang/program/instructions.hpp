// The instruction set of the form language: the 37 instruction kinds with their payloads, the
// print items of print lines, and the shared profile record an instruction carries (none in a
// program compiled for a client, which never runs under the profiler). Statements keep their
// operands as source texts; the program compiler also resolves what it can before a run (the
// variable cell of every variable code, the compiled expression of every operand text, the
// instruction index of every label a GOTO or CALL names), so the interpreter never looks a name
// up. Nothing here fails; a profile code outside the name table reads "unknown".
//
// One line per kind: its number (the alternative index of InstructionKind, which kind_index<T>
// gives by payload type), its name, the payload fields it reads and what it does.
//
// clang-format off
//  #  name               reads (payload)                     does
//  0  Assign             expr, var ($: first code -1)        store the value in the variable
//  1  FunctionStatement  text (a "[" statement)              keep its value as the function value
//  2  Jump               target (ELSE/ELSEIF)                go to the target
//  3  Goto               label, resolved                     go to the instruction after the label
//  4  JumpUnless         cond, target (IF/ELSEIF/WHILE/"!")  false condition: go to the target
//  5  ForHead            from, to, step, var, exit           set the variable; no pass: go to exit
//  6  ForEnd             var, head                           step the variable; loop back or leave
//  7  AccountLoop        account, sort_key, end              walk the sub-accounts; none: go to end
//  8  AccountLoopEnd     head (none without an open loop)    next sub-account or leave
//  9  WhileEnd           head                                go back to the WHILE's JumpUnless
// 10  SortBuffer         key                                 sort the facts selection by a field
// 11  Error              message (print items, or none)      replace the output; fail or stop
// 12  Call               label, args, resolved               evaluate the arguments, run the label
// 13  Label              params                              bind parameters from the CALL's args
// 14  Local              vars                                save the variables and zero them
// 15  Fact               text                                append a fact
// 16  FactQuery          text, op (search .. select)         run a facts query
// 17  RewindFacts        range (none, or two texts)          rewind the fact cursor, maybe by dates
// 18  RewindBuffer       -                                   rewind the cursor over the selection
// 19  ArrayDecl          name                                delete an array
// 20  ArrayAll           -                                   delete the per-run extra parameters
// 21  SortArray          first, second (0xFFFFFFFF: none)    sort an array or write its order
// 22  CentsPragma        on ("*.")                           set the cents flag
// 23  CommaPragma        on ("*,")                           set the comma flag
// 24  DfPragma           - ("*.,df")                         restore both flags of the run's start
// 25  PrintLine          items, newline, output_var, append  print the items, maybe into a file
// 26  PrintStr           text                                append a text to the current line
// 27  PrintStrToFile     text, file, append                  write a text into a file
// 28  RenameFile         from, to                            rename a file
// 29  DeleteFile         text                                delete a file
// 30  LoadDir            text                                list a directory into EXTRD values
// 31  LoadTxt            text                                load a text file into EXTRD values
// 32  LoadBin            text                                load a binary file into EXTRD values
// 33  Question           prompt, var                         take the next answer line
// 34  Return             value (optional)                    end the current CALL
// 35  ProfileArea        open ("*{{{" / "*}}}")              count a profile area entry or exit
// 36  Stop               -                                   stop the run
// clang-format on
//
// Links (target, exit, end, head) are instruction indexes and never point past the end of the
// program: a target equal to the instruction count is the end of the program. A link the compiler
// could not give (an unclosed FOR, WHILE or "#", a "#" without an open loop) is "no target": an
// exit or end to no target leaves the program as running past its last instruction does, while a
// Jump or JumpUnless to no target fails the run with " Не найдена метка".
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "shared/lang/expr/eval_expr.hpp"
#include "shared/lang/program/compact_code.hpp"
#include "shared/profiler/instruction_profile.hpp"

namespace qor {

// An instruction index, or none while (or when) the compiler cannot give one.
using InstructionLink = std::optional<std::size_t>;

// The first code of the result variable "$" of an assignment.
inline constexpr char32_t kResultVariableCode = 0xFFFFFFFF;
// The cell the result variable "$" and every variable named with a first "$" live in.
inline constexpr std::uint16_t kResultCell = 0x4140;
// The `second` of a SORT ARRAY without a second array.
inline constexpr char32_t kNoSecondArray = 0xFFFFFFFF;

// The two characters naming a variable and its cell in the variable table, resolved once.
struct VariableCode {
  char32_t first = '?';
  char32_t second = '?';
  std::uint16_t cell = 0;

  bool operator==(const VariableCode&) const = default;
};

// The code of the characters as written: the cell of their low bytes.
VariableCode make_variable_code(char32_t first, char32_t second);
// The same, except that a first "$" (or the result code -1) names the result cell.
VariableCode make_result_aware_code(char32_t first, char32_t second);

// One piece of a print line or an ERROR message: literal text, or a field filled from a variable.
struct PrintText {
  std::string text;

  bool operator==(const PrintText&) const = default;
};
struct PrintField {
  VariableCode var;
  std::uint64_t width = 0;     // the field's length in characters on the line
  std::uint64_t decimals = 0;  // carets after a variable name; see the print-line compiler

  bool operator==(const PrintField&) const = default;
};
using PrintItem = std::variant<PrintText, PrintField>;

// The payloads; the alternative index of InstructionKind is the kind number.
namespace instr {

// A visitor made of lambdas, one per payload it cares about.
template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
// Spelled out for compilers without the deduction of aggregates (clang 16, the fuzz build).
template <class... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

struct Assign {
  std::string expr;
  VariableCode var;  // first == kResultVariableCode for "$"
};
struct FunctionStatement {
  std::string text;
};
struct Jump {
  InstructionLink target;
};
struct Goto {
  std::string label;
  InstructionLink resolved;  // the label instruction, when the program has the label
};
struct JumpUnless {
  std::string cond;
  InstructionLink target;
};
struct ForHead {
  std::string from;
  std::string to;
  std::string step;
  VariableCode var;
  InstructionLink exit;
};
struct ForEnd {
  VariableCode var;
  std::size_t head = 0;
};
struct AccountLoop {
  std::string account;
  std::optional<std::string> sort_key;
  InstructionLink end;
};
struct AccountLoopEnd {
  InstructionLink head;
};
struct WhileEnd {
  std::size_t head = 0;
};
struct SortBuffer {
  std::string key;
};
struct Error {
  std::optional<std::vector<PrintItem>> message;
};
struct Call {
  std::string label;
  std::vector<std::string> args;
  InstructionLink resolved;  // the label instruction, when the program has the label
};
struct Label {
  std::vector<VariableCode> params;
};
struct Local {
  std::vector<VariableCode> vars;
};
struct Fact {
  std::string text;
};
struct FactQuery {
  std::string text;
  std::uint32_t op = 0;  // 0 search, 1 total, 2 news, 3 erase, 4 nerase, 5 select
};
struct RewindFacts {
  std::optional<std::pair<std::string, std::string>> range;
};
struct RewindBuffer {};
struct ArrayDecl {
  char32_t name = '?';
};
struct ArrayAll {};
struct SortArray {
  char32_t first = '?';
  char32_t second = kNoSecondArray;
};
struct CentsPragma {
  bool on = false;
};
struct CommaPragma {
  bool on = false;
};
struct DfPragma {};
struct PrintLine {
  std::vector<PrintItem> items;
  bool newline = true;
  std::optional<VariableCode> output_var;
  bool append = false;
};
struct PrintStr {
  std::string text;
};
struct PrintStrToFile {
  std::string text;
  std::string file;
  bool append = false;
};
struct RenameFile {
  std::string from;
  std::string to;
};
struct DeleteFile {
  std::string text;
};
struct LoadDir {
  std::string text;
};
struct LoadTxt {
  std::string text;
};
struct LoadBin {
  std::string text;
};
struct Question {
  std::string prompt;
  VariableCode var;
};
struct Return {
  std::optional<std::string> value;
};
struct ProfileArea {
  bool open = false;
};
struct Stop {};

}  // namespace instr

using InstructionKind =
    std::variant<instr::Assign, instr::FunctionStatement, instr::Jump, instr::Goto,
                 instr::JumpUnless, instr::ForHead, instr::ForEnd, instr::AccountLoop,
                 instr::AccountLoopEnd, instr::WhileEnd, instr::SortBuffer, instr::Error,
                 instr::Call, instr::Label, instr::Local, instr::Fact, instr::FactQuery,
                 instr::RewindFacts, instr::RewindBuffer, instr::ArrayDecl, instr::ArrayAll,
                 instr::SortArray, instr::CentsPragma, instr::CommaPragma, instr::DfPragma,
                 instr::PrintLine, instr::PrintStr, instr::PrintStrToFile, instr::RenameFile,
                 instr::DeleteFile, instr::LoadDir, instr::LoadTxt, instr::LoadBin, instr::Question,
                 instr::Return, instr::ProfileArea, instr::Stop>;

inline constexpr std::size_t kInstructionKindCount = std::variant_size_v<InstructionKind>;
static_assert(kInstructionKindCount == 37);

// The alternative index of T in the variant; T must be exactly one of its alternatives, so a
// payload that was removed or listed twice stops the build instead of giving a wrong number.
template <class T, class Variant>
struct AlternativeIndex;
template <class T, class... Ts>
struct AlternativeIndex<T, std::variant<Ts...>> {
  static_assert((std::size_t{std::is_same_v<T, Ts>} + ...) == 1,
                "not exactly one alternative of the variant");
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<T, Ts>...};
    std::size_t i = 0;
    while (i < sizeof...(Ts) && !same[i]) ++i;
    return i;
  }();
};

// The kind number of a payload type, for switches over `kind.index()` and tables by kind:
// `case kind_index<instr::Stop>:` names the kind and follows the variant when it changes.
template <class T>
inline constexpr std::size_t kind_index = AlternativeIndex<T, InstructionKind>::value;

// The kind's name as the table above writes it ("Assign" .. "Stop").
std::string_view instruction_kind_name(const InstructionKind& kind);

// The profile code of a kind (for FactQuery, RewindFacts and the pragmas from the payload).
std::uint8_t profile_code(const InstructionKind& kind);
// The profile name of a code: entry (code XOR 0x80) of the 249-name table, "unknown" beyond it.
std::string_view profile_name(std::uint64_t code);
// A new profile record with the next id of the process-wide counter (the first is 1).
std::shared_ptr<InstructionProfile> new_instruction_profile(std::uint64_t code);

struct CoefficientInstruction {
  // One slot per operand text, in the order the compiler gathers them (see operand_texts); a slot
  // is the program's compiled expression of that text, null when the text is empty or did not
  // compile. Copies share the compiled expressions.
  std::vector<CompiledExprPtr> compiled_operands;
  InstructionKind kind;
  // The opcode the interpreter runs it by, its operands resolved (compact_code.hpp); the general
  // one until the compiler gives it.
  CompactOp compact;
  std::shared_ptr<InstructionProfile> profile;  // null when compiled without profile records
  std::uint64_t line = 0;      // 1-based source line; 0 for the STOP added between linked programs
  std::uint64_t position = 1;  // where error positions of the operands are counted from
  // The whole source line as read: a line of the block of lines its compile took over.
  std::shared_ptr<const std::string> source_line;
};

// The operand texts the compiler compiles in advance, in slot order: Assign expr;
// FunctionStatement text; JumpUnless cond; ForHead from, to, step; AccountLoop sort_key;
// SortBuffer key; Call args; RewindFacts both range texts; PrintStr text; PrintStrToFile text,
// file; RenameFile from, to; DeleteFile .. LoadBin text; Return value. Other kinds have none.
std::vector<std::string_view> operand_texts(const CoefficientInstruction& instruction);

// A copy sharing the profile, the source line and the compiled operands, with the same op.
CoefficientInstruction clone_instruction(const CoefficientInstruction& instruction);

}  // namespace qor
