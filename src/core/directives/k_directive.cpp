// Directive K: removes an account without sub-accounts from the chart in memory.
#include <fmt/format.h>

#include "core/directives/chart_permission.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/messages.hpp"
#include "shared/base/trees/account_tree.hpp"

namespace qor {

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
  if (remove_subaccount(tree, *index)) {
    answer_append(answer, fmt::format("субсчет {} удален", args));
  }
  mark_accounts_changed(dispatcher);
  call.changes.note(kChart, true);
  call.changes.ask_markers();
  return {};
}

}  // namespace qor
