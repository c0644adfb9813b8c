/*
 * Builds what a request lends to a program it runs: one RunEnvironment filled from the
 * dispatcher's settings and stores, the request header and the requester's rights. Much of it is
 * borrowed: the clock, the rights table, the operation kinds and the requester are stored as
 * pointers, so the environment must not outlive them. The journal hook differs, because it carries
 * its own copy of the rights next to a query context taken at setup. A query from the program goes
 * through the lambda to journal_query_hook, where missing rights or a missing context end it with
 * no lines.
 */
#include "core/directives/run_environment.hpp"

#include <utility>

#include "core/dispatcher/batch_transaction.hpp"
#include "shared/base/client_files.hpp"
#include "shared/posting/rules_outliner.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text_util.hpp"

namespace qor {

RunEnvironment new_request_run_environment(BasicDispatcher& dispatcher, const RequestHeader& header,
                                           const UserRights* requester) {
  RunEnvironment env;
  env.policy.base_dir = dispatcher.settings.data_dir;
  env.policy.client_program = true;
  env.policy.client_files = dispatcher.settings.client_files;
  env.policy.limits = dispatcher.settings.program_limits;
  env.policy.box_dir = dispatcher.settings.box_dir;
  env.request.user_name = header.user_name;
  env.request.text_f1 = header.header_field_1;
  env.request.text_f2 = header.header_field_2;
  env.request.request_params = index_by_name(header.named_values);
  // Input is on when the parameter is absent or blank; a value such as "1" turns it off.
  const auto tisig = env.request.request_params.find("$$TISIG");
  env.request.input_lines.input_enabled =
      tisig == env.request.request_params.end() || is_blank(tisig->second);
  env.policy.clock = &dispatcher.settings.clock;
  // The chart is optional in the dispatcher, so it is passed as a pointer that is null when none
  // is loaded.
  env.stores =
      lend_run_stores(dispatcher.knowledge.accounts ? &*dispatcher.knowledge.accounts : nullptr,
                      dispatcher.knowledge.accounting_state.get());
  env.stores.rights_table = &dispatcher.knowledge.users;
  env.stores.cas_tree = dispatcher.knowledge.cas_tree.get();
  if (dispatcher.settings.working_date) {
    env.request.work_month = static_cast<std::uint64_t>(dispatcher.settings.working_date->month);
  }
  if (requester != nullptr) env.request.month_rights = requester->months;
  env.policy.fact_months = dispatcher.settings.factmonths;
  env.request.requester = requester;
  // The lambda holds its own shared pointer, so the tree lives as long as the hook, while
  // env.stores.cas_tree above is a plain pointer that keeps nothing alive.
  if (std::shared_ptr<CasTree> kinds = dispatcher.knowledge.cas_tree) {
    env.hooks.kinds_outline = [kinds](std::span<const BranchEntry> branches) {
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
    // Shifts by one to drop month 0: counts[0] takes record_counts[1] and counts[11] takes
    // record_counts[12]. A count of -1 passes through unchanged.
    for (std::size_t m = 0; m < counts.size(); ++m) {
      counts[m] = dispatcher.knowledge.operation_index->record_counts[m + 1];
    }
    env.stores.journal_record_counts = counts;
  }
  env.request.comma_flag = header.group_digits;
  env.request.cents_flag = header.use_precision;
  // Copies of the lambda share this one hook. Without a requester its rights stay empty, so the
  // lambda takes the E branch and the query answers no lines.
  auto hook = std::make_shared<JournalQueryHook>(
      requester != nullptr ? make_journal_query_hook(dispatcher, header, *requester)
                           : make_e_journal_query_hook(dispatcher, header, nullptr));
  env.hooks.journal_hook = [hook](std::string_view text, WorkMeter& meter) {
    return hook->rights ? journal_query_hook(*hook, text, meter)
                        : e_journal_query_hook(*hook, text, meter);
  };
  // Holds the dispatcher by reference, so the hook may be called only while the dispatcher exists.
  env.hooks.before_write_hook = [&dispatcher](const std::filesystem::path& path) {
    return backup_in_batch(dispatcher, path);
  };
  return env;
}

std::optional<JournalQueryContext> journal_query_context(const BasicDispatcher& dispatcher,
                                                         const RequestHeader& header) {
  // Both are dereferenced below, so this test has to come first.
  if (!dispatcher.knowledge.operation_index || !dispatcher.settings.working_date)
    return std::nullopt;
  JournalQueryContext context;
  context.cas_tree = dispatcher.knowledge.cas_tree;
  context.lines_per_operation = header.header_mode;
  // Points at the index inside the dispatcher; resetting the index while a context is in use would
  // leave this pointer dangling.
  context.index = &*dispatcher.knowledge.operation_index;
  context.rights = &dispatcher.knowledge.users;
  context.year = dispatcher.settings.working_date->year;
  context.month = dispatcher.settings.working_date->month;
  context.day = dispatcher.settings.working_date->day;
  context.amount_separators = header.group_digits;
  context.amount_decimals = header.use_precision;
  return context;
}

JournalQueryHook make_journal_query_hook(const BasicDispatcher& dispatcher,
                                         const RequestHeader& header, const UserRights& requester) {
  return JournalQueryHook{clone_user_rights(requester), journal_query_context(dispatcher, header)};
}

JournalQueryHook make_e_journal_query_hook(const BasicDispatcher& dispatcher,
                                           const RequestHeader& header,
                                           const UserRights* requester) {
  JournalQueryHook hook;
  // An unknown requester leaves the rights empty, which journal_query_hook later answers with no
  // lines.
  if (requester != nullptr) hook.rights = clone_user_rights(*requester);
  hook.context = journal_query_context(dispatcher, header);
  return hook;
}

std::vector<std::string> journal_query_hook(const JournalQueryHook& hook, std::string_view text,
                                            WorkMeter& meter) {
  // Both hooks need the rights and a context; without a working date no query can be framed.
  if (!hook.rights || !hook.context) return {};
  auto lines = journal_query(*hook.context, text, *hook.rights, meter);
  // A query without a result becomes an empty list, so the running program sees it just like a
  // query that found nothing.
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

std::vector<std::string> e_journal_query_hook(const JournalQueryHook& hook, std::string_view text,
                                              WorkMeter& meter) {
  // The test for absent rights sits in journal_query_hook, so E needs none here.
  return journal_query_hook(hook, text, meter);
}

UserRights clone_user_rights(const UserRights& rights) { return rights; }

}  // namespace qor
