// Directive E: one expression of the form language evaluated for the requester, its value or
// its error as the answer.
#include <fmt/format.h>

#include "core/directives/directives.hpp"
#include "core/directives/run_environment.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/request_run.hpp"
#include "shared/lang/builtins/simple_host.hpp"
#include "shared/lang/expr/run_eval.hpp"
#include "shared/text/fst_format.hpp"

namespace qor {
namespace {

constexpr unsigned kNumberWidth = 33;
constexpr unsigned kNumberDecimals = 22;

// The value of the expression for the requester (null: unknown, restricted), or its error text
// (also the text of a failed rebuild).
Result<std::expected<ExprValue, std::string>> e_directive_value(BasicDispatcher& dispatcher,
                                                                std::string_view text,
                                                                const DirectiveRequest& request,
                                                                const UserRights* requester,
                                                                RequestRun* run) {
  if (!dispatcher.knowledge.accounts) {
    return std::expected<ExprValue, std::string>(
        eval_simple(text, dispatcher.marks.date_variables, request.header.user_name));
  }
  if (balances_need_rebuild(dispatcher)) {
    if (auto rebuilt = rebuild_balance_for_request(
            dispatcher, posting_bound(run, dispatcher.settings.request_seconds));
        !rebuilt) {
      return std::expected<ExprValue, std::string>(std::unexpect, rebuilt.error().message);
    }
  }
  if (std::optional<std::string> stored = balance_error_answer(dispatcher.marks)) {
    return std::expected<ExprValue, std::string>(std::unexpect, std::move(*stored));
  }
  RunEnvironment env = new_request_run_environment(dispatcher, request.header, requester);
  // The E right is a right of directive E alone: forms and programs of G and R call the account
  // functions whatever it says.
  env.policy.restricted = requester == nullptr || requester->full_e == 0;
  (void)keep_program_to_request(run, requester != nullptr && requester->admin != 0, &env);
  VariableTable variables = dispatcher.marks.date_variables;
  CoefficientHost host(std::make_shared<const CompiledProgram>(), variables, env, ExprValue());
  std::expected<ExprValue, std::string> value = eval_expression_text(text, host);
  // The value is the answer and takes its room as printed lines do; a bound passed on the way,
  // or the disks' reserve that its records and the answer would take, answers instead, as for G.
  if (value) (void)take_answer_room(host, value->is_text() ? value->text().size() : kNumberWidth);
  if (std::optional<RunError> passed = check_run_bounds(host)) {
    return std::expected<ExprValue, std::string>(std::unexpect,
                                                 fmt::format("E-27: {}", passed->message));
  }
  return value;
}

}  // namespace

std::string strip_trailing_zeros(std::string_view text) {
  std::string out(text);
  for (std::size_t k = out.size(); k > 0 && out[k - 1] == '0'; --k) out[k - 1] = ' ';
  return out;
}

Status e_directive(DirectiveCall& call) {
  auto result =
      e_directive_value(call.dispatcher, call.args, call.request, call.requester, call.run);
  if (!result) return fail(result.error());
  add_e_result(*result, call.answer);
  return {};
}

void add_e_result(const std::expected<ExprValue, std::string>& result, DirectiveAnswer& answer) {
  if (result) {
    if (result->is_text()) {
      answer_add_line(answer, fmt::format("'{}'", result->text()));
    } else {
      answer_add_line(answer, strip_trailing_zeros(
                                  format_fixed(result->number(), kNumberWidth, kNumberDecimals)));
    }
    return;
  }
  const std::string& error = result.error();
  if (error.size() > 4 && error.starts_with("Q-M: ")) {
    answer_clear(answer);
    answer_append(answer, error);
  } else if (error.size() >= 2 && error.starts_with("Q-")) {
    answer_clear(answer);
    answer_finish_line(answer, error);
  } else {
    answer_add_line(answer, error);
  }
}

}  // namespace qor
