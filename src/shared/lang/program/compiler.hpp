// The program compiler of the form language: source lines of a form, coefficient file, library,
// request program, posting description or linking glue in, a CompiledProgram out. It owns the
// line level (blank lines, comments, pragmas, profile areas, the division of a line into
// statements), checks that every IF is closed, compiles every operand expression once into the
// program, resolves operands and labels ahead of the run, and scans the feature flags. It never
// reads files (callers decode the source into lines) and never runs code. The first error ends
// the compilation with a CompileError (line, position, message); no partial program comes back.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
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

// `checker` (may be null) checks the literal account codes of the operand expressions.
CompileResult compile_coefficient(const std::vector<std::string>& lines, std::uint8_t mode,
                                  const AccountChecker* checker,
                                  const std::shared_ptr<ProfileData>& profile = nullptr);
// Splits the text at "\n" (a "\r" before it dropped, no empty line after a final "\n") and
// compiles it in plain mode without account checker.
CompileResult compile_coefficient_text(std::string_view text);

// The account checker over the code sets of a chart of accounts (special_account_name).
AccountChecker make_account_checker(std::shared_ptr<const AccountCodeSets> sets);

}  // namespace qor
