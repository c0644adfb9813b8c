// The dispatcher of directive lines and the one shape of a directive handler. directive_request
// makes a line's request, looking its requester up (the one lookup of a line); dispatch_request
// builds the call record, picks the handler by the directive's letter from the table it is
// handed, runs the checks the row asks for, and counts the directive. The rows of letters and
// handlers live with the handlers in core/directives (directive_table.cpp), and the transport
// hands them down, so this folder never includes a directive's header.
//
// A handler answers its refusals as lines of the answer; it fails (an error value) only with an
// internal error, which the transport answers as such and which rolls the request back. A letter
// whose handler is not built yet fails the same way (missing_handler).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/box/request_header.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "shared/base/rights.hpp"
#include "shared/error.hpp"

namespace qor {

struct BasicDispatcher;
// Its parts (basic_dispatcher.hpp), which the helpers of a handler take alone.
struct DispatcherSettings;
struct DispatcherMarks;
struct DispatcherKnowledge;
struct DispatcherServices;

// What a handler is given for one directive line.
struct DirectiveCall {
  BasicDispatcher& dispatcher;
  const DirectiveRequest& request;
  // The request's requester. Never null in a handler whose row has journal_checks.
  const UserRights* requester;
  // The directive text after its letter, blanks kept; in a handler whose row has journal_checks,
  // what follows those blanks, never empty.
  std::string_view args;
  DirectiveAnswer& answer;
};

using DirectiveHandler = Status (*)(DirectiveCall& call);

// One row of the table of directives.
struct DirectiveEntry {
  char32_t letter;  // as directive_letter gives it: a..z upper-cased
  // Null while the directive's handler is not built: the directive fails with missing_handler.
  DirectiveHandler handler;
  // The checks A, D, K, O and P share run before the handler, in this order: a blank right after
  // the letter (else E-04), something after the blanks (else E-01), a known requester (else
  // E-04). Only when they pass is the open batch marked touched and the handler run.
  bool journal_checks;
};

// The rows of the directives, each letter once.
using DirectiveTable = std::span<const DirectiveEntry>;

// What follows the blanks after the letter (call.args as the dispatcher gives it); none after
// the E-04 line (no blank right after the letter) or the E-01 line (nothing after the blanks).
std::optional<std::string_view> argument_after_blank(DirectiveCall& call);

// The failure of a directive whose work needs a subsystem the server does not have yet: the
// request is rolled back and answered as an internal error instead of being answered as done.
Status missing_handler(char32_t letter);

// The request of one line sent by `client` (the request file's stem), its requester found in
// the rights table.
DirectiveRequest directive_request(const RightsTable& users, RequestHeader header,
                                   std::string client = {});

// Executes one directive line by the row of its letter in `directives` (none: E-04); a failure is
// an internal error of a handler. An empty line answers nothing; while W ON holds, every letter
// but W is refused with E-94. Every other directive whose handler succeeded is counted in the
// statistics, a refusal included.
Result<DirectiveAnswer> dispatch_request(BasicDispatcher& dispatcher, DirectiveTable directives,
                                         const DirectiveRequest& request);

}  // namespace qor
