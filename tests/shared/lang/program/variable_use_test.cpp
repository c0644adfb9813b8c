/*
 * Checks which variables variable_use reports as read and as assigned. Each case is compiled,
 * joined to its library if it has one, and analysed; the two resulting maps are then flattened to
 * strings and compared with the table. The cases show that unreached code does not count, be it
 * behind a STOP or in a procedure nobody calls.
 */
#include "shared/lang/program/variable_use.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lang/program/compiler.hpp"

namespace qor {
namespace {

CompiledProgram compile_plain(std::string_view text) {
  CompileResult result = compile_coefficient_text(text);
  if (!result) ADD_FAILURE() << result.error().display();
  return result ? std::move(*result) : CompiledProgram{};
}

// The map is sorted by cell, so names come in cell order and not in the order of use: z = q + p
// gives "P Q".
std::string names(const std::map<std::uint16_t, std::string>& cells) {
  std::string out;
  for (const auto& [cell, name] : cells) out += (out.empty() ? "" : " ") + name;
  return out;
}

// What a program reads and assigns, a library linked after it as a posting program file is.
TEST(VariableUse, ReadsAndAssignsOfTheCodeTheProgramReaches) {
  struct Case {
    std::string_view what;
    std::string_view program;
    std::string_view library;  // linked after a STOP; empty: none
    std::string_view reads;
    std::string_view assigns;
  };
  const std::vector<Case> cases = {
      {"an assignment reads its expression", "x = y + 1", "", "Y", "X"},
      {"both branches and a loop body",
       "if a\nb = c\nelse\nd = e\nendif\nfor i = 1 to n\nf = g\n"
       "endfor",
       "", "A C E G I N", "B D F I"},
      {"the result variable lives in A@", "$ = $ * k", "", "K", "$"},
      {"a facts capture assigns, its other words read", "search ta ?A B", "", "B", "A"},
      {"a library procedure never called is no read", "x = 1", ": lib\nz = q\nreturn", "", "X"},
      {"one called is, its parameters assigned", "call lib 5\nx = 1",
       ": lib (p)\nz = q + p\nreturn", "P Q", "P X Z"},
      {"code after a STOP is not reached", "x = 1\nstop\ny = w", "", "", "X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CompiledProgram program = compile_plain(c.program);
    // Joined before the analysis, so that a call in the program can reach the library's label.
    if (!c.library.empty()) link_after_stop(program, compile_plain(c.library));
    const VariableUse use = variable_use(program);
    // Compared by the names as written, upper-cased by the compiler or not.
    std::string reads = names(use.reads);
    std::string assigns = names(use.assigns);
    for (std::string* text : {&reads, &assigns}) {
      // toupper is undefined for negative values, hence the step through unsigned char.
      for (char& ch : *text) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    EXPECT_EQ(reads, c.reads);
    EXPECT_EQ(assigns, c.assigns);
  }
}

}  // namespace
}  // namespace qor
