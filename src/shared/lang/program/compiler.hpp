// The program compiler of the form language: source lines of a form, coefficient file, library,
// request program, posting description or linking glue in, a CompiledProgram out. It owns the
// line level (blank lines, comments, pragmas, profile areas, the division of a line into
// statements), checks that every IF is closed and that no more levels are open at once than a
// real form opens, compiles every operand expression once into the program, resolves operands and
// labels ahead of the run, and scans the feature flags. It never reads files (callers decode the
// source into lines) and never runs code. The first error ends the compilation with a
// CompileError (line, position, message); no partial program comes back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lang/expr/parser.hpp"
#include "shared/lang/program/program.hpp"

namespace qor {

struct AccountCodeSets;
// The profile record of a runner; profiles never change what is compiled.
struct ProfileData;

// Bit 0 of the mode: forms and request programs; clear for libraries, posting descriptions, glue.
inline constexpr std::uint8_t kFormMode = 1;
inline constexpr std::uint8_t kPlainMode = 0;

using CompileResult = std::expected<CompiledProgram, CompileError>;

// What a compile is held to. A client's program (C, G, and a stored form under --bound-forms) may
// compile into no more elements than its run may hold values: every instruction, each of its
// operands and print items, and each item of the expressions compiled for it counts one, so
// that what the program takes stays in proportion to the bound (a few hundred bytes an element)
// whatever its text. The compile stops at the line that passes it, with a CompileError there:
// the line of the statement, or of the instruction whose operands, pass it.
struct CompileOptions {
  std::optional<std::uint64_t> max_elements;  // none: unbounded
  // A client's program never runs under the profiler: its instructions carry no profile record.
  bool profiled = true;
};

// `checker` (may be null) checks the literal account codes of the operand expressions. The lines
// are taken over: the program's instructions share them as their source lines.
CompileResult compile_coefficient(std::vector<std::string> lines, std::uint8_t mode,
                                  const AccountChecker* checker,
                                  const std::shared_ptr<ProfileData>& profile = nullptr,
                                  const CompileOptions& options = {});
// Splits the text at "\n" (a "\r" before it dropped, no empty line after a final "\n") and
// compiles it in plain mode without account checker.
CompileResult compile_coefficient_text(std::string_view text);

// The account checker over the code sets of a chart of accounts (special_account_name).
AccountChecker make_account_checker(std::shared_ptr<const AccountCodeSets> sets);

}  // namespace qor
