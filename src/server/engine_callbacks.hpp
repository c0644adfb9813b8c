// The three callbacks through which the transport and the dispatcher report to the engine
// without knowing it, and the settings the engine gives every new dispatcher. All run on the
// engine thread; only the heartbeat's pending count is shared with another thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "server/heartbeat.hpp"
#include "server/server_log.hpp"
#include "shared/base/server_clock.hpp"

namespace qor {

// What the engine callbacks share with the engine thread. The heartbeat's pending count is the
// only part another thread reads.
struct EngineCallbackState {
  ServerLog log;
  std::shared_ptr<Heartbeat> heartbeat;  // may be empty in tests
  std::uint64_t pending = 0;             // waiting request files, as the transport last said
  std::int64_t last_activity_ns = 0;     // monotonic; the idle stop counts from it
  std::optional<std::chrono::nanoseconds> loop_freeze;  // the one test pause, until spent
};

// The request-log line of one executed directive: "HH:MM:SS USER | elapsed | directive", then
// " | error" and " | key" when given.
std::string format_request_line(const RequestLogEntry& entry);

// Puts the three engine callbacks into the dispatcher's slots: notices to the log, the pending
// count (with the test pause of --loop-freeze), and the request-log line, which also restarts
// the idle stop.
void install_engine_callbacks(BasicDispatcher& dispatcher,
                              const std::shared_ptr<EngineCallbackState>& state);

// The settings every new dispatcher gets from the engine: the date variables of its working date
// and a copy of the clock; the label from --servername followed by one blank.
void set_working_date(BasicDispatcher& dispatcher, const ServerClock& clock);
void set_engine_text(BasicDispatcher& dispatcher, const std::optional<std::string>& text);

}  // namespace qor
