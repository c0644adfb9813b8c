/*
 * Connects a dispatcher to the engine by filling its service slots with lambdas and its settings
 * with engine values. The lambdas hold one shared state by value, so it lives as long as a
 * dispatcher that carries them, and dispatchers installed with the same state share its log,
 * pending count and test pause. The settings functions write straight into the dispatcher given.
 */
#include "server/engine_callbacks.hpp"

#include <fmt/format.h>

#include "platform/console.hpp"
#include "platform/time.hpp"
#include "shared/lang/expr/variable_table.hpp"

namespace qor {

std::string format_request_line(const RequestLogEntry& entry) {
  // "hh:mm:ss USER | elapsed | DIRECTIVE[ | error][ | key]", the elapsed time right-aligned in
  // seven places; put together by hand, as every request writes one.
  const platform::DateTime& t = entry.request_time;
  std::string line;
  // The fixed part takes 22 characters: 8 for the time, 1 blank, 7 for the elapsed time and two
  // separators of 3. Each optional part adds a separator of its own.
  line.reserve(24 + entry.user_name.size() + entry.directive.size() +
               (entry.error ? entry.error->size() + 3 : 0) +
               (entry.o_key ? entry.o_key->size() + 3 : 0));
  append_number(line, t.hour, 2, '0');
  line += ':';
  append_number(line, t.minute, 2, '0');
  line += ':';
  append_number(line, t.second, 2, '0');
  line += ' ';
  line += entry.user_name;
  line += " | ";
  append_number(line, entry.elapsed_ms, 7, ' ');
  line += " | ";
  line += entry.directive;
  if (entry.error) (line += " | ") += *entry.error;
  if (entry.o_key) (line += " | ") += *entry.o_key;
  return line;
}

void install_engine_callbacks(BasicDispatcher& dispatcher,
                              const std::shared_ptr<EngineCallbackState>& state) {
  dispatcher.services.notice_sink = [state](const std::string& notice) {
    log_line(state->log, notice);
  };
  dispatcher.services.box_notice_sink = [state](const std::string& notice) {
    log_notice_line(state->log, notice);
  };

  dispatcher.services.pending_callback = [state](std::size_t waiting) {
    // The count reaches the state and the heartbeat before the pause below, so the waiting
    // requests are already known while the loop sleeps.
    state->pending = waiting;
    if (state->heartbeat) state->heartbeat->set_pending(waiting);
    if (waiting == 0 || !state->loop_freeze) return;
    const std::chrono::nanoseconds pause = *state->loop_freeze;
    // Cleared before the sleep, so the pause happens once, at the first call with a request
    // waiting.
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
    log_request_line(state->log, format_request_line(entry), entry.change);
  };
}

void set_working_date(BasicDispatcher& dispatcher, const ServerClock& clock) {
  // Without a working date the date variables stay as they are; the clock is replaced either way.
  if (dispatcher.settings.working_date) {
    const YearMonthDay& wd = *dispatcher.settings.working_date;
    dispatcher.marks.date_variables =
        new_date_variables(DateTriple{wd.year, wd.month, wd.day}, clock);
  }
  dispatcher.settings.clock = clone_server_clock(clock);
}

void set_engine_text(BasicDispatcher& dispatcher, const std::optional<std::string>& text) {
  // Without a text the label keeps its value; an empty text gives a label of one blank.
  if (text) dispatcher.settings.label = fmt::format("{} ", *text);
}

}  // namespace qor
