// Directive C: the program lines that follow the C line of a request are written to
// TEMP~~~~.RPT of the data directory, read back and compiled as a coefficient file. The answer
// is "Ok" or the first compile error as one E-35 line; the program is never run and the compiled
// code is dropped. Every refusal is an answer line; the handler itself never fails.
#pragma once

#include "core/dispatcher/dispatch.hpp"

namespace qor {

Status c_directive(DirectiveCall& call);

}  // namespace qor
