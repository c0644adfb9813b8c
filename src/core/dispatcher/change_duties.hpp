// The duties a change leaves, done once for a request rather than after each of its lines, so
// that a request of many changes costs each of them only what it changed:
// - a chart that A changed leaves the operation kinds compiled against the chart before it and the
//   accounts counted before it (DispatcherMarks::kinds_behind_chart): both are done before the
//   next line that compiles or posts against them (its row's kUsesKinds) and at the request's end;
//   a compile error there is the failure of that line or of the request, which is undone;
// - the update markers are written once the request's changes are kept (batch_commit), not after
//   every line that asks for them, and at the pace of update_markers.hpp when none of its changes
//   needed a right.
// A line dispatched alone has its duties done as it ends. Engine thread only.
#pragma once

#include <string>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/line_changes.hpp"
#include "shared/error.hpp"
#include "shared/posting/carried_variables.hpp"

namespace qor {

// A changed the chart: it is marked changed now (its save is due from this moment), and the
// kinds and the count of accounts follow it later.
void leave_kinds_behind(BasicDispatcher& dispatcher);

// The kinds and the count follow a chart changed since they were made: the accounts counted, the
// cached form answers made stale, the form library and every kind compiled anew against the
// chart (the kinds in use kept when one no longer compiles). Nothing when nothing is behind. Gives
// the compile error (kInvalidData with the compiler's message).
Status bring_kinds_up_to_date(BasicDispatcher& dispatcher);

// The log's notice of each posting program of the kinds in use that reads a variable nothing of
// its operation's posting assigns (carried_variables.hpp), one line a program: the base may rely
// on the value an earlier operation left there, which no operation sees now. Told when the kinds
// are loaded and whenever they are compiled again, through the notice limiter.
void tell_carried_variables(BasicDispatcher& dispatcher);
// The notice's line for one such program.
std::string carried_variable_notice(const CarriedVariableRead& read);

// The duties of what the lines of a request (or a line dispatched alone) changed, after the last
// of them: the kinds brought up to date, and the markers written once the batch's changes are
// kept (at once without a batch). Gives the compile error, which undoes the request.
Status after_changes(BasicDispatcher& dispatcher, const LineChanges& changes);

}  // namespace qor
