#include "core/dispatcher/balance_rebuild.hpp"

#include <fmt/format.h>

#include "core/dispatcher/batch_transaction.hpp"
#include "core/forms/response_cache.hpp"
#include "shared/forms/form_entry.hpp"

namespace qor {
namespace {

constexpr std::string_view kBalanceErrorAnswer = "E-02: ошибка постpоения баланса - {}";

RebuildTarget target_of(BasicDispatcher& d) {
  if (!d.rebuild_phase) d.rebuild_phase = std::make_shared<RebuildPhase>();
  std::optional<FactMonthFlags> flags;
  if (d.factmonths) {
    flags.emplace();
    for (std::size_t m = 0; m < flags->size(); ++m) (*flags)[m] = (*d.factmonths)[m] ? 1 : 0;
  }
  return RebuildTarget{
      .state = d.accounting_state,
      .month_current = d.month_current,
      .balances_stale = d.balances_stale,
      .rebuild_error = d.rebuild_error,
      .ukey_written = d.rebuild_loaded_a,
      .tf_reset_done = d.rebuild_loaded_b,
      .status = *d.rebuild_phase,
      .accounts = d.accounts ? &*d.accounts : nullptr,
      .kinds = d.cas_tree.get(),
      .operation_index = d.operation_index ? &*d.operation_index : nullptr,
      .feed = d.journal_feed.get(),
      .data_dir = d.data_dir,
      .working_date = d.working_date,
      .clock = d.clock,
      .fact_month_flags = flags,
      .profile = d.profile.data,
      .keep_replaced =
          [&d](std::shared_ptr<AccountingState> replaced) {
            keep_replaced_state(d, std::move(replaced));
          },
  };
}

}  // namespace

Result<RebuildResult> rebuild_balance_with_progress(BasicDispatcher& dispatcher,
                                                    const RebuildProgress& progress) {
  RebuildTarget target = target_of(dispatcher);
  Result<RebuildResult> result = run_balance_rebuild(target, progress);
  arm_extrd_backup(dispatcher);
  return result;
}

Result<RebuildResult> rebuild_balance_for_request(BasicDispatcher& dispatcher) {
  return rebuild_balance_with_progress(dispatcher, []() -> Status { return {}; });
}

bool balances_need_rebuild(const BasicDispatcher& dispatcher) {
  return !dispatcher.accounting_state ||
         (dispatcher.balances_stale == 1 && dispatcher.recount_off == 0);
}

Status rebuild_if_stale(BasicDispatcher& dispatcher) {
  if (!balances_need_rebuild(dispatcher)) return {};
  auto rebuilt = rebuild_balance_for_request(dispatcher);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  return {};
}

std::optional<std::string> balance_error_answer(const BasicDispatcher& dispatcher) {
  if (!dispatcher.rebuild_error) return std::nullopt;
  return fmt::format(fmt::runtime(kBalanceErrorAnswer), *dispatcher.rebuild_error);
}

void invalidate_from_month(BasicDispatcher& dispatcher, int month) {
  if (month < 1 || month > 12) return;
  for (int m = month; m <= 12; ++m) dispatcher.month_current[m - 1] = 0;
  dispatcher.balances_stale = 1;
  if (!dispatcher.rebuild_phase) dispatcher.rebuild_phase = std::make_shared<RebuildPhase>();
  dispatcher.rebuild_phase->stale = true;
  invalidate_form_answers(dispatcher);
}

void invalidate_form_answers(BasicDispatcher& dispatcher) {
  if (dispatcher.form_list) dispatcher.form_list->dirty = true;
  cache_invalidate(loaded_cache(dispatcher.response_cache, dispatcher.data_dir));
}

}  // namespace qor
