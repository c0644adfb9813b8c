// Directive C: the program lines of the request compiled, never run; "Ok" or the first compile
// error as one E-35 line.
#include "core/directives/directives.hpp"
#include "core/directives/form_runs.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/request_run.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/forms/form_sources.hpp"
#include "shared/lang/expr/source_place.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_limits.hpp"

namespace qor {

namespace {

// A message that begins with a blank brings its own separator.
std::string compile_error_line(const CompileError& error) {
  return "E-35: " + join_place(error.line, error.position, error.message);
}

}  // namespace

Status c_directive(DirectiveCall& call) {
  DirectiveAnswer& answer = call.answer;
  if (!allows_every_form(*call.requester)) {
    answer_add_line(answer, "E-03: нет пpава на использование диpективы C");
    return {};
  }
  // The compile is the line's share of the request's program time; once the earlier lines have
  // used it up, nothing is compiled.
  const RequestClock::ProgramTime time =
      keep_program_to_request(call.run, call.requester->admin != 0);
  if (time.spent) {
    answer_add_line(answer, compile_error_line(CompileError{time_bound_text(time.seconds), 0, 0}));
    return {};
  }
  // Where G keeps its programs: never a form of the data directory that a later build lists.
  const auto path =
      write_request_program(call.dispatcher.settings.data_dir, call.request.header.program_lines);
  if (!path) {
    answer_add_line(answer, "E-34: не могу создать TEMP~~~~.RPT");
    return {};
  }
  // Form mode, without the chart check and the profile of the base's own forms, held to the
  // bound of the program's runs as G holds it.
  const CompileResult program = compile_source_file(
      *path, nullptr, nullptr, client_compile_options(call.dispatcher.settings.program_limits));
  remove_request_program(*path);
  answer_add_line(answer, program ? std::string("Ok") : compile_error_line(program.error()));
  return {};
}

}  // namespace qor
