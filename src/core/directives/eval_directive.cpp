/*
 * Evaluates the expression of directive E and shapes its value or error into the answer; it also
 * builds the environment that program runs of a request work in. E checks its arguments, evaluates
 * the text with the simple host or, once a chart of accounts is loaded, over balances brought up
 * to date, and passes the outcome on to be formatted. The environment borrows the dispatcher's
 * stores by pointer, so the dispatcher has to outlive each run.
 */
#include "core/directives/eval_directive.hpp"

#include <fmt/format.h>

#include "core/box/box_scanner.hpp"
#include "core/directives/j_directive.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/messages.hpp"
#include "shared/posting/rules_outliner.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/fst_format.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// With 22 decimals and a decimal point, 10 of the 33 characters are left for the sign and the
// whole part.
constexpr unsigned kNumberWidth = 33;
constexpr unsigned kNumberDecimals = 22;

}  // namespace

// Walks from the right end and stops at the first character that is not "0", so "12.500" becomes
// "12.5" and two blanks. A text without decimals would lose digits of its value: "100" would
// become "1" and two blanks.
std::string strip_trailing_zeros(std::string_view text) {
  std::string out(text);
  for (std::size_t k = out.size(); k > 0 && out[k - 1] == '0'; --k) out[k - 1] = ' ';
  return out;
}

// Most of the result points into the dispatcher: clock, users, chart, trees and stores are
// addresses, not copies. Replacing one of these objects while the environment is in use would
// leave a dangling pointer. A null requester is accepted; it leaves the month rights at their
// default and the admin flag false.
RunEnvironment new_request_run_environment(BasicDispatcher& dispatcher, const RequestHeader& header,
                                           const UserRights* requester) {
  RunEnvironment env;
  env.base_dir = dispatcher.settings.data_dir;
  env.confine_to_base_dir = true;
  env.client_files = client_file_rules(dispatcher.settings.data_dir, dispatcher.settings.box_dir);
  env.limits = dispatcher.settings.program_limits;
  env.user_name = header.user_name;
  env.text_f1 = header.header_field_1;
  env.text_f2 = header.header_field_2;
  env.request_params = index_by_name(header.named_values);
  const auto tisig = env.request_params.find("$$TISIG");
  // Input is enabled when the request has no $$TISIG value or a blank one; any other value turns
  // it off.
  env.input_lines.input_enabled = tisig == env.request_params.end() || is_blank(tisig->second);
  env.clock = &dispatcher.settings.clock;
  env.rights_table = &dispatcher.knowledge.users;
  env.cas_tree = dispatcher.knowledge.cas_tree.get();
  if (dispatcher.knowledge.accounts) env.account_tree = &*dispatcher.knowledge.accounts;
  if (dispatcher.settings.working_date) {
    env.work_month = static_cast<std::uint64_t>(dispatcher.settings.working_date->month);
  }
  if (AccountingState* state = dispatcher.knowledge.accounting_state.get()) {
    env.facts = &state->facts;
    env.extra_store = &state->extra;
    env.cross_matrix = &state->cross;
    if (state->extrd) env.extrd = &*state->extrd;
  }
  if (requester != nullptr) env.month_rights = requester->months;
  env.fact_months = dispatcher.settings.factmonths;
  env.requester_admin = requester != nullptr && requester->admin != 0;
  // The callback holds its own shared pointer, so the tree it outlines stays alive even if the
  // dispatcher takes another one.
  if (std::shared_ptr<CasTree> kinds = dispatcher.knowledge.cas_tree) {
    env.kinds_outline = [kinds](std::span<const BranchEntry> branches) {
      std::vector<KindOutlineLine> lines;
      for (OutlineEntry& entry : outline_cas_tree(*kinds, branches)) {
        lines.push_back({std::move(entry.line), std::move(entry.node_text), entry.heading});
      }
      return lines;
    };
  }
  if (dispatcher.knowledge.operation_index) {
    // The index keeps months 0..12; a month without a file counts -1.
    std::array<std::int64_t, 12> counts{};
    // The index is shifted by one: counts[0] takes month 1 and counts[11] takes month 12, while
    // month 0 of the index is left out.
    for (std::size_t m = 0; m < counts.size(); ++m) {
      counts[m] = dispatcher.knowledge.operation_index->record_counts[m + 1];
    }
    env.journal_record_counts = counts;
  }
  env.comma_flag = header.group_digits;
  env.cents_flag = header.use_precision;
  // The hook lives behind a shared pointer, so copies of the callback work on one and the same
  // hook. Its rights field, read at each call, selects the query function.
  auto hook = std::make_shared<JournalQueryHook>(
      requester != nullptr ? make_journal_query_hook(dispatcher, header, *requester)
                           : make_e_journal_query_hook(dispatcher, header, nullptr));
  env.journal_hook = [hook](std::string_view text) {
    return hook->rights ? journal_query_hook(*hook, text) : e_journal_query_hook(*hook, text);
  };
  env.cancel_check = request_cancel_check(dispatcher.services);
  env.before_write_hook = [&dispatcher](const std::filesystem::path& path) {
    return backup_in_batch(dispatcher, path);
  };
  return env;
}

// The probe keeps shared pointers of its own and does not refer back to the services. The scan
// comes before the flag is read, so a stop found by this very scan counts at once. Without a
// scanner only the flag is read; without a flag the answer is false.
CancelCheck request_cancel_check(const DispatcherServices& services) {
  std::shared_ptr<BoxScanner> scanner = services.box_scanner;
  std::shared_ptr<bool> interrupt = services.interrupt_flag;
  return [scanner, interrupt] {
    if (scanner) (void)box_scanner_call(*scanner);  // an error of the scan is dropped
    return interrupt && *interrupt;
  };
}

Result<std::expected<ExprValue, std::string>> e_directive_value(BasicDispatcher& dispatcher,
                                                                std::string_view text,
                                                                const DirectiveRequest& request,
                                                                const UserRights* requester) {
  // Without accounts there are no balances to refresh, so the simple host evaluates and the steps
  // below are skipped.
  if (!dispatcher.knowledge.accounts) {
    return std::expected<ExprValue, std::string>(
        eval_simple(text, dispatcher.marks.date_variables, request.header.user_name));
  }
  if (balances_need_rebuild(dispatcher)) {
    // A failed rebuild goes into the inner expected as text, so E shows it as an answer and the
    // directive itself does not fail.
    if (auto rebuilt = rebuild_balance_for_request(dispatcher); !rebuilt) {
      return std::expected<ExprValue, std::string>(std::unexpect, rebuilt.error().message);
    }
  }
  if (std::optional<std::string> stored = balance_error_answer(dispatcher.marks)) {
    return std::expected<ExprValue, std::string>(std::unexpect, std::move(*stored));
  }
  RunEnvironment env = new_request_run_environment(dispatcher, request.header, requester);
  // The E right is a right of directive E alone: forms and programs of G and R call the account
  // functions whatever it says.
  env.restricted = requester == nullptr || requester->full_e == 0;
  // The host gets a local table, not the dispatcher's own date variables, and an empty program,
  // since there is only an expression to evaluate.
  VariableTable variables = dispatcher.marks.date_variables;
  CoefficientHost host(std::make_shared<const CompiledProgram>(), variables, env, ExprValue());
  return std::expected<ExprValue, std::string>(eval_expression_text(text, host));
}

Status e_directive(DirectiveCall& call) {
  const std::string_view args = call.args;
  // "E 1+2" is evaluated, while "E1+2" and a bare "E" are answered as a wrong command.
  if (args.empty() || args[0] != ' ') {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return {};
  }
  // Unlike the journal directives, E evaluates an empty text too.
  const std::string_view text = trim_leading_blanks(args);
  auto result = e_directive_value(call.dispatcher, text, call.request, call.requester);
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
  // "Q-M: " also starts with "Q-", so it has to be tested first; otherwise a menu question would
  // be given a line end. Both kinds of question clear the answer before they are written.
  if (error.size() > 4 && error.starts_with("Q-M: ")) {
    answer_clear(answer);
    answer_append(answer, error);
  } else if (error.size() >= 2 && error.starts_with("Q-")) {
    answer_clear(answer);
    answer_push_line(answer, error);
  } else {
    answer_add_line(answer, error);
  }
}

}  // namespace qor
