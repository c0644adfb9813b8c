// How much of an answer the box's disk takes, as the transport asks it: the bytes past the first
// kAnswerBeforeReserve of every answer against the reserve, and the first bytes of the answer of a
// request that changed nothing against half of it. Each ask reads the disk once, or not at all when
// the request's last run read it at its end (RequestRun::box_space) and nothing went to the disk
// since.
#pragma once

#include "core/box/answer_spool.hpp"
#include "core/box/box_names.hpp"
#include "core/dispatcher/request_run.hpp"
#include "shared/lang/run/run_limits.hpp"

namespace qor {

// The room of bytes past the first kAnswerBeforeReserve; `box` and `limits` outlive the answer.
AnswerRoom answer_room(const BoxPath& box, const RunLimits& limits, RequestRun* run);

// The room of the first bytes of the answer of a request that changed nothing: they go out while
// the box's disk keeps half its reserve, so that such answers, however many, never take the room
// kept for the answers of changes.
AnswerRoom reading_answer_room(const BoxPath& box, const RunLimits& limits, RequestRun* run);

}  // namespace qor
