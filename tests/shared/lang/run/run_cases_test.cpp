// Runs every program case under run/cases/<family>/ (see run_case.hpp for the file format).
#include <gtest/gtest.h>

#include <algorithm>

#include "shared/lang/run/run_case.hpp"
#include "support/case_files.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

fs::path cases_root() { return fs::path(QOR_TEST_SOURCE_DIR) / "shared/lang/run/cases"; }

std::vector<std::string> case_names() { return testing::case_files(cases_root(), ".txt"); }

class RunCaseTest : public ::testing::TestWithParam<std::string> {};

RunEnvironment case_environment(const testing::RunCase& c) {
  RunEnvironment environment;
  environment.policy.coefficient_mode = c.coefficient;
  environment.request.input_lines.input_enabled = c.input.has_value();
  if (c.input) environment.request.input_lines.lines = *c.input;
  return environment;
}

// The lines as the answer file gets them: Cp866, an LF inside a line as CR LF, each closed by
// CR LF.
Bytes written(const std::vector<std::string>& lines) {
  Bytes bytes;
  for (const std::string& line : lines) {
    std::size_t start = 0;
    for (std::size_t lf; (lf = line.find('\n', start)) != std::string::npos; start = lf + 1) {
      bytes += to_cp866_bytes(std::string_view(line).substr(start, lf - start));
      bytes += as_bytes("\r\n");
    }
    bytes += to_cp866_bytes(std::string_view(line).substr(start));
    bytes += as_bytes("\r\n");
  }
  return bytes;
}

TEST_P(RunCaseTest, RunsAsExpected) {
  const testing::RunCase c = testing::read_run_case(cases_root() / GetParam());
  VariableTable variables = variable_table_new();
  RunEnvironment environment = case_environment(c);
  const RunOutput out = testing::run_source(c.source, variables, environment);

  // A form answering to the box keeps its lines encoded: the same run gives the same bytes, and
  // texts (the same texts) whenever a line is an error line or holds a line feed.
  VariableTable encoded_variables = variable_table_new();
  RunEnvironment encoded_environment = case_environment(c);
  encoded_environment.policy.encoded_lines = true;
  const RunOutput encoded = testing::run_source(c.source, encoded_variables, encoded_environment);
  const bool needs_texts = std::ranges::any_of(out.lines, [](const std::string& line) {
    return line.starts_with("E-") || line.find('\n') != std::string::npos;
  });
  if (needs_texts || c.coefficient) {
    EXPECT_EQ(encoded.lines, out.lines);
    EXPECT_TRUE(encoded.encoded.empty());
  } else {
    EXPECT_TRUE(encoded.lines.empty());
    EXPECT_EQ(encoded.encoded, written(out.lines));
  }
  EXPECT_EQ(encoded.pending_line, out.pending_line);
  EXPECT_EQ(encoded.error.has_value(), out.error.has_value());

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
