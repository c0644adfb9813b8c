// The posting lines whose programs read a variable that nothing of their operation's posting
// assigns: neither the posting context (YR, MR, DR, WR, YC, MC, and A@ and DC before each line),
// nor a question on the kind's path, nor any posting program of the kind, wherever it assigns it.
// Every operation now posts with fresh variables, so such a read finds the empty cell, where a
// base may have relied on what an earlier operation left there. A variable named after "*" in
// an account word of a line is read by the line as a program's read is. Read from the compiled
// tree (variable_use.hpp); nothing is run.
#pragma once

#include <string>
#include <vector>

#include "shared/base/trees/cas_tree.hpp"

namespace qor {

struct CarriedVariableRead {
  std::string kind;                    // the names of the kind's path from the root, " / " between
  std::string line;                    // the first posting line of the kind with this program
  std::vector<std::string> variables;  // as the program writes them, in cell order
};

// One entry per program of a kind (a program file on several lines of a kind is one), in the
// order of the tree; none for a tree whose programs read only what is assigned.
std::vector<CarriedVariableRead> carried_variable_reads(const CasTree& kinds);

}  // namespace qor
