// Runs every form case under cases/<family>/<case>/ (see form_case.hpp for the folder layout):
// the forms list built from the case's files, forms run through the runner with its prologue
// and library, the library as the dispatcher compiles it, the feature flags, and the response
// cache driven step by step.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/temp_folder.hpp"
#include "shared/forms/form_case.hpp"
#include "shared/forms/form_library.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/forms/forms_list.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/lang/program/compiler.hpp"
#include "support/case_files.hpp"
#include "support/skips.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

// The source folder comes from a macro set by the build, so the cases are found from whatever
// directory the tests are started in.
fs::path cases_root() { return fs::path(QOR_TEST_SOURCE_DIR) / "shared/forms/cases"; }

// Each name is a folder relative to cases_root(). It comes back as GetParam() and is joined to the
// root again in the test body.
std::vector<std::string> case_names() { return testing::case_folders(cases_root(), "case.txt"); }

// Writes one digit per flag in array order, with a nonzero value of whatever size shown as 1: {0,
// 0, 0, 1, 0, 1, 0, 0, 0} gives "000101000".
std::string flag_text(const FeatureFlags& flags) {
  std::string out;
  for (std::uint8_t f : flags) out += f != 0 ? '1' : '0';
  return out;
}

// The common result of every action, so that one set of checks at the end of the test serves them
// all. An absent pending line is distinct from an empty one.
struct Outcome {
  std::vector<std::string> lines;
  std::optional<std::string> pending;
  std::optional<std::string> error;
};

// Takes the run's output by value so that its lines can be moved out. Of an error only the message
// is kept.
Outcome from_run(RunOutput out) {
  return Outcome{std::move(out.lines), std::move(out.pending_line),
                 out.error ? std::optional<std::string>(out.error->message) : std::nullopt};
}

std::vector<std::string> split_answer(const std::string& text) {
  // An empty field means an answer of no lines, not an answer of one empty line.
  if (text.empty()) return {};
  return testing::split_on(text, ';');
}

// Steps: "store|key|form|l1;l2|pending", "lookup|key|l1;l2|pending" (or "lookup|key|none"),
// "invalidate", "clear", "file|name" (the answer file exists). Each lookup gives one line.
Outcome run_cache_steps(const fs::path& data_dir, const std::vector<std::string>& steps,
                        const CacheBounds& bounds) {
  Outcome outcome;
  // One cache lives through all the steps, so each step sees what the earlier ones stored or
  // invalidated.
  FormResponseCache cache = read_cache_config(data_dir);
  for (const std::string& step : steps) {
    // Fields are indexed directly, so a store step needs at least four and a lookup or file step
    // two.
    const std::vector<std::string> f = testing::split_on(step, '|');
    if (f[0] == "store") {
      CachedAnswer answer{split_answer(f[3]), std::nullopt};
      if (f.size() > 4) answer.pending = f[4];
      // The other arguments are the same for every store, so cases can vary only the key, the
      // form, the answer and the bounds.
      cache_store(cache, f[1], 1, f[2], answer, 5, nullptr, bounds);
    } else if (f[0] == "lookup") {
      const auto found = cache_lookup(cache, f[1]);
      if (!found) {
        outcome.lines.push_back("none");
        continue;
      }
      std::string line = fmt::format("{}", fmt::join(found->lines, ";"));
      // Lines "a" and "b" with pending "p" print as "a;b|p". An empty pending line still leaves a
      // trailing bar, which tells it from none.
      if (found->pending) line += "|" + *found->pending;
      outcome.lines.push_back(line);
    } else if (f[0] == "invalidate") {
      cache_invalidate(cache);
    } else if (f[0] == "clear") {
      cache_clear(cache);
    } else if (f[0] == "file") {
      outcome.lines.push_back(
          fmt::format("{} {}", f[1], fs::exists(data_dir / "CACHE" / f[1]) ? "exists" : "absent"));
    } else if (f[0] == "entries") {
      // Entries are printed whether valid or not, which lets a case see what an invalidation
      // leaves in the cache.
      for (const CacheEntry& e : cache.entries) {
        outcome.lines.push_back(fmt::format("{} {} {}", e.file_name, e.valid, e.key));
      }
    }
  }
  return outcome;
}

// A built-in whose body is not in this build answers as an unknown function.
bool builtin_available(const std::string& name) {
  // The probe is a one-line program that calls the built-in without arguments. A name that does
  // not even compile counts as unavailable.
  auto program = compile_coefficient({"x = [" + name + "]"}, kFormMode, nullptr);
  if (!program) return false;
  VariableTable variables = variable_table_new();
  RunEnvironment env;
  const RunOutput out =
      run_program(std::make_shared<const CompiledProgram>(std::move(*program)), variables, env);
  // Other run errors still count as available, since the call without arguments may fail for
  // reasons of its own.
  return !out.error || out.error->message.find("Неизвестная функция") == std::string::npos;
}

// True when two files of the case folder differ only in case (B.LIB and b.lib), which a
// case-blind file system cannot hold side by side.
bool has_names_differing_in_case(const fs::path& case_dir) {
  // Whole paths are compared, not bare names, so X/B.LIB and Y/b.lib do not clash.
  std::set<std::string> seen;
  for (const auto& entry : fs::recursive_directory_iterator(case_dir)) {
    std::string name = entry.path().generic_string();
    // The character goes in as unsigned char because tolower is undefined for negative values,
    // which non-ASCII bytes can be.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    if (!seen.insert(std::move(name)).second) return true;
  }
  return false;
}

class FormCaseTest : public ::testing::TestWithParam<std::string> {};

// Copies the case into a temporary folder, performs its one action there and compares only the
// parts of the outcome that the case states. An error is the exception: when the case names none,
// one must not occur.
TEST_P(FormCaseTest, AnswersAsExpected) {
  const fs::path case_dir = cases_root() / GetParam();
  const testing::FormCase c = testing::read_form_case(case_dir / "case.txt");
  for (const std::string& name : c.needs) {
    if (!builtin_available(name)) GTEST_SKIP() << "the built-in " << name << " is not built";
  }
  if (has_names_differing_in_case(case_dir)) QOR_SKIP_WITHOUT_NAMES_DIFFERING_IN_CASE();
  testing::TempFolder folder;
  const fs::path data = folder.path();
  testing::install_case_files(case_dir, data, c);

  const std::string verb = c.action.substr(0, c.action.find(' '));
  // "run A B" splits into "run" and "A B". The missing space needs its own branch, because npos +
  // 1 wraps to 0 and would return the whole action as the argument.
  const std::string argument =
      c.action.find(' ') == std::string::npos ? "" : c.action.substr(c.action.find(' ') + 1);
  Outcome outcome;
  FormRunner runner = new_form_runner(data);
  VariableTable variables = variable_table_new();
  RunEnvironment env;
  // Input given as an empty list still enables input, while a case without input leaves it
  // disabled.
  env.request.input_lines.input_enabled = c.input.has_value();
  if (c.input) env.request.input_lines.lines = *c.input;
  if (verb == "list") {
    auto list = build_forms_list(data, nullptr, c.coefficients);
    ASSERT_TRUE(list) << list.error().message;
    for (const FormEntry& e : list->entries) {
      // The brackets make an empty or blank name visible in the expected output.
      outcome.lines.push_back(fmt::format("{} [{}] {}", e.kind, e.name, e.title));
    }
  } else if (verb == "run" || verb == "library-run") {
    if (verb == "library-run") {
      // A library that fails to compile is a result to compare, not a test failure: its message
      // becomes the outcome and the run below is skipped.
      auto library = compile_library(data);
      if (!library) {
        outcome.error = library.error().message;
      } else {
        form_runner_reset_programs(runner, *library);
      }
    }
    if (!outcome.error) {
      auto list = build_forms_list(data, nullptr, c.coefficients);
      ASSERT_TRUE(list) << list.error().message;
      outcome = from_run(run_form(runner, argument, argument, list->entries, variables, env));
    }
  } else if (verb == "run-file") {
    outcome = from_run(compile_and_run_coefficient(runner, data / argument, variables, env));
  } else if (verb == "features") {
    // The case's coefficients are not passed here, unlike in the list and run actions.
    auto list = build_forms_list(data, nullptr, {});
    ASSERT_TRUE(list) << list.error().message;
    // Fills the features of the entries in place, so it has to come before they are printed.
    refresh_form_features(runner, list->entries);
    for (const FormEntry& e : list->entries) {
      if (!e.name.empty() && e.name != " ") {
        outcome.lines.push_back(fmt::format("{} {}", e.name, flag_text(e.features)));
      }
    }
  } else if (verb == "cache") {
    CacheBounds bounds;
    if (c.cache_bounds) bounds = CacheBounds{c.cache_bounds->first, c.cache_bounds->second};
    outcome = run_cache_steps(data, c.steps, bounds);
  } else {
    // FAIL also returns from the test, so a misspelled action never reaches the comparisons with
    // an empty outcome.
    FAIL() << "unknown action " << c.action;
  }

  if (outcome.error) {
    // A file of the folder is named with the system's separator: "DATA\BAD.LIB" on Windows.
    for (const auto& [place, name] :
         {std::pair{(data / "").string(), "DATA/"}, std::pair{data.string(), "DATA"}}) {
      // The path with its separator is replaced first, so "/tmp/x/BAD.LIB" becomes "DATA/BAD.LIB";
      // the bare path follows. The search restarts after each replacement and ends when the path
      // no longer occurs.
      for (std::size_t at; (at = outcome.error->find(place)) != std::string::npos;) {
        outcome.error->replace(at, place.size(), name);
      }
    }
  }
  if (c.error) {
    EXPECT_EQ(outcome.error.value_or("<no error>"), *c.error);
  } else {
    // The message is streamed only when the expectation fails, so the error is dereferenced only
    // when there is one.
    EXPECT_FALSE(outcome.error) << *outcome.error;
  }
  if (c.output) {
    EXPECT_EQ(outcome.lines, *c.output);
  }
  if (c.pending) {
    EXPECT_EQ(outcome.pending.value_or("<none>"), *c.pending);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, FormCaseTest, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           // GoogleTest accepts only letters, digits and underscores here, so
                           // "run/two-forms" becomes "run_two_forms". Names must also stay unique,
                           // so two case folders may not differ in punctuation alone.
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qor
