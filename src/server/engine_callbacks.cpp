// The three callbacks through which the transport and the dispatcher report to the engine
// without knowing it, and the settings the engine gives every new dispatcher. All run on the
// engine thread; only the heartbeat's pending count is shared with another thread.
#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "platform/console.hpp"
#include "platform/time.hpp"
#include "server/engine.hpp"
#include "shared/lang/expr/variable_table.hpp"

namespace qor {

std::chrono::nanoseconds seconds_to_duration(double seconds) {
  const double ns = seconds * 1e9;
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // A value past the range can only mean "never" for these options.
  if (!(ns < static_cast<double>(kMax))) return std::chrono::nanoseconds(kMax);
  if (ns <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(ns)));
}

std::string format_request_line(const RequestLogEntry& entry) {
  const platform::DateTime& t = entry.request_time;
  std::string line = fmt::format("{:02}:{:02}:{:02} {} | {:>7} | {}", t.hour, t.minute, t.second,
                                 entry.user_name, entry.elapsed_ms, entry.directive);
  if (entry.error) line += fmt::format(" | {}", *entry.error);
  if (entry.o_key) line += fmt::format(" | {}", *entry.o_key);
  return line;
}

void install_engine_callbacks(BasicDispatcher& dispatcher,
                              const std::shared_ptr<EngineCallbackState>& state) {
  dispatcher.services.notice_sink = [state](const std::string& notice) {
    log_line(state->log, notice);
  };

  dispatcher.services.pending_callback = [state](std::size_t waiting) {
    state->pending = waiting;
    if (state->heartbeat) state->heartbeat->set_pending(waiting);
    if (waiting == 0 || !state->loop_freeze) return;
    const std::chrono::nanoseconds pause = *state->loop_freeze;
    state->loop_freeze.reset();
    log_line(state->log,
             fmt::format("Тестовая пауза рабочего цикла {:.2f} с (запросов ждёт: {}) — имитация "
                         "зависания.",
                         std::chrono::duration<double>(pause).count(), waiting));
    // One piece on purpose: the pause imitates a hung loop, so a stop request waits for it.
    platform::sleep_ns(pause.count());
  };

  dispatcher.services.request_log_sink = [state](const RequestLogEntry& entry) {
    state->last_activity_ns = platform::monotonic_ns();
    const std::string line = format_request_line(entry);
    platform::write_stdout(line + "\n");
    open_log(state->log, line);
  };
}

void set_working_date(BasicDispatcher& dispatcher, const ServerClock& clock) {
  if (dispatcher.settings.working_date) {
    const YearMonthDay& wd = *dispatcher.settings.working_date;
    dispatcher.marks.date_variables =
        new_date_variables(DateTriple{wd.year, wd.month, wd.day}, clock);
  }
  dispatcher.settings.clock = clone_server_clock(clock);
}

void set_engine_text(BasicDispatcher& dispatcher, const std::optional<std::string>& text) {
  if (text) dispatcher.settings.label = fmt::format("{} ", *text);
}

}  // namespace qor
