// Reading and running the program cases of the interpreter: a small program and its expected
// run beside it. A case file holds
//   run: form | coefficient       (optional; a form run by default)
//   input: none | a|b|...         (optional; "none" disables input, else the answer lines)
//   --- source
//   <program lines; a final "¶" marks the end of a line that ends in blanks>
//   --- output                    (the finished lines, each may end in "¶")
//   --- pending                   (the unfinished last line; more lines join with LF)
//   --- error                     (the run error's message)
//   --- result                    (the result value: a number, or 'text')
//   --- vars                      (lines XY=value checked after the run)
// Lines beginning with "#" before "--- source" are comments. Sections left out are not checked,
// except that no error is expected unless an error section is given.
#pragma once

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "shared/base/trees/account_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"

namespace qor::testing {

struct RunCase {
  bool coefficient = false;
  std::optional<std::vector<std::string>> input;  // none: input disabled
  std::vector<std::string> source;
  std::optional<std::vector<std::string>> output;
  std::optional<std::string> pending;
  std::optional<std::string> error;
  std::optional<std::string> result;
  std::vector<std::pair<std::string, std::string>> vars;
};

inline std::string strip_mark(std::string line) {
  if (line.ends_with("¶")) line.resize(line.size() - std::string_view("¶").size());
  return line;
}

inline std::vector<std::string> split_bar(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t bar = text.find('|', start);
    out.push_back(text.substr(start, bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  return out;
}

inline RunCase read_run_case(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  RunCase c;
  c.input.emplace();
  std::string section;
  std::string line;
  std::istringstream lines(buffer.str());
  while (std::getline(lines, line)) {
    if (line.starts_with("--- ")) {
      section = line.substr(4);
      if (section == "output") c.output.emplace();
      if (section == "pending") c.pending.emplace();
      continue;
    }
    if (section.empty()) {
      if (line == "run: coefficient") c.coefficient = true;
      if (line == "input: none") c.input.reset();
      if (line.starts_with("input: ") && line != "input: none") c.input = split_bar(line.substr(7));
      continue;
    }
    line = strip_mark(line);
    if (section == "source") {
      c.source.push_back(line);
    } else if (section == "output") {
      c.output->push_back(line);
    } else if (section == "pending") {
      c.pending = c.pending->empty() ? line : *c.pending + "\n" + line;
    } else if (section == "error") {
      c.error = line;
    } else if (section == "result") {
      c.result = line;
    } else if (section == "vars") {
      const std::size_t eq = line.find('=');
      c.vars.emplace_back(line.substr(0, eq), line.substr(eq + 1));
    }
  }
  return c;
}

inline std::string value_text(const ExprValue& v) {
  if (v.is_text()) return fmt::format("'{}'", v.text());
  return fmt::format("{}", v.number());
}

inline char32_t nth_char(std::string_view name, std::size_t n) {
  std::size_t pos = 0;
  char32_t c = '?';
  for (std::size_t k = 0; k <= n; ++k) c = pos < name.size() ? utf8_next(name, pos) : U'?';
  return c;
}

// Compiles the source as a form and runs it in the environment.
inline RunOutput run_source(const std::vector<std::string>& source, VariableTable& variables,
                            RunEnvironment& environment) {
  auto program = compile_coefficient(source, kFormMode, nullptr);
  if (!program) {
    RunOutput out;
    out.error = RunError{"compile: " + program.error().display(), 0, 0};
    return out;
  }
  return run_program(std::make_shared<const CompiledProgram>(std::move(*program)), variables,
                     environment);
}

// The account 50 with n sub-accounts, under the root.
inline AccountTree chart_with_subaccounts(int n) {
  std::vector<AccountNode> nodes(2);
  nodes[0].code = "00";
  nodes[0].parent = 0;
  nodes[0].children = {1};
  nodes[1].code = "50";
  nodes[1].parent = 0;
  for (int k = 1; k <= n; ++k) {
    nodes[1].children.push_back(nodes.size());
    AccountNode& sub = nodes.emplace_back();
    sub.code = fmt::format("50.{}", k);
    sub.parent = 1;
  }
  return AccountTree(std::move(nodes));
}

// Whether a program run when its time is up from the start ends inside its costly step, before
// the line "$ = 1" that follows the step sets the result: a step that charges its work looks up
// from it within itself and the run ends there, while one that does not finishes, and its run
// ends at the check made when it ends. Either way the run's error is the time bound's.
inline bool ends_within_itself(const std::vector<std::string>& source,
                               RunEnvironment& environment) {
  RunLimits limits;
  limits.seconds = 0;
  environment.policy.limits = limits;
  VariableTable variables = variable_table_new();
  const RunOutput out = run_source(source, variables, environment);
  EXPECT_TRUE(out.error && out.error->message.ends_with("вpемя исполнения (0 с)"))
      << (out.error ? out.error->message : "no error");
  return !(out.result && *out.result == ExprValue(1.0));
}

}  // namespace qor::testing
