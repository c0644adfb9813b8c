// What a run counts into its profile record: each instruction once in the record's list and
// once per execution while counting, the program file's runs, the profile areas (also while the
// record is not enabled) and the built-in calls; after the run nothing is current.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/profiler/profile_data.hpp"

namespace qor {
namespace {

std::shared_ptr<const CompiledProgram> compile(const std::vector<std::string>& lines) {
  auto compiled = compile_coefficient(lines, kFormMode, nullptr);
  EXPECT_TRUE(compiled);
  return std::make_shared<const CompiledProgram>(std::move(*compiled));
}

struct Counted {
  std::uint64_t executions = 0;  // the sum of instruction_counts
  std::size_t listed = 0;
  std::uint64_t abs_calls = 0;
  std::uint64_t entries = 0;
  std::uint64_t exits = 0;
  std::uint64_t runs = 0;
};

Counted run_counted(bool enabled, bool counting, int times) {
  auto data = new_profile_data();
  ProfileHandle handle(data, enabled);
  const auto program =
      compile({"*{{{", "s = 0", "for i = 1 to 3", "s = s + [ABS(-i)]", "endfor", "*}}}"});
  for (int t = 0; t < times; ++t) {
    VariableTable variables = variable_table_new();
    RunEnvironment environment;
    environment.policy.profile = data;
    environment.policy.coefficient_mode = counting;
    environment.policy.program_name = "koef.rpt";
    const RunOutput out = run_program(program, variables, environment);
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(data->current_instruction, nullptr);
    EXPECT_EQ(data->current_builtin, 0u);
    EXPECT_EQ(data->current_file, "");
  }
  Counted c;
  for (const auto& n : data->instruction_counts) c.executions += n;
  c.listed = data->instructions.size();
  c.abs_calls = data->builtin_counts[110];
  c.entries = data->region_entries;
  c.exits = data->region_exits;
  c.runs = profile_file_runs(*data, "KOEF.RPT");
  return c;
}

TEST(ProfileRunTest, CountsByTheRecordAndTheRunFlags) {
  const Counted on = run_counted(true, true, 2);
  EXPECT_GT(on.executions, on.listed);  // the loop body runs three times a run
  EXPECT_GT(on.listed, 0u);
  EXPECT_EQ(on.abs_calls, 6u);
  EXPECT_EQ(on.entries, 2u);
  EXPECT_EQ(on.exits, 2u);
  EXPECT_EQ(on.runs, 2u);

  const Counted once = run_counted(true, true, 1);
  EXPECT_EQ(once.listed, on.listed);  // a second run lists nothing new
  EXPECT_EQ(once.executions * 2, on.executions);

  const Counted report_form = run_counted(true, false, 1);  // not a coefficient run
  EXPECT_EQ(report_form.executions, 0u);
  EXPECT_EQ(report_form.abs_calls, 0u);
  EXPECT_EQ(report_form.listed, once.listed);
  EXPECT_EQ(report_form.runs, 1u);

  const Counted off = run_counted(false, true, 1);  // NOPROFIL: only the areas count
  EXPECT_EQ(off.executions, 0u);
  EXPECT_EQ(off.listed, 0u);
  EXPECT_EQ(off.abs_calls, 0u);
  EXPECT_EQ(off.runs, 0u);
  EXPECT_EQ(off.entries, 1u);
  EXPECT_EQ(off.exits, 1u);
}

}  // namespace
}  // namespace qor
