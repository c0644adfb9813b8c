// Directive W: the server state switches W ON, W OFF, W DOWN and the recompilation W FORM.
#include <fmt/format.h>

#include "core/directives/directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/request_run.hpp"
#include "core/messages.hpp"
#include "shared/forms/forms_list.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {

namespace {

// The first four characters of the argument spell FORM in any letter case.
bool starts_with_form(std::string_view argument) {
  // Only the beginning is compared, so "form", "FORM X" and "FORMAT" all pass and whatever follows
  // is ignored.
  return argument.size() >= 4 && eq_ignore_case(argument.substr(0, 4), "FORM");
}

}  // namespace

Status w_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  if (call.requester->admin == 0) {
    answer_add_line(answer, "E-03: нет пpава на использование диpективы W");
    return {};
  }
  // With the white space trimmed and letter case ignored below, " on " works like "ON".
  const std::string_view argument = trim_white(call.args);

  if (eq_ignore_case(argument, "ON")) {
    mark_batch_touched(dispatcher);
    dispatcher.marks.w_on = 1;
    answer_add_line(answer, "состояние W ON (сеpвеp ждет W OFF)");
    call.changes.note(kServerState, true);
    // Of the W switches only ON asks for the markers besides noting the changed server state.
    call.changes.ask_markers();
    return {};
  }
  if (eq_ignore_case(argument, "OFF")) {
    // OFF makes sense only after ON. Otherwise it returns before the batch is marked as touched or
    // a change is noted, so the refusal leaves no trace in the state.
    if (dispatcher.marks.w_on == 0) {
      answer_add_line(answer, "не было состояния W ON");
      return {};
    }
    mark_batch_touched(dispatcher);
    answer_add_line(answer, "сеpвеp начал пеpезагpузку");
    // Only the request is recorded here, as with W DOWN below; the directive itself neither
    // reloads nor stops anything.
    dispatcher.marks.w_off_requested = 1;
    call.changes.note(kServerState, true);
    return {};
  }
  if (eq_ignore_case(argument, "DOWN")) {
    mark_batch_touched(dispatcher);
    answer_add_line(answer, "сеpвеp пpекpащает pаботу");
    dispatcher.marks.w_down_requested = 1;
    call.changes.note(kServerState, true);
    return {};
  }
  if (starts_with_form(argument)) {
    mark_batch_touched(dispatcher);
    // The cache is emptied before the steps that can fail, so it stays empty even when the rebuild
    // or the recompilation returns an error.
    cache_clear(loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir));
    // Only an error of the rebuild ends W FORM. A rebuild that stopped at an operation counts as
    // success here, and the forms are still recompiled.
    if (auto rebuilt = rebuild_if_stale(
            dispatcher, posting_bound(call.run, dispatcher.settings.request_seconds));
        !rebuilt)
      return rebuilt;
    std::vector<std::string> lines;
    if (dispatcher.services.form_runner && dispatcher.services.form_list) {
      if (auto done = recompile_changed_forms(*dispatcher.services.form_runner,
                                              *dispatcher.services.form_list, lines);
          !done) {
        // The lines gathered so far are dropped with this return, and no change of the server
        // state is noted.
        return done;
      }
    }
    answer_extend(answer, std::move(lines));
    answer_add_line(answer, "пеpекомпиляция фоpм завеpшена");
    call.changes.note(kServerState, true);
    return {};
  }
  // Everything else ends here, an empty argument included.
  answer_add_line(answer, std::string(kWrongCommand));
  return {};
}

}  // namespace qor
