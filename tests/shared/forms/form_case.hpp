// The form cases (errors show the data directory as DATA): one folder per case under
// cases/<family>/, holding the form files of a small data directory (UTF-8 in the repository,
// written in Cp866 for the run) and case.txt:
//   do: list | run NAME | run-file FILE | library | features | recompile
//       | cache                      what the case does (see form_cases_test.cpp)
//   input: a|b|...                    answer lines of questions ("input:" alone: none)
//   dirs: X.RPT|Y.LIB                 folders made in the data directory
//   coefficients: A|B                 names the posting descriptions use as coefficient files
//   needs: NAME                       a built-in function the case needs (skipped without it)
//   cache bounds: ENTRIES BYTES        the bounds of the cache steps (the server's by default)
//   --- steps                         cache steps, one a line
//   --- output                        expected lines; a final "¶" keeps trailing blanks
//   --- pending                       the expected unfinished last line
//   --- error                         the expected error text
// Lines beginning with "#" before the first section are comments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "platform/fs.hpp"
#include "shared/encoding.hpp"

namespace qor::testing {

struct FormCase {
  std::string action;
  std::optional<std::vector<std::string>> input;
  std::vector<std::string> dirs;
  std::vector<std::string> coefficients;
  std::vector<std::string> needs;
  std::vector<std::string> steps;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> cache_bounds;
  std::optional<std::vector<std::string>> output;
  std::optional<std::string> pending;
  std::optional<std::string> error;
};

inline std::vector<std::string> split_on(const std::string& text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = text.find(sep, start);
    out.push_back(text.substr(start, at - start));
    if (at == std::string::npos) break;
    start = at + 1;
  }
  return out;
}

inline std::string unmark(std::string line) {
  if (line.ends_with("¶")) line.resize(line.size() - std::string_view("¶").size());
  return line;
}

inline FormCase read_form_case(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  FormCase c;
  std::string section;
  std::string line;
  std::istringstream lines(buffer.str());
  while (std::getline(lines, line)) {
    if (line.starts_with("--- ")) {
      section = line.substr(4);
      if (section == "output") c.output.emplace();
      continue;
    }
    if (section.empty()) {
      if (line.starts_with("do: ")) c.action = line.substr(4);
      if (line == "input:") c.input.emplace();  // input enabled, no answer lines
      if (line.starts_with("input: ")) c.input = split_on(line.substr(7), '|');
      if (line.starts_with("dirs: ")) c.dirs = split_on(line.substr(6), '|');
      if (line.starts_with("coefficients: ")) c.coefficients = split_on(line.substr(14), '|');
      if (line.starts_with("needs: ")) c.needs.push_back(line.substr(7));
      if (line.starts_with("cache bounds: ")) {
        const std::vector<std::string> n = split_on(line.substr(14), ' ');
        c.cache_bounds.emplace(std::stoull(n.at(0)), std::stoull(n.at(1)));
      }
      continue;
    }
    line = unmark(line);
    if (section == "steps") c.steps.push_back(line);
    if (section == "output") c.output->push_back(line);
    if (section == "pending") c.pending = c.pending ? *c.pending + "\n" + line : line;
    if (section == "error") c.error = line;
  }
  return c;
}

// Every file of the case folder but case.txt, in Cp866, into `data_dir` (folders kept).
inline void install_case_files(const std::filesystem::path& case_dir,
                               const std::filesystem::path& data_dir, const FormCase& c) {
  for (const auto& entry : std::filesystem::recursive_directory_iterator(case_dir)) {
    if (!entry.is_regular_file() || entry.path().filename() == "case.txt") continue;
    const auto relative = std::filesystem::relative(entry.path(), case_dir);
    std::filesystem::create_directories((data_dir / relative).parent_path());
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    (void)platform::write_file(data_dir / relative, BytesView(to_cp866_bytes(text.str())));
  }
  for (const std::string& dir : c.dirs) std::filesystem::create_directories(data_dir / dir);
}

}  // namespace qor::testing
