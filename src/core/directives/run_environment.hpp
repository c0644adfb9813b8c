// What the directives lend the programs a request runs (the forms of R, the programs of G, the
// expression of E, the postings of O): the run environment over the dispatcher and the
// request, the journal-query hook of a run with the query context that J builds too, and the
// interrupt probe. Nothing here changes the dispatcher or fails; a hook that cannot run a query
// answers no lines.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/journal/query.hpp"
#include "shared/lang/run/run_context.hpp"

namespace qor {

// The run environment of a program of the request: the base's stores and chart, the request's
// named values, the requester's rights (user lookups only with the U right; directive E adds
// the restriction of a requester without the E right), the outline of the operation kinds and the
// record counts of the journal months, the journal-query hook, the interrupt probe and the snapshot
// hook of the open batch. File names stay in the data directory, and the run keeps to the
// dispatcher's program limits.
RunEnvironment new_request_run_environment(BasicDispatcher& dispatcher, const RequestHeader& header,
                                           const UserRights* requester);

// The interrupt probe of work that begins now: the box scan of long work is made (which raises
// the interrupt for a stop or a B of a user with the U right), and whether it was raised since
// the probe was made.
CancelCheck request_cancel_check(const DispatcherServices& services);

// The query context of a request over the dispatcher's state; nothing without an operation index
// or a working date.
std::optional<JournalQueryContext> journal_query_context(const BasicDispatcher& dispatcher,
                                                         const RequestHeader& header);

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
// a query or the run's meter ended its walk.
std::vector<std::string> journal_query_hook(const JournalQueryHook& hook, std::string_view text,
                                            WorkMeter& meter);
std::vector<std::string> e_journal_query_hook(const JournalQueryHook& hook, std::string_view text,
                                              WorkMeter& meter);
// The same call made once: the hook and its copy of the rights are gone afterwards.
std::vector<std::string> journal_query_hook_once(JournalQueryHook hook, std::string_view text,
                                                 WorkMeter& meter);
std::vector<std::string> e_journal_query_hook_once(JournalQueryHook hook, std::string_view text,
                                                   WorkMeter& meter);

// What a form run asks every so often: the box scanner answers the waiting B requests, and an
// interrupt raised since the probe was made tells the run to stop. It refers to the dispatcher's
// scanner slot, which lives longer than any run.
struct InterruptProbe {
  const std::shared_ptr<BoxScanner>* box_scanner = nullptr;
  std::shared_ptr<Interrupt> interrupt;
  std::uint64_t mark = 0;
};

InterruptProbe make_interrupt_probe(const DispatcherServices& services);
// Runs the scanner when one is installed (its failure is dropped) and gives whether the interrupt
// was raised since the probe was made.
bool forward_hook_result(const InterruptProbe& probe);
// The same, then the probe lets go of the interrupt flag.
bool forward_hook_result_once(InterruptProbe probe);

// A full copy of a user's rights for handlers and callbacks.
UserRights clone_user_rights(const UserRights& rights);

}  // namespace qor
