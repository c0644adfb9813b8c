// What the engine keeps for one run, shared by its start-up, main loop and shut-down. Internal to
// the engine's module; everything here lives on the engine thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/box/request_intake.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "platform/lock.hpp"
#include "server/engine.hpp"
#include "server/engine_callbacks.hpp"
#include "server/engine_loaders.hpp"
#include "server/heartbeat.hpp"

namespace qor {

// How a run ends after the heartbeat has started.
enum class EndState { kDown, kStandby };

// How a step of the run ends it, when it does.
struct EngineEnd {
  std::optional<EndState> shutdown;  // a normal shut-down with this end state
  int failure_code = 0;              // otherwise the end after a failure with this code

  bool operator==(const EngineEnd&) const = default;
};

inline EngineEnd shutdown_with(EndState end) { return EngineEnd{end, 0}; }
inline EngineEnd failure_with(int code) { return EngineEnd{std::nullopt, code}; }

struct EngineRun {
  ServerOptions options;
  StopFlag stop;
  platform::DateTime start_time;  // local
  std::int64_t start_ns = 0;      // monotonic
  std::optional<platform::LockedFile> lock;
  std::shared_ptr<EngineCallbackState> shared;  // log, heartbeat, pending, last activity
  RightsTable users;                            // the engine's own copy
  std::optional<KnowledgeCounts> counts;
  std::optional<BasicDispatcher> dispatcher;
  // When the box's requests are whole; shared by the transport, the box scan and the loop's wait.
  std::shared_ptr<RequestIntake> intake;
  YearMonthDay working_date;
  YearMonthDay clock_date;  // the clock's date when the base was loaded
  std::optional<std::chrono::nanoseconds> mem_trim;
  std::uint64_t pass_counter = 0;

  const ServerLog& log() const { return shared->log; }
};

// Publishes the state text with everything else the status keys need.
void set_state(EngineRun& run, std::string_view state);

// Gives the new dispatcher its settings (working date and clock, box, label, --factmonths, the
// box scanner and the engine callbacks) and makes it the run's dispatcher.
void adopt_dispatcher(EngineRun& run, BasicDispatcher dispatcher, LoadedKnowledge knowledge);

// The normal shut-down; gives 0.
int shut_down(EngineRun& run, EndState end);
// The end after a failure once the heartbeat runs: state "down", nothing saved; gives `code`.
int end_after_failure(EngineRun& run, int code);
// shut_down or end_after_failure, as `end` says.
int end_run(EngineRun& run, const EngineEnd& end);

// Passes of the main loop until the run ends; gives the exit code.
int run_main_loop(EngineRun& run);

}  // namespace qor
