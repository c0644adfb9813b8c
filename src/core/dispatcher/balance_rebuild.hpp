// The balance rebuild as the dispatcher runs it, and the marking of balances as stale. The
// engine's entry hands a progress callback that may stop the rebuild; the entry of request
// handling is stopped only by the stop of its request's bound (a request carried past its time
// after a server stop, which is undone anyway), so a rebuild started by a request otherwise runs
// to its end. Either way the posting programs keep to the bound they are handed, never to B.
// Both run shared/posting/balance_engine over the dispatcher's fields and afterwards arm the
// EXTRD.DAT backup of an open request (a full rebuild may have put a new runtime into the state).
//
// Failures are the rebuild's errors; a rebuild that stopped at an operation is success, not
// complete, and leaves the operation's text in `rebuild_error`. Engine thread only.
#pragma once

#include <optional>
#include <string>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/error.hpp"
#include "shared/posting/balance_engine.hpp"

namespace qor {

// The rebuild over the dispatcher with the caller's progress callback, its posting programs held
// to `programs`.
Result<RebuildResult> rebuild_balance_with_progress(BasicDispatcher& dispatcher,
                                                    const RebuildProgress& progress,
                                                    const PostingBound& programs);
// The same for a request's line, `programs` its bound (request_run.hpp, posting_bound): between
// records only that bound's stop ends it.
Result<RebuildResult> rebuild_balance_for_request(BasicDispatcher& dispatcher,
                                                  const PostingBound& programs);

// Balances must be rebuilt before use: the state is not loaded, or they are stale and the
// recount is not switched off.
bool balances_need_rebuild(const BasicDispatcher& dispatcher);
// Rebuilds when balances_need_rebuild; gives the rebuild's error. A rebuild that ends not
// complete is no error here: callers look at `rebuild_error` (balance_error_answer).
Status rebuild_if_stale(BasicDispatcher& dispatcher, const PostingBound& programs);
// "E-02: ошибка постpоения баланса - <text>" while a rebuild error is kept.
std::optional<std::string> balance_error_answer(const DispatcherMarks& marks);

// The journal changed from month N (1..12) on: mark_stale_from_month, and the cached form
// answers are stale too. Another N changes nothing.
void invalidate_from_month(BasicDispatcher& dispatcher, int month);
// The journal changed: the forms list is marked and every cached form answer made stale (the
// cache's configuration read first). Part of invalidate_from_month; also called after an
// operation was posted at once, which leaves the balances current but the cached answers old.
void invalidate_form_answers(BasicDispatcher& dispatcher);

}  // namespace qor
