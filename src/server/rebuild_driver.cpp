/*
 * Runs the balance rebuild for the engine and turns its result into what the engine does next.
 * engine_rebuild gathers a progress context from the run, rebuild_balance_driver completes it from
 * the dispatcher, and the rebuild calls rebuild_progress while it works. An error returned by that
 * callback is how a stop or a B comes back out. The result is logged with the lines of the place,
 * and rebuild_follow_up turns it into a retry, an emergency save or an end of the run. Both steps
 * read the same table, rules_of.
 */
#include "server/rebuild_driver.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "core/box/box_scan.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "platform/time.hpp"
#include "server/engine_run.hpp"

namespace qor {
namespace {

// The texts are for the message only. Both interruptions carry the same error kind, and
// engine_rebuild tells them apart by the stop flag.
constexpr std::string_view kStopText = kRebuildStopped;
constexpr std::string_view kBText = "получена директива B";

// One place where the engine rebuilds: its lines, and what follows a B, a stop and a failure.
struct PlaceRules {
  std::string_view state_text = {};
  // On unless a place turns it off; only start-up does.
  bool scan_box = true;
  std::string_view stop_line = {};  // empty: the stop is not logged there
  std::string_view b_line = {};
  // A format string with one {} for the error message. It is formatted at run time, so the
  // compiler does not check its placeholder.
  std::string_view error_line = {};
  bool again_after_b = false;
  EngineEnd stop_end = {};
  // Goes into failure_with when the rebuild ends as kFailed.
  int failure_code = 1;
  bool emergency_save_on_failure = false;
};

// Gives the rules by value; the text views in them point to string literals and so stay valid.
// Fields a place does not name keep the defaults of PlaceRules.
PlaceRules rules_of(RebuildPlace place) {
  switch (place) {
    case RebuildPlace::kStartUp:
      return {.state_text = "loading",
              .scan_box = false,
              .stop_line = "Остановка во время стартового пересчёта баланса.",
              .b_line = "Стартовый пересчёт баланса прерван по B.",
              .error_line = "Ошибка построения баланса при старте: {}",
              .stop_end = failure_with(0),  // nothing saved
              .failure_code = 1};
    case RebuildPlace::kMainLoop:
      return {.state_text = "serving",
              .stop_line = "Остановка во время пересчёта баланса.",
              .b_line = "Пересчёт баланса прерван по B; будет повторён.",
              .error_line = "Ошибка пересчёта баланса: {}",
              .stop_end = shutdown_with(EndState::kDown),
              .failure_code = 2,
              .emergency_save_on_failure = true};
    // The one place that asks for another try after a B. It names no stop line, so a stop here
    // ends the run without a line from engine_rebuild.
    case RebuildPlace::kBeforePause:
      return {.state_text = "serving",
              .b_line = "Пересчёт перед архивной паузой прерван по B; будет повторён.",
              .error_line = "Ошибка пересчёта перед архивной паузой: {}",
              .again_after_b = true,
              .stop_end = shutdown_with(EndState::kDown),
              .failure_code = 2,
              .emergency_save_on_failure = true};
    // Leaves the switch for the return below it, so the function gives a value on every path.
    case RebuildPlace::kAfterReload:
      break;
  }
  return {.state_text = "loading",
          .stop_line = "Остановка во время пересчёта после W OFF.",
          .b_line = "Пересчёт после W OFF прерван по B.",
          .error_line = "Ошибка пересчёта после W OFF: {}",
          .stop_end = shutdown_with(EndState::kDown),
          .failure_code = 1};
}

}  // namespace

Status rebuild_progress(const RebuildProgressContext& context) {
  // The stop is looked at first, so it wins over a B waiting at the same moment and no box scan
  // delays it.
  if (context.stop.is_set()) return fail(std::string(kStopText), ErrorKind::kInterrupted);
  if (context.scan_box_on && context.users != nullptr && context.interrupt) {
    // Declared outside the scan so that the reference below stays valid when the context brings no
    // memory of its own.
    BoxScanMemory own;
    BoxScanMemory& memory = context.scan_memory != nullptr ? *context.scan_memory : own;
    if (auto scanned = scan_box(context.box_dir, *context.users, *context.interrupt, memory,
                                context.intake, context.notices);
        !scanned) {
      // A failed scan ends the rebuild with the scan's own error.
      return scanned;
    }
    // Compares with the mark taken when the rebuild began, so that only a B raised since then
    // interrupts it.
    if (context.interrupt->raised_since(context.interrupt_mark)) {
      return fail(std::string(kBText), ErrorKind::kInterrupted);
    }
  }
  if (context.heartbeat != nullptr && context.options != nullptr && context.rebuild_data) {
    const std::int64_t ns = platform::monotonic_ns() - context.start_ns;
    // The uptime is cut to whole seconds, so calls at 2.1 and 2.9 seconds with the same rebuild
    // data compare equal and the second publishes nothing. A negative time counts as zero.
    PublishedProgress now{
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds(ns > 0 ? ns : 0))
            .count(),
        *context.rebuild_data};
    // Nothing has been published before the first call, and an empty optional never equals a
    // value, so that call always goes on to the heartbeat.
    if (context.published == now) return {};
    context.published = std::move(now);
    heartbeat_set_state(*context.heartbeat, *context.options, context.start_time,
                        std::chrono::nanoseconds(ns > 0 ? ns : 0), context.state_text,
                        context.pass_counter, context.pending, context.counts,
                        *context.rebuild_data);
  }
  return {};
}

// Takes the context by value and fills in the interrupt, its mark and the rebuild data itself;
// what the caller put there is overwritten. The copy lives until the rebuild returns, which the
// callback needs because it refers to it.
Result<RebuildOutcome> rebuild_balance_driver(BasicDispatcher& dispatcher,
                                              RebuildProgressContext context) {
  if (dispatcher.marks.balances_stale == 1 && dispatcher.marks.recount_off == 1)
    return RebuildOutcome{true};
  // Creates the interrupt if the dispatcher has none, since the mark below is read through it.
  // Both then share one object.
  if (!dispatcher.services.interrupt) dispatcher.services.interrupt = std::make_shared<Interrupt>();
  // A B noticed before this rebuild does not interrupt it.
  context.interrupt = dispatcher.services.interrupt;
  // Must be taken before the rebuild starts, because the first progress call already compares with
  // it.
  context.interrupt_mark = context.interrupt->generation();
  context.rebuild_data = &dispatcher.marks.rebuild_phase;
  // Its posting programs, never asked the progress (B is not for them), are held together to the
  // request time of the server, as a request's are; a stop still ends them, and the rebuild with
  // them, which leaves the flags as they were and runs again.
  const double seconds = dispatcher.settings.request_seconds;
  const StopFlag stop = context.stop;
  // The limit is a point in time, fixed once here: 30 seconds give now plus 30,000,000,000 ns. The
  // clamp to 1e9 seconds keeps the product at 1e18 ns or less, which fits a signed 64-bit integer,
  // and turns a negative setting into zero.
  const PostingBound programs{
      platform::monotonic_ns() + static_cast<std::int64_t>(std::clamp(seconds, 0.0, 1e9) * 1e9),
      seconds, [stop] { return stop.is_set(); }};
  auto result = rebuild_balance_with_progress(
      dispatcher, [&context]() -> Status { return rebuild_progress(context); }, programs);
  if (!result) return fail(std::move(result.error()));
  // An incomplete rebuild is still a result and not an error. Its reason is read from the rebuild
  // data by log_rebuild_error.
  return RebuildOutcome{result->complete};
}

void log_rebuild_done(const ServerLog& log, const RebuildPhase& rebuild_data) {
  log_line(log, fmt::format("Баланс пересчитан с месяца {} за {} мс.", rebuild_data.start_month,
                            rebuild_data.last_duration_ms));
}

void log_rebuild_error(const ServerLog& log, const RebuildPhase& rebuild_data) {
  // Used for a rebuild that ended without completing; one that returned an error is logged by
  // engine_rebuild with the line of its place.
  std::string line = fmt::format("Ошибка построения баланса: {}",
                                 rebuild_data.last_error.value_or("неизвестная ошибка"));
  // An administrator must know what to do: every balance of every user waits for that operation
  // until it is deleted.
  if (!rebuild_data.stopped_at.empty()) {
    line += fmt::format(
        "; все балансы всех пользователей ждут, пока не будет удалена опеpация {} (D {})",
        rebuild_data.stopped_at, rebuild_data.stopped_at);
  }
  log_error_line(log, line);
}

// Must be called with the dispatcher and the shared state already in the run, since both are
// dereferenced without a check. The context borrows the users, the options and the heartbeat from
// the run, which therefore has to outlive the call.
EngineRebuildEnd engine_rebuild(EngineRun& run, RebuildPlace place) {
  const PlaceRules rules = rules_of(place);
  BasicDispatcher& dispatcher = *run.dispatcher;
  // The interrupt and the rebuild data stay null here because the driver sets them. Plain values
  // such as the pass counter and the counts are copied, so the status shows them as they were when
  // the rebuild began.
  RebuildProgressContext context{
      .stop = run.stop,
      .scan_box_on = rules.scan_box,
      .box_dir = run.options.boxdir,
      .users = &run.users,
      .interrupt = nullptr,
      .heartbeat = run.shared->heartbeat.get(),
      .options = &run.options,
      .start_time = run.start_time,
      .start_ns = run.start_ns,
      .state_text = std::string(rules.state_text),
      .pass_counter = run.pass_counter,
      .pending = run.shared->pending,
      .counts = run.counts,
      .rebuild_data = nullptr,
      .published = std::nullopt,
      .intake = run.intake.get(),
      .scan_memory =
          dispatcher.services.box_scanner ? &dispatcher.services.box_scanner->memory : nullptr,
      .notices = dispatcher.services.notice_sink,
  };
  auto outcome = rebuild_balance_driver(dispatcher, std::move(context));
  // At start-up a failed index is what the start reports (the engine does, as when the dispatcher
  // cannot be built); the rebuild it cut short says nothing of its own.
  if (dispatcher.knowledge.journal_feed && !dispatcher.knowledge.journal_feed->wait())
    return EngineRebuildEnd::kFailed;
  if (outcome) {
    if (outcome->rebuilt) {
      // This line and the error line below read the dispatcher's own rebuild data, because the
      // context was moved into the driver.
      log_rebuild_done(run.log(), dispatcher.marks.rebuild_phase);
    } else {
      log_rebuild_error(run.log(), dispatcher.marks.rebuild_phase);
    }
    return EngineRebuildEnd::kGoOn;
  }
  // Tested before the case of a B, as the kind alone does not separate them. If the stop flag is
  // set by the time a B has interrupted the rebuild, the outcome counts as a stop.
  if (outcome.error().kind == ErrorKind::kInterrupted && run.stop.is_set()) {
    if (!rules.stop_line.empty()) log_line(run.log(), std::string(rules.stop_line));
    return EngineRebuildEnd::kStop;
  }
  if (outcome.error().kind == ErrorKind::kInterrupted) {
    log_line(run.log(), std::string(rules.b_line));
    return EngineRebuildEnd::kInterrupted;
  }
  log_error_line(run.log(), fmt::format(fmt::runtime(rules.error_line), outcome.error().message));
  return EngineRebuildEnd::kFailed;
}

// Only looks up the table and changes nothing, so the decision can be checked for every pair of
// place and end without an engine run.
RebuildFollowUp rebuild_follow_up(RebuildPlace place, EngineRebuildEnd end) {
  const PlaceRules rules = rules_of(place);
  // The defaults mean that the work goes on, so each case sets just what differs from that.
  RebuildFollowUp next;
  switch (end) {
    case EngineRebuildEnd::kGoOn:
      break;
    case EngineRebuildEnd::kInterrupted:
      // True only before an archive pause; at the other places the follow-up of a B equals that of
      // a finished rebuild.
      next.again = rules.again_after_b;
      break;
    case EngineRebuildEnd::kStop:
      next.end = rules.stop_end;
      break;
    case EngineRebuildEnd::kFailed:
      next.emergency_save = rules.emergency_save_on_failure;
      // A failure ends the run at every place; the place decides the code, for example 2 in the
      // main loop and 1 after a reload.
      next.end = failure_with(rules.failure_code);
      break;
  }
  return next;
}

void emergency_save(EngineRun& run) {
  if (const Status saved = write_emergency_accounts(*run.dispatcher); !saved) {
    log_error_line(run.log(), fmt::format("Аварийное сохранение плана счетов не удалось: {}",
                                          saved.error().message));
  }
}

RebuildFollowUp rebuild_and_follow_up(EngineRun& run, RebuildPlace place) {
  // The rebuild runs first, as the argument, and its end is then looked up for the same place.
  const RebuildFollowUp next = rebuild_follow_up(place, engine_rebuild(run, place));
  // Done before returning, so the chart is written before the caller acts on the end in the
  // follow-up. The caller still has to carry out the end or the new try itself.
  if (next.emergency_save) emergency_save(run);
  return next;
}

}  // namespace qor
