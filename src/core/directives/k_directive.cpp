// Directive K: removes an account without sub-accounts from the chart in memory.
#include <fmt/format.h>

#include "core/directives/branch_passes.hpp"
#include "core/directives/chart_permission.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/messages.hpp"
#include "shared/base/trees/account_tree.hpp"

namespace qor {
namespace {

// The refusal of a sub-account whose removal would move a kept operation's passes: its kind's
// branch loop walks the parent's sub-accounts in order with lines that take "@" answers, and each
// pass after the removed one would take the answers kept for the pass before it. The operations
// go first and are entered again once the sub-account is gone.
std::string moved_passes_refusal(std::string_view parent_code, std::string_view code,
                                 std::string_view key) {
  return fmt::format(
      "E-14: по субсчетам счета {} идет ветвь-цикл с @-обpащением опеpации {}, и без субсчета "
      "{} ее выбоp счетов сместится; сначала удалите опеpации этого вида (D {}), затем удалите "
      "субсчет и введите их снова",
      parent_code, key, code, key);
}

}  // namespace

Status k_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const std::string_view args = call.args;
  if (call.requester->admin == 0) {
    answer_append(answer, "E-15: нет пpава U");
    return {};
  }
  if (!freeacnt_present(dispatcher.settings.data_dir)) {
    answer_append(answer, "E-15: нет FREEACNT");
    return {};
  }
  if (!dispatcher.knowledge.accounts) {
    answer_finish_line(answer, kWrongCommand);
    return {};
  }
  AccountTree& tree = *dispatcher.knowledge.accounts;
  const std::optional<std::size_t> index = find_account(tree, args);
  if (!index) {
    answer_append(answer, fmt::format("{}{}", kNoChartAccount, args));
    return {};
  }
  if (*index == 0) {
    answer_append(answer, fmt::format("E-14: нельзя удалить {}", args));
    return {};
  }
  if (!tree.node(*index).children.empty()) {
    answer_append(answer, "E-14: у счета есть субсчета");
    return {};
  }
  // Only a sub-account with a later sibling moves passes: without the last one, every pass keeps
  // its own answers and the removed pass's go unused, as any removed account's postings do.
  if (const std::optional<std::size_t> parent = tree.node(*index).parent;
      parent && tree.node(*parent).children.back() != *index) {
    auto moved = operation_short_of_a_pass(dispatcher, *parent);
    if (!moved) return fail(std::move(moved.error()));
    if (*moved) {
      answer_append(answer, moved_passes_refusal(tree.node(*parent).code, args, **moved));
      return {};
    }
  }
  if (remove_subaccount(tree, *index)) {
    answer_append(answer, fmt::format("субсчет {} удален", args));
  }
  mark_accounts_changed(dispatcher);
  call.changes.note(kChart, true);
  call.changes.ask_markers();
  return {};
}

}  // namespace qor
