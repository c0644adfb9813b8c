// The directives of forms: F lists the forms the requester may run (with "+" also the feature
// flags of each compiled form), R runs a report form of the base by name, G runs a program the
// client sends with the request. R and G run against current balances with the requester's
// rights; a question of the run becomes the whole answer of the request, and R answers may come
// from and go to the form response cache.
//
// Refusals are answer lines; a handler fails only when the balance rebuild it needs fails.
#pragma once

#include "core/dispatcher/dispatch.hpp"

namespace qor {

Status f_directive(DirectiveCall& call);
Status g_directive(DirectiveCall& call);
Status r_directive(DirectiveCall& call);

}  // namespace qor
