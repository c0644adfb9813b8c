// The form runner of a dispatcher: finds a report form in the forms list, compiles it on demand
// (or takes a system form), links it with the prologue FIRST.RPT and the library, keeps compiled
// forms and linked programs for reuse, and runs the result. It also compiles and runs the
// request program of directive G (never cached) and fills the feature flags of the forms list.
//
// A compile failure is cached like a success: the form is not compiled again until the caches
// are reset or W FORM recompiles it. Answers about forms that cannot be run begin with "E-26: ".
// Engine thread only; compiled programs are shared by reference count.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/base/trees/account_tree.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"

namespace qor {

using SharedProgram = std::shared_ptr<const CompiledProgram>;
using FormCompileResult = std::expected<SharedProgram, CompileError>;

struct FormRunner {
  std::filesystem::path data_dir;
  // Key: the form name exactly as asked for.
  std::unordered_map<std::string, FormCompileResult> compiled;
  // Key: the name of a forms-list entry, exactly: the form linked with prologue and library.
  std::unordered_map<std::string, SharedProgram> linked;
  SharedProgram prologue;  // FIRST.RPT, filled at its first successful compilation
  SharedProgram library;   // LIBRARY.RPT and the *.LIB files
  std::shared_ptr<ProfileData> profile;
  // The account codes that literal account arguments of forms are checked against.
  std::shared_ptr<const AccountCodeSets> code_sets;
  AccountChecker checker;  // over code_sets; empty without them
  // How the forms of the data directory are compiled: held to the additions bound of the runs
  // when the server bounds the forms too (--bound-forms). The built-in forms never are.
  CompileOptions stored_forms;
};

// A runner of the data directory with empty caches and slots.
FormRunner new_form_runner(const std::filesystem::path& data_dir);

// The library slot takes the program (or is emptied); the linked programs are dropped.
void form_runner_reset_programs(FormRunner& runner, SharedProgram library);
// The code sets and profile are replaced; the compiled forms, the linked programs and the
// prologue are dropped.
void form_runner_reset_compiled(FormRunner& runner, std::shared_ptr<const AccountCodeSets> sets,
                                std::shared_ptr<ProfileData> profile = nullptr);

// The cached result for the name, compiled on a miss: a system form from its text, any other
// from the file at `path`.
const FormCompileResult& compile_form_by_name(FormRunner& runner, const std::string& name,
                                              const std::filesystem::path& path);
// The compiled form of the name (its file NAME.RPT of the data directory); none on a failure.
SharedProgram find_compiled_form(FormRunner& runner, const std::string& name);

inline constexpr std::string_view kFormMissing =
    "E-26: Фоpма {} отсутствовала пpи загpузке сеpвеpа";
inline constexpr std::string_view kFormBroken =
    "E-26: Фоpма {} содеpжала ошибки и не была загpужена сеpвеpом";

// Runs the first entry whose name equals `lookup` (ASCII case ignored); the E-26 answers name
// `shown`. The run's output, pending line and error come back as the run gives them.
RunOutput run_form(FormRunner& runner, std::string_view lookup, std::string_view shown,
                   const std::vector<FormEntry>& entries, VariableTable& variables,
                   RunEnvironment& environment);

// How a program a client sends (C, G) is compiled: held to the additions bound of its runs,
// when they have one, and without profile records.
CompileOptions client_compile_options(const std::optional<RunLimits>& limits);

// Reads, compiles (client_compile_options of the environment's limits), links and runs a program
// file (nothing cached). A read or compile failure is the error "E-26: line:position message".
RunOutput compile_and_run_coefficient(FormRunner& runner, const std::filesystem::path& path,
                                      VariableTable& variables, RunEnvironment& environment);

// Fills the nine feature flags of every entry from its compiled form ORed with the prologue's.
void refresh_form_features(FormRunner& runner, std::vector<FormEntry>& entries);

// The checker over the runner's code sets; null without them.
const AccountChecker* runner_account_checker(const FormRunner& runner);

}  // namespace qor
