// The run of a request's lines, as the transport pass carries a request it has taken: each line
// dispatched in turn with the request's shared state (core/dispatcher/request_run.hpp), what it
// did (its LineChanges) deciding its time, its log line and the room its answer may take, and
// the duties of the request's changes done once after its last line (after_changes). What comes
// before (the request's needs, its transaction and batch) and after (the answer's delivery, the
// commit or the undo) is the transport's (transport.cpp).
#pragma once

#include <optional>
#include <string_view>

#include "core/box/answer_spool.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/dispatcher/request_run.hpp"
#include "core/messages.hpp"
#include "core/transport/request_lines.hpp"
#include "platform/time.hpp"

namespace qor {

// The server began to stop before a request ran, or between the lines of one that had changed
// nothing, or the request was still running the time it is carried on for after the stop:
// nothing of it is kept, and its client may send it again.
inline constexpr std::string_view kRequestInterrupted =
    "E-95: исполнение запpоса пpеpвано (остановка сеpвеpа или B)";

// The shared state of a request's lines over the dispatcher's interrupt and box scanner; its
// answer is handed to it once the request's needs tell where it goes. A B answered before the
// request began is not for it.
RequestRun new_request_run(BasicDispatcher& dispatcher);

// Runs the lines of the request into `output`; gives the stopping answer, if any, which the
// transport answers alone and undoes the request for. What a line did (dispatch_line's record)
// decides its cost: only a change by a right is spared the reading time, is logged as a change
// and makes the answer one of changes; the answer of a request with none takes the box's disk
// only by `reading_room`. A request past its time, or whose answer the box's disk cannot take,
// stops before its next line. B is looked for only by the work of a line (request_run.hpp),
// which it ends with what that work did so far, and the next line runs. A stop of the server
// between lines ends at once a request none of whose lines has changed what the base keeps; one
// that has is carried on for kStopGraceNs from when it first saw the stop and undone if still
// running then, so either way its client is answered before the server goes. The duties of its
// changes are done once, after the last line; a compile error there undoes the request (E-04).
std::optional<DirectiveAnswer> run_lines(BasicDispatcher& dispatcher, DirectiveTable directives,
                                         RequestLines lines, const platform::DateTime& request_time,
                                         RequestRun& run, AnswerSpool& output,
                                         const AnswerRoom& reading_room);

}  // namespace qor
