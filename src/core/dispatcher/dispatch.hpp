// The dispatcher of directive lines and the one shape of a directive handler. directive_request
// makes a line's request, looking its requester up (the one lookup of a line); dispatch_request
// builds the call record, finds the row of the directive's letter in the table it is handed,
// runs the checks the row asks for, and counts the directive. The rows live with the handlers in
// core/directives (directive_table.cpp), and the transport hands them down, so this folder never
// includes a directive's header. A row holds every fact of its directive: the transport reads
// from it what a request needs before any line runs, the dispatch what it checks before the
// handler.
//
// A handler answers its refusals as lines of the answer; it fails (an error value) only with an
// internal error, which the transport answers as such and which rolls the request back. It notes
// in the call what it changed of what the base keeps (line_changes.hpp), which the dispatch hands
// back with the answer; the duties of those changes are not the handler's (change_duties.hpp).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/box/request_header.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/dispatcher/line_changes.hpp"
#include "shared/base/rights.hpp"
#include "shared/error.hpp"

namespace qor {

struct BasicDispatcher;
struct RequestRun;
// Its parts (basic_dispatcher.hpp), which the helpers of a handler take alone.
struct DispatcherSettings;
struct DispatcherMarks;
struct DispatcherKnowledge;
struct DispatcherServices;

// What a handler is given for one directive line.
struct DirectiveCall {
  BasicDispatcher& dispatcher;
  const DirectiveRequest& request;
  // The request's requester; null only in a handler whose row serves an unknown requester.
  const UserRights* requester;
  // The directive text after its letter, as the row's ArgumentForm gives it.
  std::string_view args;
  DirectiveAnswer& answer;
  // What the request's lines share (its clock, its stop, its answer so far); null for a line
  // dispatched alone.
  RequestRun* run = nullptr;
  // What the handler changed, as it notes it.
  LineChanges changes{};
};

using DirectiveHandler = Status(DirectiveCall& call);

// What the dispatch makes of the text after the letter before the handler runs.
enum class ArgumentForm : std::uint8_t {
  kAsWritten,   // the handler reads it as it is, blanks kept
  kAfterBlank,  // a blank right after the letter (else E-04); the handler gets what follows the
                // blanks, perhaps nothing
  kNonEmpty,    // as kAfterBlank, and something after the blanks (else E-01)
};

// What the dispatch answers a requester the rights table does not know, once the argument
// passed. The transport refuses such a request before it runs a line; only a line dispatched
// alone (a test, a tool) reaches a handler so.
struct UnknownRequester {
  enum class Answer : std::uint8_t {
    kServed,   // the handler runs with a null requester and answers by its own rule
    kLine,     // the text as one line
    kPending,  // the text as the pending line, written without a line end
  };
  Answer answer = Answer::kServed;
  std::string_view text;
};

// What else a row says of its directive, as bits of DirectiveEntry::facts.
enum DirectiveFact : std::uint8_t {
  kOpensTxn = 1U << 0,         // its request gets a transaction folder in the box
  kChangesAccounts = 1U << 1,  // its request's batch keeps the chart to put back
  kTakesProgram = 1U << 2,     // every line after it in the request is its program
  kRunsWhileWOn = 1U << 3,     // not refused with E-94 while W ON holds
  kTouchesBatch = 1U << 4,     // the open batch is marked touched once the checks passed
  kHasHelp = 1U << 5,          // ? answers HELP\<letter>.HLP for it
  // It compiles or posts against the chart and the operation kinds (a run, an entry, a rebuild,
  // the count of accounts S reports): what a change of the chart left to do (change_duties.hpp)
  // is done before its handler runs.
  kUsesKinds = 1U << 6,
};

// One row of the table of directives.
struct DirectiveEntry {
  char32_t letter;  // as directive_letter gives it: a..z upper-cased
  DirectiveHandler& handler;
  ArgumentForm argument = ArgumentForm::kAsWritten;
  UnknownRequester unknown;
  std::uint8_t facts = 0;  // DirectiveFact bits

  bool has(DirectiveFact fact) const { return (facts & fact) != 0; }
};

// The rows of the directives, each letter once.
using DirectiveTable = std::span<const DirectiveEntry>;

// The row of a letter; null for a letter no directive has.
const DirectiveEntry* find_directive(DirectiveTable directives, char32_t letter);
// Whether the directive of a line (its text) has a row with the fact.
bool directive_has(DirectiveTable directives, std::string_view directive, DirectiveFact fact);

// The request of one line sent by `client` (the request file's stem), its requester found in
// the rights table.
DirectiveRequest directive_request(const RightsTable& users, RequestHeader header,
                                   std::string client = {});

// One line's answer and what it changed.
struct DispatchedLine {
  DirectiveAnswer answer;
  LineChanges changes;
};

// Executes one directive line by the row of its letter in `directives` (none: E-04); a failure is
// an internal error of a handler, or of the duties a change left that its row needs done first
// (kUsesKinds). An empty line answers nothing; while W ON holds, every letter whose row does not
// run then is refused with E-94. Every other directive whose handler succeeded is counted in the
// statistics, a refusal included. `run` is the request's, when the line is one of a request's; the
// duties of the line's changes are left to the request's end (after_changes).
Result<DispatchedLine> dispatch_line(BasicDispatcher& dispatcher, DirectiveTable directives,
                                     const DirectiveRequest& request, RequestRun* run);
// A line dispatched alone (a test, a tool): dispatch_line, then the duties of its changes at once.
Result<DirectiveAnswer> dispatch_request(BasicDispatcher& dispatcher, DirectiveTable directives,
                                         const DirectiveRequest& request,
                                         RequestRun* run = nullptr);

}  // namespace qor
