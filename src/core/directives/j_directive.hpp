// Directive J and the journal-query callback that form runs and directive E carry: both build the
// query context from the dispatcher and the request and run the journal query for the requester.
// Nothing here changes the dispatcher. J answers "E-04: непpавильная команда" for an unknown
// requester and nothing at all while the server has no operation index or working date; the
// callbacks answer no lines in those cases and never fail.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/journal/query.hpp"

namespace qor {

// The query context of a request over the dispatcher's state; nothing without an operation index
// or a working date.
std::optional<JournalQueryContext> journal_query_context(const BasicDispatcher& dispatcher,
                                                         const RequestHeader& header);

// Directive J; fails only when the query does.
Status j_directive(DirectiveCall& call);

// What a form run (and directive E) may ask of the journal: the requester's rights and the query
// context taken when the run was set up. It refers to the dispatcher's index and rights table and
// lives no longer than the directive that made it.
struct JournalQueryHook {
  std::optional<UserRights> rights;            // absent only in the hook of E
  std::optional<JournalQueryContext> context;  // absent without an index or a working date
};

// The hook of a form run of G or R for the requester.
JournalQueryHook make_journal_query_hook(const BasicDispatcher& dispatcher,
                                         const RequestHeader& header, const UserRights& requester);
// The hook of directive E; the requester may be unknown.
JournalQueryHook make_e_journal_query_hook(const BasicDispatcher& dispatcher,
                                           const RequestHeader& header,
                                           const UserRights* requester);

// The listing lines of a query text (no directive letter), or no lines when the hook cannot run
// a query.
std::vector<std::string> journal_query_hook(const JournalQueryHook& hook, std::string_view text);
std::vector<std::string> e_journal_query_hook(const JournalQueryHook& hook, std::string_view text);
// The same call made once: the hook and its copy of the rights are gone afterwards.
std::vector<std::string> journal_query_hook_once(JournalQueryHook hook, std::string_view text);
std::vector<std::string> e_journal_query_hook_once(JournalQueryHook hook, std::string_view text);

// What a form run asks every so often: the box scanner answers the waiting B requests, and the
// interrupt flag tells the run to stop. It refers to the dispatcher's scanner slot, which lives
// longer than any run.
struct InterruptProbe {
  const std::shared_ptr<BoxScanner>* box_scanner = nullptr;
  std::shared_ptr<bool> interrupt_flag;
};

InterruptProbe make_interrupt_probe(const DispatcherServices& services);
// Runs the scanner when one is installed (its failure is dropped) and gives the interrupt flag.
bool forward_hook_result(const InterruptProbe& probe);
// The same, then the probe lets go of the interrupt flag.
bool forward_hook_result_once(InterruptProbe probe);

// A full copy of a user's rights for handlers and callbacks.
UserRights clone_user_rights(const UserRights& rights);

}  // namespace qor
