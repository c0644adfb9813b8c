// The engine's side of the balance rebuild: the driver that runs it with a progress callback,
// the callback itself (the only way a running rebuild learns of a stop request or of a directive
// B waiting in the box, and what keeps the status file current meanwhile), the two log lines of
// a finished rebuild, and the handling of the outcome at each place where the engine rebuilds:
// start-up, the main loop, before an archive pause and after a reload, from one table of what
// each place logs and does next.
//
// Interruptions are errors of the kind kInterrupted: "остановка сервера" while the stop flag is
// set, "получена директива B" when the box scan found a B of a user with the U right; the engine
// tells a stop from a B by the stop flag. Any other error is a failure of the step. Engine thread
// only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/box/box_scan.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "server/engine_run.hpp"
#include "server/heartbeat.hpp"
#include "server/options.hpp"
#include "server/server_log.hpp"
#include "shared/base/rights.hpp"
#include "shared/error.hpp"
#include "shared/interrupt.hpp"
#include "shared/posting/rebuild_phase.hpp"
#include "shared/stop_flag.hpp"

namespace qor {

// What one call of the progress callback published: a call that would publish the same again
// leaves the heartbeat alone. The rebuild asks every 25 records, and what the status shows
// changes about a hundred times a month file, so building the status every time cost a start-up
// more than a tenth of its time. The rebuild is the only writer of the state while it runs.
struct PublishedProgress {
  std::int64_t uptime_sec = 0;
  RebuildPhase rebuild;

  bool operator==(const PublishedProgress&) const = default;
};

// What the progress callback of one rebuild reads.
struct RebuildProgressContext {
  StopFlag stop;
  bool scan_box_on = false;  // off for the start-up rebuild
  std::filesystem::path box_dir;
  const RightsTable* users = nullptr;    // the engine's copy, for the right of a B
  std::shared_ptr<Interrupt> interrupt;  // the dispatcher's
  // The interrupt's generation when the rebuild began: a B from before it is not for it.
  std::uint64_t interrupt_mark = 0;
  Heartbeat* heartbeat = nullptr;  // none: the progress is not published
  const ServerOptions* options = nullptr;
  platform::DateTime start_time;  // local
  std::int64_t start_ns = 0;      // monotonic
  std::string state_text;         // "loading" or "serving"
  std::uint64_t pass_counter = 0;
  std::uint64_t pending = 0;
  std::optional<KnowledgeCounts> counts;
  const RebuildPhase* rebuild_data = nullptr;  // the dispatcher's, which the rebuild writes
  // Kept by the callback itself (the rest of the context stays as it was given).
  mutable std::optional<PublishedProgress> published;
  // When the box's requests are whole (the engine's); none: the scan's own, without a watch.
  RequestIntake* intake = nullptr;
  // What the scan's looks learnt (the dispatcher's scanner's); none: a memory of this call alone.
  BoxScanMemory* scan_memory = nullptr;
  Notices notices;  // of a request set aside after its answer
};

// A rebuild that finished: rebuilt, or ended with the error text it left in its rebuild data.
struct RebuildOutcome {
  bool rebuilt = false;
};

// One call of the callback: the stop request, then the box scan, then the published progress.
Status rebuild_progress(const RebuildProgressContext& context);

// Runs the rebuild of the dispatcher with rebuild_progress over the context (whose rebuild data
// and interrupt it takes from the dispatcher). Skipped, as rebuilt, while the balances are
// stale and the recount is off.
Result<RebuildOutcome> rebuild_balance_driver(BasicDispatcher& dispatcher,
                                              RebuildProgressContext context);

// "Баланс пересчитан с месяца <start> за <ms> мс."
void log_rebuild_done(const ServerLog& log, const RebuildPhase& rebuild_data);
// The error line "Ошибка построения баланса: <last error>", or "неизвестная ошибка" without one.
void log_rebuild_error(const ServerLog& log, const RebuildPhase& rebuild_data);

// How a rebuild of the engine ended, for its caller.
enum class EngineRebuildEnd {
  kGoOn,         // finished, rebuilt or not (logged): the work goes on
  kInterrupted,  // by a B (logged): the balances are as before; a later try repeats it
  kStop,         // the stop request: logged where the place has a line; shut down
  kFailed,       // any other error: logged as an error line
};

// The places where the engine rebuilds; each has its state text, its box scan and its lines.
enum class RebuildPlace { kStartUp, kMainLoop, kBeforePause, kAfterReload };

// Runs the driver for the engine run at the place and logs its outcome.
EngineRebuildEnd engine_rebuild(EngineRun& run, RebuildPlace place);

// What the engine does once a rebuild at a place has ended.
struct RebuildFollowUp {
  bool again = false;           // the pause file is polled again and the rebuild tried anew
  bool emergency_save = false;  // the chart changed since its last save goes to ACNT.EMG first
  std::optional<EngineEnd> end = std::nullopt;  // the run ends so; none: the work goes on

  bool operator==(const RebuildFollowUp&) const = default;
};

// A finished rebuild, rebuilt or not, lets the work go on everywhere; so does one a B
// interrupted, except before an archive pause, where the pause file is polled again first. The
// stop request shuts the run down, except at start-up, which ends at once with 0 and saves
// nothing. Any other failure ends the run: with 1 at start-up and after a reload, where the chart
// was just read; with 2 in the main loop and before a pause, after the emergency save.
RebuildFollowUp rebuild_follow_up(RebuildPlace place, EngineRebuildEnd end);

// The chart changed since its last save goes to ACNT.EMG before a failed run ends; a failed save
// costs an error line and nothing else.
void emergency_save(EngineRun& run);

// engine_rebuild at the place, then the emergency save its follow-up asks for; gives the
// follow-up.
RebuildFollowUp rebuild_and_follow_up(EngineRun& run, RebuildPlace place);

}  // namespace qor
