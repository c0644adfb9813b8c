// Runs every case file under cases/<family>/: a small program and its expected compile result
// beside it. A case file holds
//   mode: form | plain
//   --- source
//   <program lines; a final "¶" marks the end of a line that ends in blanks>
//   --- expect          (the listing, one line per instruction)   or
//   --- error           (the error's display form)
//   --- features        (optional: the nine flags as nine digits)
// Lines beginning with "#" before "--- source" are comments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "shared/lang/program/compiler.hpp"
#include "shared/lang/program/listing.hpp"
#include "support/case_files.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

struct CaseFile {
  std::uint8_t mode = kFormMode;
  std::vector<std::string> source;
  std::optional<std::string> expect;
  std::optional<std::string> error;
  std::optional<std::string> features;
};

fs::path cases_root() { return fs::path(QOR_TEST_SOURCE_DIR) / "shared/lang/program/cases"; }

CaseFile read_case(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  CaseFile c;
  std::string section;
  std::string expect;
  std::string line;
  std::istringstream lines(buffer.str());
  while (std::getline(lines, line)) {
    if (line.starts_with("--- ")) {
      section = line.substr(4);
      if (section == "expect") c.expect.emplace();
      continue;
    }
    if (section.empty()) {
      if (line.starts_with("mode: ")) c.mode = line.substr(6) == "plain" ? kPlainMode : kFormMode;
      continue;
    }
    if (section == "source") {
      if (line.ends_with("¶")) line.resize(line.size() - std::string_view("¶").size());
      c.source.push_back(line);
    } else if (section == "expect") {
      *c.expect += line + "\n";
    } else if (section == "error") {
      c.error = line;
    } else if (section == "features") {
      c.features = line;
    }
  }
  return c;
}

std::vector<std::string> case_names() { return testing::case_files(cases_root(), ".txt"); }

class CompilerCase : public ::testing::TestWithParam<std::string> {};

TEST_P(CompilerCase, CompilesAsExpected) {
  const CaseFile c = read_case(cases_root() / GetParam());
  ASSERT_TRUE(c.expect || c.error) << "case without expectation";
  const CompileResult result = compile_coefficient(c.source, c.mode, nullptr);
  if (c.error) {
    ASSERT_FALSE(result.has_value()) << testing::program_listing(*result);
    EXPECT_EQ(result.error().display(), *c.error);
    return;
  }
  ASSERT_TRUE(result.has_value()) << result.error().display();
  EXPECT_EQ(testing::program_listing(*result), *c.expect);
  EXPECT_TRUE(links_in_range(*result));
  for (const CoefficientInstruction& ins : result->instructions) {
    EXPECT_EQ(ins.compiled_operands.size(), operand_texts(ins).size());
  }
  if (c.features) {
    std::string flags;
    for (std::uint8_t f : result->features) flags += static_cast<char>('0' + f);
    EXPECT_EQ(flags, *c.features);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, CompilerCase, ::testing::ValuesIn(case_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                           std::string name = info.param.substr(0, info.param.size() - 4);
                           for (char& ch : name) {
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace qor
