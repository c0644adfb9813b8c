#include "core/transport/run_lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "core/box/box_scan.hpp"
#include "core/box/log_safe.hpp"
#include "core/box/request_header.hpp"
#include "core/dispatcher/change_duties.hpp"
#include "core/messages.hpp"
#include "core/transport/foreign_request.hpp"
#include "core/transport/transport.hpp"
#include "shared/lang/run/run_limits.hpp"

namespace qor {
namespace {

constexpr std::string_view kMonopolized = "E-93: доступ к сеpвеpу монополизиpован дpугим клиентом";

void notify_dispatcher(const BasicDispatcher& dispatcher, const std::string& notice) {
  if (dispatcher.services.notice_sink) dispatcher.services.notice_sink(notice);
}

bool monopoly_blocks(const BasicDispatcher& dispatcher, std::string_view client) {
  const auto& holder = dispatcher.monopoly_holder;
  return holder && !holder->client.empty() && holder->client != client;
}

std::uint64_t elapsed_ms_since(std::int64_t start_ns) {
  const std::int64_t elapsed = platform::monotonic_ns() - start_ns;
  return elapsed > 0 ? static_cast<std::uint64_t>(elapsed / 1'000'000) : 0;
}

// The answer of a request whose lines have used up their time before its next line: the time
// bound's error as a run that began then would give it (E-35 for a compile).
std::string time_spent_line(std::string_view directive, double seconds) {
  const std::string bound = time_bound_text(seconds);
  return directive_letter(directive) == U'C' ? fmt::format("E-35: 0:0{}", bound)
                                             : fmt::format("E-27: 0:0 {}", bound);
}

}  // namespace

RequestRun new_request_run(BasicDispatcher& dispatcher) {
  const DispatcherServices& services = dispatcher.services;
  std::shared_ptr<BoxScanner> scanner = services.box_scanner;
  auto stopping = [scanner] { return scanner && scanner->stop.is_set(); };
  // An error of the scan is dropped: the request goes on, and the next look scans again.
  auto scan = [scanner] {
    if (scanner) (void)box_scanner_call(*scanner);
  };
  const RunLimits& limits = dispatcher.settings.program_limits;
  return RequestRun{RequestClock(limits.seconds, dispatcher.settings.request_seconds),
                    RequestStop(services.interrupt, std::move(stopping), std::move(scan)), nullptr,
                    std::nullopt};
}

std::optional<DirectiveAnswer> run_lines(BasicDispatcher& dispatcher, DirectiveTable directives,
                                         RequestLines lines, const platform::DateTime& request_time,
                                         RequestRun& run, AnswerSpool& output,
                                         const AnswerRoom& reading_room) {
  const RequestLogSink& log_sink = dispatcher.services.request_log_sink;
  // A line of this request has changed what the base keeps.
  bool has_changed = false;
  // A line has changed it by a right the requester holds: the answer is one of changes.
  bool has_changed_by_right = false;
  LineChanges changes;
  for (;;) {
    // Reading the line from the request file is part of its time.
    run.clock.line_begins();
    run.stop.line_begins();
    const std::optional<DirectiveRequest> request = lines.next();
    if (!request) break;
    const std::string& user_name = request->header.user_name;
    const std::string upper = directive_text_upper(request->header.directive);
    const auto refuse = [&](std::string_view text) {
      report_directive(log_sink, user_name, upper, 0, std::string(text), request_time,
                       std::nullopt);
      return one_line_answer(std::string(text));
    };
    if (request->requester == nullptr) {
      note_foreign_request(dispatcher, *request);
      return refuse(kAccessDenied);
    }
    if (monopoly_blocks(dispatcher, request->client)) return refuse(kMonopolized);
    if (run.stop.stopping() && (!has_changed || run.stop.grace_over())) {
      return refuse(kRequestInterrupted);
    }
    if (auto spent = run.clock.spent(request->requester->admin != 0)) {
      return refuse(time_spent_line(request->header.directive, *spent));
    }
    const std::int64_t start = platform::monotonic_ns();
    // What an earlier line's run read of the box's disk does not count for what this one writes.
    run.box_space.reset();
    auto line = dispatch_line(dispatcher, directives, *request, &run);
    // A line still running when the request's time after the stop was over (its posting program
    // or rebuild ended by it) leaves nothing of the request.
    if (run.stop.grace_over()) return refuse(kRequestInterrupted);
    if (!line) {
      notify_dispatcher(
          dispatcher,
          fmt::format("Внутренняя ошибка при исполнении директивы «{}» (пользователь {}): {}",
                      log_safe(upper), log_safe(user_name), log_safe(line.error().message)));
      report_directive(log_sink, user_name, upper, elapsed_ms_since(start),
                       std::string(kInternalError), request_time, std::nullopt);
      return one_line_answer(std::string(kInternalError));
    }
    DirectiveAnswer& answer = line->answer;
    std::optional<std::string> error_line = answer_error_line(answer);
    std::optional<std::string> o_key = o_directive_key(request->header.directive, answer);
    std::optional<DirectiveAnswer> stopping;
    if (error_line) {
      stopping = std::move(answer);
    } else {
      write_answer_bytes(std::move(answer), output);
      if (output.failure()) stopping = one_line_answer(output.failure()->message);
    }
    if (stopping && !error_line) {
      error_line = stopping->lines.front();
      o_key.reset();
    }
    // A line that stops its request has its changes undone with it.
    const bool rightful = !stopping && line->changes.rightful();
    report_directive(log_sink, user_name, upper, elapsed_ms_since(start), error_line, request_time,
                     o_key, rightful);
    run.clock.line_ends(rightful);
    if (stopping) return stopping;
    changes.add(line->changes);
    has_changed = has_changed || line->changes.any();
    has_changed_by_right = has_changed_by_right || rightful;
  }
  // A compile error undoes the request; its notice is limited, since a client may repeat it.
  if (Status done = has_changed || changes.markers ? after_changes(dispatcher, changes) : Status{};
      !done) {
    log_box_notice(dispatcher, fmt::format("Виды операций не компилируются после изменения плана "
                                           "счетов: {} — запрос отменён",
                                           log_safe(done.error().message)));
    return one_line_answer(std::string(kInternalError));
  }
  // The answer's one look at the box's disk: the last line's run may have made it at its end.
  if (!output.ask_room()) return one_line_answer(output.failure()->message);
  if (!has_changed_by_right && output.size() > 0) {
    if (std::optional<std::string> refused =
            reading_room(std::min(output.size(), kAnswerBeforeReserve))) {
      return one_line_answer(std::move(*refused));
    }
  }
  return std::nullopt;
}

}  // namespace qor
