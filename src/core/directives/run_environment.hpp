// What the directives lend the programs a request runs (the forms of R, the programs of G, the
// expression of E): the run environment over the dispatcher and the request, and the
// journal-query hook of a run with the query context that J builds too. The run's cancel check
// is the request's (core/dispatcher/request_run.hpp, lend_request_stop), its one reader of the
// interrupt. Nothing here changes the dispatcher or fails; a hook that cannot run a query answers
// no lines.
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
// record counts of the journal months, the journal-query hook and the snapshot hook of the open
// batch; no cancel check (the request lends its own). File names stay in the data directory, and
// the run keeps to the dispatcher's program limits.
RunEnvironment new_request_run_environment(BasicDispatcher& dispatcher, const RequestHeader& header,
                                           const UserRights* requester);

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

// A full copy of a user's rights for handlers and callbacks.
UserRights clone_user_rights(const UserRights& rights);

}  // namespace qor
