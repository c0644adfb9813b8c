#include "server/rebuild_driver.hpp"

#include <fmt/format.h>

#include <chrono>

#include "core/box/scanner.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "platform/time.hpp"
#include "server/engine_run.hpp"

namespace qor {
namespace {

constexpr std::string_view kStopText = "остановка сервера";
constexpr std::string_view kBText = "получена директива B";

// The lines of one place where the engine rebuilds.
struct PlaceLines {
  std::string_view state_text;
  bool scan_box = true;
  std::string_view stop_line;  // empty: the stop is not logged there
  std::string_view b_line;
  std::string_view error_line;
};

PlaceLines lines_of(RebuildPlace place) {
  switch (place) {
    case RebuildPlace::kStartUp:
      return {"loading", false, "Остановка во время стартового пересчёта баланса.",
              "Стартовый пересчёт баланса прерван по B.",
              "Ошибка построения баланса при старте: {}"};
    case RebuildPlace::kMainLoop:
      return {"serving", true, "Остановка во время пересчёта баланса.",
              "Пересчёт баланса прерван по B; будет повторён.", "Ошибка пересчёта баланса: {}"};
    case RebuildPlace::kBeforePause:
      return {"serving", true, "", "Пересчёт перед архивной паузой прерван по B; будет повторён.",
              "Ошибка пересчёта перед архивной паузой: {}"};
    case RebuildPlace::kAfterReload:
      break;
  }
  return {"loading", true, "Остановка во время пересчёта после W OFF.",
          "Пересчёт после W OFF прерван по B.", "Ошибка пересчёта после W OFF: {}"};
}

}  // namespace

Status rebuild_progress(const RebuildProgressContext& context) {
  if (context.stop.is_set()) return fail(std::string(kStopText), ErrorKind::kInterrupted);
  if (context.scan_box_on && context.users != nullptr && context.interrupt) {
    if (auto scanned = scan_box(context.box_dir, *context.users, *context.interrupt); !scanned) {
      return scanned;
    }
    if (*context.interrupt) {
      *context.interrupt = false;
      return fail(std::string(kBText), ErrorKind::kInterrupted);
    }
  }
  if (context.heartbeat != nullptr && context.options != nullptr && context.rebuild_data) {
    const std::int64_t ns = platform::monotonic_ns() - context.start_ns;
    heartbeat_set_state(*context.heartbeat, *context.options, context.start_time,
                        std::chrono::nanoseconds(ns > 0 ? ns : 0), context.state_text,
                        context.pass_counter, context.pending, context.counts,
                        *context.rebuild_data);
  }
  return {};
}

Result<RebuildOutcome> rebuild_balance_driver(BasicDispatcher& dispatcher,
                                              RebuildProgressContext context) {
  if (dispatcher.balances_stale == 1 && dispatcher.recount_off == 1) return RebuildOutcome{true};
  if (!dispatcher.interrupt_flag) dispatcher.interrupt_flag = std::make_shared<bool>(false);
  // A B noticed before this rebuild does not interrupt it.
  *dispatcher.interrupt_flag = false;
  if (!dispatcher.rebuild_phase) dispatcher.rebuild_phase = std::make_shared<RebuildPhase>();
  context.interrupt = dispatcher.interrupt_flag;
  context.rebuild_data = dispatcher.rebuild_phase;
  auto result = rebuild_balance_with_progress(
      dispatcher, [&context]() -> Status { return rebuild_progress(context); });
  if (!result) return fail(std::move(result.error()));
  return RebuildOutcome{result->complete};
}

void log_rebuild_done(const ServerLog& log, const RebuildPhase& rebuild_data) {
  log_line(log, fmt::format("Баланс пересчитан с месяца {} за {} мс.", rebuild_data.start_month,
                            rebuild_data.last_duration_ms));
}

void log_rebuild_error(const ServerLog& log, const RebuildPhase& rebuild_data) {
  log_error_line(log, fmt::format("Ошибка построения баланса: {}",
                                  rebuild_data.last_error.value_or("неизвестная ошибка")));
}

EngineRebuildEnd engine_rebuild(EngineRun& run, RebuildPlace place) {
  const PlaceLines lines = lines_of(place);
  BasicDispatcher& dispatcher = *run.dispatcher;
  RebuildProgressContext context{
      .stop = run.stop,
      .scan_box_on = lines.scan_box,
      .box_dir = run.options.boxdir,
      .users = &run.users,
      .interrupt = nullptr,
      .heartbeat = run.shared->heartbeat.get(),
      .options = &run.options,
      .start_time = run.start_time,
      .start_ns = run.start_ns,
      .state_text = std::string(lines.state_text),
      .pass_counter = run.pass_counter,
      .pending = run.shared->pending,
      .counts = run.counts,
      .rebuild_data = nullptr,
  };
  auto outcome = rebuild_balance_driver(dispatcher, std::move(context));
  if (outcome) {
    if (outcome->rebuilt) {
      log_rebuild_done(run.log(), *dispatcher.rebuild_phase);
    } else {
      log_rebuild_error(run.log(), *dispatcher.rebuild_phase);
    }
    return EngineRebuildEnd::kGoOn;
  }
  if (outcome.error().kind == ErrorKind::kInterrupted && run.stop.is_set()) {
    if (!lines.stop_line.empty()) log_line(run.log(), std::string(lines.stop_line));
    return EngineRebuildEnd::kStop;
  }
  if (outcome.error().kind == ErrorKind::kInterrupted) {
    log_line(run.log(), std::string(lines.b_line));
    return EngineRebuildEnd::kInterrupted;
  }
  log_error_line(run.log(), fmt::format(fmt::runtime(lines.error_line), outcome.error().message));
  return EngineRebuildEnd::kFailed;
}

}  // namespace qor
