/*
 * Runs the balance rebuild over the dispatcher's own fields and keeps the marks that say when one
 * is due. A change in the journal goes through invalidate_from_month, which marks the months and
 * the cached form answers as stale. Later rebuild_if_stale checks those marks and, if needed,
 * hands the engine a RebuildTarget made by target_of. A rebuild that stopped at an operation shows
 * up only in the rebuild_error mark, which balance_error_answer turns into an answer line.
 */
#include "core/dispatcher/balance_rebuild.hpp"

#include <fmt/format.h>

#include "core/dispatcher/batch_transaction.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/response_cache.hpp"

namespace qor {
namespace {

constexpr std::string_view kBalanceErrorAnswer = "E-02: ошибка постpоения баланса - {}";

// The target points into the dispatcher and its callback captures it by reference, so it must not
// outlive the dispatcher. Accounts and operation index are passed as null while they are not
// loaded.
RebuildTarget target_of(BasicDispatcher& d) {
  // Without configured fact months the optional stays empty, which differs from twelve flags of 0.
  std::optional<FactMonthFlags> flags;
  if (d.settings.factmonths) {
    flags.emplace();
    for (std::size_t m = 0; m < flags->size(); ++m)
      (*flags)[m] = (*d.settings.factmonths)[m] ? 1 : 0;
  }
  return RebuildTarget{
      .state = d.knowledge.accounting_state,
      .month_current = d.marks.month_current,
      .balances_stale = d.marks.balances_stale,
      .rebuild_error = d.marks.rebuild_error,
      .ukey_written = d.marks.rebuild_loaded_a,
      .tf_reset_done = d.marks.rebuild_loaded_b,
      .status = d.marks.rebuild_phase,
      .accounts = d.knowledge.accounts ? &*d.knowledge.accounts : nullptr,
      .kinds = d.knowledge.cas_tree.get(),
      .operation_index = d.knowledge.operation_index ? &*d.knowledge.operation_index : nullptr,
      .feed = d.knowledge.journal_feed.get(),
      .data_dir = d.settings.data_dir,
      .working_date = d.settings.working_date,
      .clock = d.settings.clock,
      .fact_month_flags = flags,
      .profile = d.services.profile.data,
      .keep_replaced =
          [&d](std::shared_ptr<AccountingState> replaced) {
            keep_replaced_state(d, std::move(replaced));
          },
      .variables = &kept_posting_variables(d),
  };
}

}  // namespace

Result<RebuildResult> rebuild_balance_with_progress(BasicDispatcher& dispatcher,
                                                    const RebuildProgress& progress,
                                                    const PostingBound& programs) {
  RebuildTarget target = target_of(dispatcher);
  Result<RebuildResult> result = run_balance_rebuild(target, progress, programs);
  // This runs before the result is looked at, so the backup is armed after a failed rebuild too.
  arm_extrd_backup(dispatcher);
  return result;
}

Result<RebuildResult> rebuild_balance_for_request(BasicDispatcher& dispatcher,
                                                  const PostingBound& programs) {
  return rebuild_balance_with_progress(
      dispatcher,
      [&programs]() -> Status {
        // The stop function may be unset, and then the progress callback lets the rebuild go on.
        // The same bound also limits the posting programs.
        if (programs.stop && programs.stop())
          return fail(std::string(kRebuildStopped), ErrorKind::kInterrupted);
        return {};
      },
      programs);
}

bool balances_need_rebuild(const BasicDispatcher& dispatcher) {
  // A missing state asks for a rebuild even with the recount switched off; recount_off holds back
  // only the rebuild of stale balances.
  return !dispatcher.knowledge.accounting_state ||
         (dispatcher.marks.balances_stale == 1 && dispatcher.marks.recount_off == 0);
}

Status rebuild_if_stale(BasicDispatcher& dispatcher, const PostingBound& programs) {
  if (!balances_need_rebuild(dispatcher)) return {};
  auto rebuilt = rebuild_balance_for_request(dispatcher, programs);
  if (!rebuilt) return fail(std::move(rebuilt.error()));
  return {};
}

std::optional<std::string> balance_error_answer(const DispatcherMarks& marks) {
  if (!marks.rebuild_error) return std::nullopt;
  return fmt::format(fmt::runtime(kBalanceErrorAnswer), *marks.rebuild_error);
}

void invalidate_from_month(BasicDispatcher& dispatcher, int month) {
  // mark_stale_from_month refuses such a month by itself, but without this check the cached form
  // answers would still be made stale.
  if (month < 1 || month > 12) return;
  mark_stale_from_month(dispatcher.marks, month);
  invalidate_form_answers(dispatcher);
}

void invalidate_form_answers(BasicDispatcher& dispatcher) {
  if (dispatcher.services.form_list) dispatcher.services.form_list->dirty = true;
  cache_invalidate(loaded_cache(dispatcher.services.response_cache, dispatcher.settings.data_dir));
}

}  // namespace qor
