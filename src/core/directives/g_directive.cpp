// Directive G: the program the client sends after the G line, run for the requester with the
// right to every form. The program is written to a file of its own and removed after the run.
#include "core/directives/directives.hpp"
#include "core/directives/form_runs.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/forms/form_sources.hpp"

namespace qor {

Status g_directive(DirectiveCall& call) {
  const FormRequest form = form_request(call.args);
  if (!allows_every_form(*call.requester)) {
    answer_add_line(call.answer, "E-03: нет пpава на использование диpективы G");
    return {};
  }
  // The program goes to a file of its own in the server's folder: no later build can list it as
  // a form, and the request's rollback has nothing of the base to put back.
  const auto path =
      write_request_program(call.dispatcher.settings.data_dir, call.request.header.program_lines);
  if (!path) {
    answer_add_line(call.answer, "E-34: не могу создать TEMP~~~~.RPT");
    return {};
  }
  const Result<bool> ready = balances_ready(call);
  if (ready && *ready) (void)run_for_request(call, form, &*path, call.answer);
  remove_request_program(*path);
  if (!ready) return std::unexpected(ready.error());
  return {};
}

}  // namespace qor
