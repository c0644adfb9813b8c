// The statement bodies of the interpreter that live beside its loop: output, file statements,
// facts, arrays and sorting. Each executes one instruction on the run's host and gives nothing
// or the statement's RunError; none of them moves the instruction index.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/random_file.hpp"
#include "shared/lang/run/run_context.hpp"

namespace qor {

using StepResult = std::expected<void, RunError>;

// A CALL that passes fewer arguments than its label declares, whether the call or the label finds
// it.
inline constexpr std::string_view kTooFewArguments = " Пеpедано паpаметpов меньше, чем описано";

// What run_instruction gives for a step after which the run, or the CALL, ends.
inline constexpr std::size_t kRunDone = SIZE_MAX;

// The general way of the instruction at `index` (interpreter.cpp): it becomes the run's place, and
// its case of the switch over the kinds runs. Gives the index of the next instruction, or kRunDone
// with how the run ends in `end` (an error, a RETURN, a STOP, a bound passed, a stop).
std::size_t run_instruction(CoefficientHost& host, std::size_t index, bool inside_call,
                            std::expected<RunEnd, RunError>& end);

// Stores a value in a cell: a number clears the text flag, a text is cut to 255 characters.
void store_cell(VariableTable& table, std::uint16_t cell, ExprValue value);
// The operand as a text; a number fails. Beside the run's errors (run_context.cpp), so that the
// output and the file statements, which both read texts, do not call each other round a circle.
std::expected<std::string, RunError> eval_to_string(CoefficientHost& host, std::string_view text);

// Output (output.cpp).
StepResult print_text_line(CoefficientHost& host, const instr::PrintLine& line);
StepResult exec_print_str(CoefficientHost& host, const instr::PrintStr& s);
StepResult exec_print_str_to_file(CoefficientHost& host, const instr::PrintStrToFile& s);
// ERROR: fails in a coefficient run, stops a form run (sets `stopped`).
StepResult exec_error(CoefficientHost& host, const instr::Error& e);

// File statements (file_statements.cpp).
// The path of a file name of a stored form: absolute names unchanged, others below base_dir. A
// run confined to base_dir gets none: a client's names are reached only through the functions
// below, by platform/beneath.hpp under the rules of shared/base/client_files.hpp.
std::optional<std::filesystem::path> run_path(const CoefficientHost& host, std::string_view name);
// The file a name leads to, open for reading a piece at a time; `cannot` (positioned) when it
// cannot be opened or reached.
std::expected<platform::RandomAccessFile, RunError> run_open_file(CoefficientHost& host,
                                                                  std::string_view name,
                                                                  std::string_view cannot);
// Asks the before-write hook (its text is the error when it refuses), then creates the file,
// emptied unless `append`; gives where later bytes go, or `cannot` (positioned).
std::expected<RedirectFile, RunError> open_run_file(CoefficientHost& host, std::string_view name,
                                                    bool append, std::string_view cannot);
// Adds the bytes at the end of a file open_run_file gave.
Status append_run_file(CoefficientHost& host, const RedirectFile& target, BytesView bytes);
// The size of the regular file a name leads to (the entry itself, never a link's target).
std::optional<std::uint64_t> run_file_size(const CoefficientHost& host, std::string_view name);
StepResult backup_before_write(CoefficientHost& host, const std::filesystem::path& path);
StepResult extrd_set_value(CoefficientHost& host, std::string_view key, std::string_view text,
                           double number);
StepResult exec_rename_file(CoefficientHost& host, const instr::RenameFile& s);
StepResult exec_delete_file(CoefficientHost& host, const instr::DeleteFile& s);
StepResult exec_load_dir(CoefficientHost& host, const instr::LoadDir& s);
StepResult exec_load_txt(CoefficientHost& host, const instr::LoadTxt& s);
StepResult exec_load_bin(CoefficientHost& host, const instr::LoadBin& s);
// The wildcard match of LOADDIR ("?" one character, "*" any run; ASCII case ignored).
bool name_matches_pattern(std::string_view name, std::string_view pattern);

// Facts, arrays and sorting (run_facts_arrays.cpp).
StepResult exec_fact(CoefficientHost& host, const instr::Fact& s);
StepResult exec_fact_query(CoefficientHost& host, const instr::FactQuery& s);
StepResult exec_rewind_facts(CoefficientHost& host, const instr::RewindFacts& s);
StepResult exec_rewind_buffer(CoefficientHost& host);
StepResult exec_sort_buffer(CoefficientHost& host, const instr::SortBuffer& s);
StepResult exec_array_decl(CoefficientHost& host, const instr::ArrayDecl& s);
StepResult exec_array_all(CoefficientHost& host);
StepResult exec_sort_array(CoefficientHost& host, const instr::SortArray& s);

}  // namespace qor
