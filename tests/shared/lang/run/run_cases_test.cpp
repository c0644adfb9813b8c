// Runs every program case under run/cases/<family>/ (see run_case.hpp for the file format).
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/lang/run/run_case.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

fs::path cases_root() { return fs::path(QOR_TEST_SOURCE_DIR) / "shared/lang/run/cases"; }

std::vector<std::string> case_names() {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(cases_root())) {
    if (entry.is_regular_file() && entry.path().extension() == ".txt") {
      names.push_back(fs::relative(entry.path(), cases_root()).string());
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

class RunCaseTest : public ::testing::TestWithParam<std::string> {};

TEST_P(RunCaseTest, RunsAsExpected) {
  const testing::RunCase c = testing::read_run_case(cases_root() / GetParam());
  VariableTable variables = variable_table_new();
  RunEnvironment environment;
  environment.coefficient_mode = c.coefficient;
  environment.input_lines.input_enabled = c.input.has_value();
  if (c.input) environment.input_lines.lines = *c.input;
  const RunOutput out = testing::run_source(c.source, variables, environment);

  if (c.error) {
    ASSERT_TRUE(out.error.has_value()) << "no error";
    EXPECT_EQ(out.error->message, *c.error);
  } else {
    EXPECT_FALSE(out.error.has_value()) << (out.error ? out.error->message : "");
  }
  if (c.output) {
    EXPECT_EQ(out.lines, *c.output);
  }
  if (c.pending) {
    EXPECT_EQ(out.pending_line.value_or("<none>"), *c.pending);
  }
  if (c.result) {
    ASSERT_TRUE(out.result.has_value());
    EXPECT_EQ(testing::value_text(*out.result), *c.result);
  }
  for (const auto& [name, expected] : c.vars) {
    const ExprValue v = name.starts_with('$') ? var_get_cell(variables, kResultCell)
                                              : var_get(variables, testing::nth_char(name, 0),
                                                        testing::nth_char(name, 1));
    EXPECT_EQ(testing::value_text(v), expected) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RunCaseTest, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param;
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qor
