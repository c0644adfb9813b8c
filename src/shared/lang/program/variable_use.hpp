// What a compiled program does with the variables, by its code: the cells its instructions read
// and the cells they assign, over every instruction the program can reach from its first one
// (jumps, loops and label calls followed, those of statements and of expressions alike), so that
// a library linked after the program counts only for the procedures the program calls. Both
// branches of a condition and the body of every loop count, whether a run takes them or not.
// Reads are the variables of expressions (the query and the fallback of an account argument
// included), the fields of print lines and errors, a FOR's own variable at its end, and the
// variable that names a sub-account walk's account; assignments are "=", FOR, the questions, the
// output variable of a print line, the captures of facts statements, the parameters of a label
// and LOCAL. The result variable "$" lives in A@, as a run keeps it.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "shared/lang/program/program.hpp"

namespace qor {

struct VariableUse {
  // Cell -> the variable's name as the program first writes it (a one-letter name alone).
  std::map<std::uint16_t, std::string> reads;
  std::map<std::uint16_t, std::string> assigns;
};

VariableUse variable_use(const CompiledProgram& program);

// The name of a variable as a program writes it: one letter when the second is "?".
std::string variable_display_name(char32_t first, char32_t second);

}  // namespace qor
