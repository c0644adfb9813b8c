// The transport pass: one pass of the server over the box, carrying each request file from its
// .IN file to its answer, all or nothing; and its two small services, the request-log report of
// every executed directive and the notices (core/status/notices.hpp).
//
// A pass settles leftover request transactions, walks the box for at most 1024 requests and,
// for each, reads it, probes its answer file, opens a request transaction when a line carries a
// changing directive (A D G H K O P Q R W), runs every line inside one batch and delivers the
// answer. The first directive whose answer has an "E-" line stops the request; its changes are
// rolled back and that answer is the whole answer. What each line did (dispatch_line's record,
// never its letter) decides its time, its log line and the room its answer may take; the duties
// of the request's changes are done once after its last line (after_changes). A request that left
// the server much larger than it found it (a client's large program) has the free memory handed
// back to the system when it is settled.
//
// A request is read only when whole (box/request_intake.hpp); from its take to its end it is one
// object (request/box_request.hpp), which owns its folder, its transaction folder and its answer
// and settles it once: taken away after its answer in one step, a request changed since its read
// set aside, never run twice. The pass only takes requests and runs their lines.
//
// A pass's 1024 places go to the requests it takes: what waits for its writer holds none and is
// looked at after the rest (set aside once it waited kWriterWait), and files set aside or passed
// over make the walk go on past them (request_intake.hpp).
//
// Failures: a request's own files cost that request only. A request file that is gone is
// skipped, one unreadable waits as one being written does; one larger than kMaxRequestBytes,
// with a second name (a hard link) or that is no regular file (a FIFO, a device) is set aside as
// NAME.BAD unrun; one that can be neither answered nor set aside is passed over until it
// changes; one whose answer name cannot exist is removed; one whose answer
// probe fails is quarantined; one whose transaction folder fails before the base changed (a
// client removed it) is answered with the internal error, and after the commit its answer is
// delivered without the folder. A commit whose files cannot be made durable (a full disk, a
// failed flush) is rolled back and answered with the internal error; a committed answer that
// cannot be delivered stays in its folder for the recovery of the next pass; a finished folder
// that cannot be removed is set aside. Each such notice goes through the notice limiter. Only
// failures that endanger the base end the pass with their error (a rollback of data files that
// fails, which leaves its folder for the next start; the recovery of leftover folders); what was
// settled stays settled. Texts from clients reach the log only through log_safe().
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/box/box_names.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "platform/time.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::size_t kLoggedErrorChars = 80;

class PassLooks;
class RequestIntake;

// One pass; gives the number of requests settled, or the error that ended the pass. Only
// requests that `intake` finds whole are run; the others wait in the box (a request waiting
// only for its quiet interval is read again at its end, within the pass). `looks` is the
// memory of the passes over this box (box/box_walk.hpp), kept by the caller from pass to pass
// as the intake is.
Result<std::size_t> transport_round(BasicDispatcher& dispatcher, const BoxPath& box,
                                    RequestIntake& intake, PassLooks& looks);
// The same with an intake and a memory of its own and no folder watch: a request is taken only
// when its time says it is quiet, at worst after one quiet interval of the pass.
Result<std::size_t> transport_round(BasicDispatcher& dispatcher, const BoxPath& box);

// Hands one executed directive to the request log (never the directive "E 1"). The texts are
// made safe for the log, and the error line is cut to 80 characters and "…". `change`: the line
// changed the base by a right (RequestLogEntry::change).
void report_directive(const RequestLogSink& sink, std::string_view user_name,
                      std::string_view directive, std::uint64_t elapsed_ms,
                      const std::optional<std::string>& error_line,
                      const platform::DateTime& request_time,
                      const std::optional<std::string>& o_key, bool change = false);

// The key of the operation a successful O directive entered: its pending line, trimmed; nothing
// for another directive, for an O that names its key ("key", "key=..."), or for a failed one.
std::optional<std::string> o_directive_key(std::string_view directive,
                                           const DirectiveAnswer& answer);

// The notice limiter is core/status/notices.hpp; the dispatcher keeps its memory and the sinks
// (log_notice_throttled, log_request_notice in basic_dispatcher.hpp): the update markers use it
// too.

}  // namespace qor
