// The compiler of posting descriptions: turns the name of every posting line of the tree of
// operation kinds ("debit credit [rest]") into the line's CompiledOperation: a constant amount,
// an amount expression compiled into a program, or a program file of the data directory compiled
// once per compilation of the tree, plus the flags of special lines (hot key, document creation,
// loop control). It never writes a file and never runs a program beyond folding a constant
// amount. The first error of a compilation is kept in the context; later lines are left alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/fs.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/lang/program/program.hpp"

namespace qor {

struct CompiledOperation {
  std::optional<double> constant_amount;
  std::optional<std::uint64_t> pair_cell;  // kept by the posting engine between postings
  // The accounts of plain debit and credit codes, kept by the posting engine for the account
  // tree of lookup stamp `accounts_stamp` (0: none kept yet).
  std::uint64_t accounts_stamp = 0;
  std::optional<std::size_t> debit_account;
  std::optional<std::size_t> credit_account;
  std::string debit;         // at most 10 characters
  std::string credit;        // at most 10 characters
  std::string parameter;     // at most 10 characters
  std::string program_name;  // at most 15 characters
  std::int64_t pragma1 = -1;
  std::int64_t pragma2 = -1;
  std::shared_ptr<const CompiledProgram> program;
  bool create_document = false;
  bool hot_key = false;
  bool break_if = false;
  bool continue_if = false;
  bool uses_sum = false;
  bool multiline = false;
};

// Whether a program reads the operation's sum "$" and whether it assigns it.
struct SumUsage {
  bool reads_sum = false;
  bool assigns_sum = false;

  bool operator==(const SumUsage&) const = default;
};

// Reads and compiles a program file in plain mode without account checker; the error is the
// text a posting line reports after the path.
using ProgramFileCompiler =
    std::function<std::expected<CompiledProgram, std::string>(const platform::Path& path)>;

inline constexpr std::size_t kMaxCoefficientFiles = 500;

// One compilation of the tree; the creator fills data_dir and library (and may give the forms
// runner's loader), everything else starts empty.
struct CasTreeCompiler {
  platform::Path data_dir;
  std::vector<std::string> coefficient_files;  // first 8 characters of each program name
  std::shared_ptr<const CompiledProgram> library;
  std::optional<std::string> error;
  std::unordered_map<std::string, SumUsage> usage_by_key;  // "RO NAME" / "RW NAME"
  std::map<platform::Path, SumUsage> usage_by_path;
  std::unordered_map<std::string, std::shared_ptr<const CompiledProgram>> programs_by_key;
  ProgramFileCompiler compile_program_file;  // empty: compile_program_file_plain
};

// Compiles the line, or every line below the group in slot order, up to the first error.
void compile_tree(CasTreeCompiler& context, CasTree& tree, std::size_t node);
// A failure is recorded in the context (the first one only); the value holds what was compiled
// before it.
CompiledOperation compile_operation(CasTreeCompiler& context, std::string_view text);

// The text (quoted parts blanked) holds a "$" at its end or before a character that is no ASCII
// letter or digit.
bool has_dollar_reference(std::string_view text);
// Every apostrophe and every character up to the next one becomes one blank; an unclosed
// apostrophe blanks the rest.
std::string blank_quoted_text(std::string_view text);
// A file that cannot be read counts as neither reading nor assigning the sum.
SumUsage scan_program_file(const platform::Path& path);
// The file's lines (Cp866, cut at 0x1A) compiled in plain mode.
std::expected<CompiledProgram, std::string> compile_program_file_plain(const platform::Path& path);

}  // namespace qor
