// The state of one compilation and the statement compilers that work on it: the dispatch and the
// control statements (statements.cpp) and the data, output and file statements
// (data_statements.cpp). Internal to the compiler; every error is returned as a CompileError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/lang/program/program.hpp"

namespace qor::coefficient {

using CompileStatus = std::expected<void, CompileError>;

struct IfFrame {
  std::optional<std::size_t> pending;  // the JumpUnless that waits for its target
  std::vector<std::size_t> end_jumps;  // Jumps to the end of the structure
  bool else_seen = false;
};

// Statements written after IF, WHILE, FOR, "!" and friends on one line are compiled inside the
// statement before them; a line that nests deeper than any real program is refused before the
// recursion can exhaust the thread's stack.
inline constexpr int kMaxStatementNesting = 256;
// IF, WHILE, FOR, "#" and "!" levels open at once, whatever lines they are written on: real forms
// open a few dozen; a hostile program that opens hundreds of thousands is refused at the level
// past this one, before it costs the compile and its run memory in proportion.
inline constexpr std::size_t kMaxOpenLevels = 1000;

struct CompilerState {
  std::uint8_t mode = 0;
  bool skip_rest = false;
  // The source lines, one block that every instruction's source line points into.
  std::shared_ptr<const std::vector<std::string>> lines;
  std::optional<std::uint64_t> max_elements;  // CompileOptions
  bool profiled = true;
  std::uint64_t elements = 0;  // what the compile has made so far, counted as CompileOptions says
  std::vector<CoefficientInstruction> instructions;
  std::unordered_map<std::string, std::size_t> labels;
  std::vector<IfFrame> if_stack;
  std::vector<std::size_t> for_stack;
  std::vector<std::size_t> loop_stack;
  std::vector<std::size_t> while_stack;
  std::optional<std::size_t> open_bang;  // the guard of the "!" block open now
  int list_depth = 0;                    // statement lists open inside the statement being compiled

  bool form_mode() const { return (mode & 1) != 0; }
  std::size_t count() const { return instructions.size(); }
};

// Fails at the line when one more level would pass kMaxOpenLevels; called before a level opens.
CompileStatus open_level(const CompilerState& state, std::uint64_t line);

// Appends an instruction of the line (position 1, a fresh profile when profiled) and returns its
// index.
std::size_t emit_instruction(CompilerState& state, std::uint64_t line, InstructionKind kind);
// The elements an instruction of the kind counts when it is made: itself and its print items.
std::uint64_t instruction_elements(const InstructionKind& kind);
// Fails at the line once the elements have passed the bound; checked after every line, after
// every statement of a statement list and after the operands of every instruction.
CompileStatus within_bound(const CompilerState& state, std::uint64_t line);

CompileStatus fail(std::uint64_t line, std::uint64_t position, std::string_view message);

// One statement; `later` is set for the second and further statements of a line.
CompileStatus compile_statement(CompilerState& state, std::string_view statement,
                                std::uint64_t line, bool later);
// Every piece of the text (split_statements) as a later statement, up to the first error.
CompileStatus compile_statement_list(CompilerState& state, std::string_view text,
                                     std::uint64_t line);
// After a closing keyword ending at byte `offset`: nothing, or ";" and more statements; any other
// text is ignored with the rest of the line.
CompileStatus compile_after_statement(CompilerState& state, std::string_view statement,
                                      std::size_t offset, std::uint64_t line);

// Data, output and file statements; `lower` is the statement with ASCII letters lower-cased,
// `raw` the statement without leading blanks (ERROR keeps its trailing blanks).
std::optional<CompileStatus> compile_data_statement(CompilerState& state,
                                                    std::string_view statement,
                                                    std::string_view lower, std::string_view raw,
                                                    std::uint64_t line);
// The fallbacks: assignment, bracket statement, print line (of `original`, as it came).
CompileStatus compile_fallback(CompilerState& state, std::string_view statement,
                               std::string_view original, std::uint64_t line, bool later);

// The assignment form NAME "=" expression: the variable code and the expression text.
struct ParsedAssignment {
  VariableCode var;
  std::string expr;
};
std::optional<ParsedAssignment> parse_assignment(std::string_view text);
instr::PrintLine parse_print_line(std::string_view text);
std::vector<PrintItem> build_print_items(std::u32string_view chars);
std::optional<std::vector<PrintItem>> parse_error_message(std::string_view text);

}  // namespace qor::coefficient
