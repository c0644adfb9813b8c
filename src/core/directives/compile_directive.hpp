// Directive C: the program lines that follow the C line of a request are written where G keeps
// its programs (never a form of the data directory), read back, compiled as a coefficient file
// and removed. The answer
// is "Ok" or the first compile error as one E-35 line; the program is never run and the compiled
// code is dropped. Every refusal is an answer line; the handler itself never fails.
#pragma once

#include "core/dispatcher/dispatch.hpp"

namespace qor {

Status c_directive(DirectiveCall& call);

}  // namespace qor
