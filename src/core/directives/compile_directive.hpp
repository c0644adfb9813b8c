// Directive C: the program lines that follow the C line of a request are written to
// TEMP~~~~.RPT of the data directory, read back and compiled as a coefficient file. The answer
// is "Ok" or the first compile error as one E-35 line; the program is never run and the compiled
// code is dropped. Every refusal is an answer line; the handler itself never fails.
#pragma once

#include "core/box/request_header.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/directive_answer.hpp"

namespace qor {

void c_directive(BasicDispatcher& dispatcher, const DirectiveRequest& request,
                 DirectiveAnswer& answer);

}  // namespace qor
