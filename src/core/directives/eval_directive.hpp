// Directive E, which evaluates one expression of the form language for the requester and answers
// its value, and the run environment that the dispatcher lends to the program runs of a request.
// Without a chart of accounts E evaluates with the simple host; otherwise with a full run context
// over the base, after bringing the balances up to date. A question of the expression comes back
// as its text. Never fails: every error is an answer text.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "shared/lang/run/run_context.hpp"

namespace qor {

// The run environment of a program of the request: the base's stores and chart, the request's
// named values, the requester's rights (user lookups only with the U right; directive E adds
// the restriction of a requester without the E right), the outline of the operation kinds and the record counts
// of the journal months, the journal-query hook, the interrupt probe and the snapshot hook of the
// open batch. File names stay in the data directory, and the run keeps to the dispatcher's
// program limits.
RunEnvironment new_request_run_environment(BasicDispatcher& dispatcher, const RequestHeader& header,
                                           const UserRights* requester);

// The interrupt probe of a request's program runs: the box scan of long work is made (which
// raises the interrupt flag for a stop or a B of a user with the U right) and the flag read.
CancelCheck request_cancel_check(const DispatcherServices& services);

// The value of the expression for the requester (null: unknown, restricted), or its error text
// (also the text of a failed rebuild).
Result<std::expected<ExprValue, std::string>> e_directive_value(BasicDispatcher& dispatcher,
                                                                std::string_view text,
                                                                const DirectiveRequest& request,
                                                                const UserRights* requester);

// Each trailing "0" becomes a blank; the length stays.
std::string strip_trailing_zeros(std::string_view text);

// The answer of an E result: a text between apostrophes, a number in 33 characters with 22
// decimals and its trailing zeros blanked, a question alone (a menu question without line end),
// any other error text as a line.
void add_e_result(const std::expected<ExprValue, std::string>& result, DirectiveAnswer& answer);

// Directive E: checks the blank after the letter, evaluates and shapes the answer.
Status e_directive(DirectiveCall& call);

}  // namespace qor
