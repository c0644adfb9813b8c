/*
 * Finds, compiles, links and runs forms, with two caches in the runner. compile_form_by_name fills
 * `compiled` with unlinked results, failures included; run_form turns such a result into a linked
 * program and keeps it in `linked`. The two reset functions drop whatever was built from the
 * inputs they replace, so they must be called when the library, code sets or profile change.
 * compile_and_run_coefficient goes past both caches, and refresh_form_features reads its flags
 * through the first one.
 */
#include "shared/forms/form_runner.hpp"

#include <fmt/format.h>

#include "platform/fs.hpp"
#include "shared/forms/form_library.hpp"
#include "shared/forms/form_sources.hpp"
#include "shared/forms/system_forms.hpp"
#include "shared/lang/expr/source_place.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

// Split at LF; a CR before it stays with its line, an empty piece after the last LF is dropped.
std::vector<std::string> split_system_text(std::string_view text) {
  // Blank lines are kept, so line numbers in compile errors match the text: "A\n\nB\n" gives "A",
  // "" and "B". An empty text gives no lines.
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      lines.emplace_back(text.substr(start));
      break;
    }
    lines.emplace_back(text.substr(start, lf - start));
    start = lf + 1;
  }
  return lines;
}

RunOutput refusal(std::string_view pattern, std::string_view shown) {
  RunOutput out;
  // fmt::runtime is needed because the pattern arrives as a parameter and cannot be checked at
  // compile time; it must hold one placeholder for `shown`.
  out.error = RunError{fmt::format(fmt::runtime(pattern), shown), 0, 0};
  return out;
}

// The file of a form; the base may write the name in any letter case.
std::filesystem::path form_path(const FormRunner& runner, std::string_view name) {
  const std::string file = rpt_file_name(name);
  // When no entry matches, the plain path is still returned. Reading it then fails, and
  // compile_source_file turns that into a compile error.
  return platform::find_entry(runner.data_dir, file).value_or(runner.data_dir / file);
}

}  // namespace

FormRunner new_form_runner(const std::filesystem::path& data_dir) {
  FormRunner runner;
  runner.data_dir = data_dir;
  return runner;
}

const AccountChecker* runner_account_checker(const FormRunner& runner) {
  // The pointer leads into the runner itself, so it must not outlive the runner or be kept across
  // a reset of the checker.
  return runner.checker ? &runner.checker : nullptr;
}

void form_runner_reset_programs(FormRunner& runner, SharedProgram library) {
  runner.library = std::move(library);
  // Linked programs carry a copy of the old library. The unlinked forms do not, so they stay and
  // are only linked again.
  runner.linked.clear();
}

void form_runner_reset_compiled(FormRunner& runner, std::shared_ptr<const AccountCodeSets> sets,
                                std::shared_ptr<ProfileData> profile) {
  runner.profile = std::move(profile);
  runner.code_sets = std::move(sets);
  // Built from the member, because `sets` has already been moved from at this point.
  runner.checker = runner.code_sets ? make_account_checker(runner.code_sets) : AccountChecker();
  runner.compiled.clear();
  runner.linked.clear();
  // The prologue was compiled with the old checker and profile too; load_first_rpt compiles it
  // again at the next request.
  runner.prologue.reset();
}

const FormCompileResult& compile_form_by_name(FormRunner& runner, const std::string& name,
                                              const std::filesystem::path& path) {
  // The key is compared exactly, so "abc" and "ABC" are two entries and are compiled separately.
  if (auto hit = runner.compiled.find(name); hit != runner.compiled.end()) return hit->second;
  CompileResult program;
  // A built-in text wins over a file of the same name; `path` is then not used.
  if (std::optional<std::string> text = system_form_source(name)) {
    // A built-in text is no file: not stamped, never profiled.
    program = compile_coefficient(split_system_text(*text), kFormMode, nullptr);
  } else {
    program = compile_source_file(path, runner_account_checker(runner), runner.profile,
                                  runner.stored_forms);
  }
  FormCompileResult result =
      program ? FormCompileResult(std::make_shared<const CompiledProgram>(std::move(*program)))
              : FormCompileResult(std::unexpect, program.error());
  // The reference stays valid while other names are inserted, but not after the entry is erased or
  // the cache cleared.
  return runner.compiled.emplace(name, std::move(result)).first->second;
}

SharedProgram find_compiled_form(FormRunner& runner, const std::string& name) {
  const FormCompileResult& result = compile_form_by_name(runner, name, form_path(runner, name));
  return result ? *result : nullptr;
}

RunOutput run_form(FormRunner& runner, std::string_view lookup, std::string_view shown,
                   const std::vector<FormEntry>& entries, VariableTable& variables,
                   RunEnvironment& environment) {
  const FormEntry* entry = nullptr;
  for (const FormEntry& candidate : entries) {
    // The first match decides, so with two entries of one name the later one is not reached.
    if (eq_ignore_case(candidate.name, lookup)) {
      entry = &candidate;
      break;
    }
  }
  if (entry == nullptr) return refusal(kFormMissing, shown);
  if (entry->kind == kCoefficientFileKind) return refusal(kFormBroken, shown);
  SharedProgram linked;
  // Keyed by the entry's own name, not by `lookup`, so requests in different letter case share one
  // linked program.
  if (auto hit = runner.linked.find(entry->name); hit != runner.linked.end()) {
    linked = hit->second;
  } else {
    const FormCompileResult& form =
        compile_form_by_name(runner, entry->name, form_path(runner, entry->name));
    if (!form) return refusal(kFormBroken, shown);
    // A copy of the handle: linking may compile the prologue, which never touches this map, but
    // the reference into the map must not be relied on across other calls.
    const SharedProgram compiled = *form;
    // build_form_program gets a copy of the compiled form. The cached one stays unlinked and can
    // be linked again after the library changes.
    linked = std::make_shared<const CompiledProgram>(build_form_program(runner, *compiled));
    runner.linked.emplace(entry->name, linked);
  }
  return run_program(linked, variables, environment);
}

CompileOptions client_compile_options(const std::optional<RunLimits>& limits) {
  CompileOptions options;
  // Without limits the default bound of CompileOptions stays in force.
  if (limits) options.max_elements = limits->additions;
  options.profiled = false;
  return options;
}

RunOutput compile_and_run_coefficient(FormRunner& runner, const std::filesystem::path& path,
                                      VariableTable& variables, RunEnvironment& environment) {
  CompileResult program = compile_source_file(path, runner_account_checker(runner), runner.profile,
                                              client_compile_options(environment.policy.limits));
  if (!program) {
    const CompileError& error = program.error();
    RunOutput out;
    out.error = RunError{"E-26: " + join_place(error.line, error.position, error.message), 0, 0};
    return out;
  }
  auto linked =
      std::make_shared<const CompiledProgram>(build_form_program(runner, std::move(*program)));
  return run_program(std::move(linked), variables, environment);
}

void refresh_form_features(FormRunner& runner, std::vector<FormEntry>& entries) {
  const SharedProgram prologue = load_first_rpt(runner);
  for (FormEntry& entry : entries) {
    // Blank rows and group headings are no forms and keep their flags.
    if (entry.name.empty() || entry.name == " ") continue;
    const std::filesystem::path path = form_path(runner, entry.name);
    FeatureFlags flags{};
    // An entry with neither file nor built-in text is not compiled, so no failure is cached for it
    // and its own flags count as zero.
    if (platform::exists(path) || system_form_source(entry.name)) {
      const FormCompileResult& form = compile_form_by_name(runner, entry.name, path);
      if (form) flags = (*form)->features;
    }
    if (prologue) {
      // The prologue runs with each form, so a feature it uses is a feature of the form: own flags
      // 0 1 0 and prologue 1 0 0 give 1 1 0. The sum starts from zero, so old flags of the entry
      // do not linger.
      for (std::size_t k = 0; k < flags.size(); ++k) flags[k] |= prologue->features[k];
    }
    entry.features = flags;
  }
}

}  // namespace qor
