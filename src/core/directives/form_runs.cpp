#include "core/directives/form_runs.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>

#include "core/box/answer_spool.hpp"
#include "core/directives/run_environment.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/request_run.hpp"
#include "core/dispatcher/statistics.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

constexpr std::string_view kEveryForm = "ALL";

// The run's result into the directive's answer, questions and errors as the dispatcher shows
// them.
void answer_run(BasicDispatcher& dispatcher, RunOutput& out, const RunEnvironment& env,
                DirectiveAnswer& answer) {
  if (env.request.input_lines.asked) answer_clear(answer);
  const std::string* error = out.error ? &out.error->message : nullptr;
  if (error == nullptr || !error->starts_with("E-26:")) mark_batch_touched(dispatcher);
  answer_extend(answer, std::move(out.lines));
  if (!out.encoded.empty()) {
    if (error == nullptr) {
      answer_append_encoded(answer, std::move(out.encoded));
    } else {
      // The error line is added after the run's lines, which must then be texts too.
      std::vector<std::string> printed;
      append_crlf_lines(out.encoded, printed);
      answer_extend(answer, std::move(printed));
    }
  }
  if (out.pending_line) answer_append(answer, *out.pending_line);
  if (error == nullptr) return;
  if (error->size() > 4 && error->starts_with("E-26:")) {
    answer_add_line(answer, *error);
  } else if (error->size() > 4 && error->starts_with("Q-M: ")) {
    answer_clear(answer);
    answer_append(answer, *error);
  } else if (error->size() >= 2 && error->starts_with("Q-")) {
    answer_clear(answer);
    answer_finish_line(answer, *error);
  } else {
    answer_finish_line(answer, fmt::format("E-27: {}", *error));
  }
}

// The lines of a stored form's report handed to the request's answer as they are printed, past
// what that answer may still hold in memory, so that a report of any length is never held whole
// in the directive's answer. The directive's answer notes where they begin; an ERROR or a
// question of the run takes them back.
class HandedLines {
 public:
  HandedLines(AnswerSpool& spool, DirectiveAnswer& answer, std::uint64_t held_at_least)
      : spool_(spool), answer_(answer), held_at_least_(held_at_least) {}
  HandedLines(const HandedLines&) = delete;
  HandedLines& operator=(const HandedLines&) = delete;

  AnswerSink sink() {
    AnswerSink sink;
    sink.room = first_room();
    sink.hand = [this](Bytes& lines) -> std::uint64_t {
      if (!answer_.handed_from) answer_.handed_from = spool_.size();
      if (!spool_.append(BytesView(lines))) return 0;
      return std::max<std::uint64_t>(spool_.memory_room(), 1);
    };
    sink.take_back = [this]() -> std::uint64_t {
      if (answer_.handed_from) {
        const bool cut = spool_.cut_to(*answer_.handed_from);
        answer_.handed_from.reset();
        if (!cut) return 0;
      }
      return first_room();
    };
    return sink;
  }

 private:
  std::uint64_t first_room() const {
    return std::max<std::uint64_t>({spool_.memory_room(), held_at_least_, 1});
  }

  AnswerSpool& spool_;
  DirectiveAnswer& answer_;
  std::uint64_t held_at_least_;
};

bool holds_nothing(const DirectiveAnswer& answer) {
  return answer.lines.empty() && answer.encoded.empty() && !answer.pending && !answer.replaced &&
         !answer.handed_from;
}

}  // namespace

bool allows_every_form(const UserRights& rights) {
  return std::ranges::find(rights.forms, kEveryForm) != rights.forms.end();
}

FormRequest form_request(std::string_view text) {
  return FormRequest{text, text.substr(0, std::min(text.find(' '), text.size()))};
}

std::int64_t run_for_request(DirectiveCall& call, const FormRequest& form,
                             const std::filesystem::path* program, DirectiveAnswer& answer,
                             std::uint64_t held_at_least) {
  BasicDispatcher& dispatcher = call.dispatcher;
  const RequestHeader& header = call.request.header;
  const YearMonthDay date = dispatcher.settings.working_date.value_or(YearMonthDay{});
  VariableTable variables = new_request_variables(
      static_cast<std::uint32_t>(header.first_month), static_cast<std::uint32_t>(header.last_month),
      static_cast<std::uint32_t>(header.first_day), static_cast<std::uint32_t>(header.last_day),
      DateTriple{date.year, date.month, date.day}, dispatcher.settings.clock);
  // A dispatcher always has both once built; one made by hand runs against an empty list.
  if (!dispatcher.services.form_runner) {
    dispatcher.services.form_runner =
        std::make_shared<FormRunner>(new_form_runner(dispatcher.settings.data_dir));
  }
  if (!dispatcher.services.form_list) dispatcher.services.form_list = std::make_shared<FormsList>();
  const std::int64_t start = statistics_ticks(dispatcher.services.statistics);
  RunEnvironment env = new_request_run_environment(dispatcher, header, call.requester);
  // Stored forms are the base's own programs; only client programs are kept to the data
  // directory, and bounded unless the server is told to bound the forms too.
  env.policy.client_program = program != nullptr;
  if (program == nullptr && !dispatcher.settings.bound_forms) env.policy.limits.reset();
  env.policy.coefficient_mode = false;
  env.policy.encoded_lines = true;  // the answer goes to the answer file as it is
  // A stored form's report goes on to the request's answer as it is printed, as J's listing does.
  std::optional<HandedLines> handed;
  if (program == nullptr && call.run != nullptr && call.run->answer != nullptr &&
      holds_nothing(answer)) {
    handed.emplace(*call.run->answer, answer, held_at_least);
    env.hooks.answer_sink = handed->sink();
  }
  // A client's program shares the request's time; every run stops with its request. A B from
  // before the request (or, alone, before the run) is not for it.
  if (program != nullptr) {
    (void)keep_program_to_request(call.run, call.requester->admin != 0, &env);
  } else {
    lend_request_stop(call.run, env);
  }
  set_input_lines(env.request.input_lines, dot_fields(header.directive));
  // What the run changes of the base's files (all of them pass the snapshot hook first) and of
  // EXTRD.DAT is a change its right to the program or the form allowed.
  bool wrote_files = false;
  if (env.hooks.before_write_hook) {
    env.hooks.before_write_hook = [&wrote_files, save = std::move(env.hooks.before_write_hook)](
                                      const std::filesystem::path& path) {
      wrote_files = true;
      return save(path);
    };
  }
  AccountingState* state = dispatcher.knowledge.accounting_state.get();
  const auto extrd_records_written = [&env] {
    const ExtrdRuntime* extrd = env.stores.extrd;
    return extrd != nullptr ? extrd->records_written : 0;
  };
  const std::uint64_t written_before = extrd_records_written();
  const std::uint64_t saved_month = state != nullptr ? state->posting.month : 0;
  if (state != nullptr) state->posting.month = env.request.work_month;
  FormRunner& runner = *dispatcher.services.form_runner;
  RunOutput out = program != nullptr
                      ? compile_and_run_coefficient(runner, *program, variables, env)
                      : run_form(runner, form.name, form.name,
                                 dispatcher.services.form_list->entries, variables, env);
  if (state != nullptr && dispatcher.knowledge.accounting_state.get() == state) {
    state->posting.month = saved_month;
  }
  if (wrote_files || extrd_records_written() != written_before) call.changes.note(kDataFile, true);
  answer_run(dispatcher, out, env, answer);
  return statistics_ticks(dispatcher.services.statistics) - start;
}

Result<bool> balances_ready(DirectiveCall& call) {
  if (auto rebuilt = rebuild_if_stale(
          call.dispatcher, posting_bound(call.run, call.dispatcher.settings.request_seconds));
      !rebuilt)
    return std::unexpected(rebuilt.error());
  if (std::optional<std::string> refused = balance_error_answer(call.dispatcher.marks)) {
    answer_add_line(call.answer, std::move(*refused));
    return false;
  }
  return true;
}

}  // namespace qor
