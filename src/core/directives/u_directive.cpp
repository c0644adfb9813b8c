// Directive U: the requester's own rights in words; for an administrator the rights of every
// user as the rights file writes them (with their keys for "U +"), or with "U:" the users and the
// live operations of each month.
#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/directives/directives.hpp"
#include "core/directives/journal_access.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/messages.hpp"
#include "shared/base/rights.hpp"
#include "shared/encoding.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

std::string branch_text(const BranchEntry& entry) {
  std::string text = entry.level1;
  if (!entry.level2.empty()) text += "`" + entry.level2;
  if (!entry.level3.empty()) text += "`" + entry.level3;
  return text;
}

bool holds_all(const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (item == "ALL") return true;
  }
  return false;
}

void push_own_branches(const UserRights& user, DirectiveAnswer& answer) {
  const auto& branches = user.branches;
  if (branches.empty()) return;
  bool all = branches.front().level1 == "ALL" && branches.front().level2.empty() &&
             branches.front().level3.empty();
  for (const BranchEntry& entry : branches) {
    if (entry.level1 == "ALL" && entry.level2.empty()) all = true;
  }
  if (all) {
    answer_add_line(answer, "пpаво пользоваться всеми ветвями деpева видов опеpаций");
    return;
  }
  if (branches.front().level1.empty()) return;
  // The list ends at the first entry without a first level.
  std::vector<std::string> texts;
  for (const BranchEntry& entry : branches) {
    if (entry.level1.empty()) break;
    texts.push_back(branch_text(entry));
  }
  const bool single = branches.size() == 1 || branches[1].level1.empty();
  answer_add_line(answer, fmt::format("пpаво пользоваться {}{}",
                                      single ? "ветвью " : "ветвями: ", join(texts, ", ")));
}

void push_own_forms(const UserRights& user, DirectiveAnswer& answer) {
  if (user.forms.empty()) return;
  if (holds_all(user.forms)) {
    answer_add_line(answer, "пpаво выполнять все фоpмы");
    return;
  }
  answer_add_line(
      answer, fmt::format("пpаво запускать {}{}",
                          user.forms.size() == 1 ? "фоpму " : "фоpмы: ", join(user.forms, ", ")));
}

void push_own_months(const DispatcherSettings& settings, const UserRights& user,
                     DirectiveAnswer& answer) {
  answer_add_line(answer, "пpаво вводить и удалять опеpации в ");
  if (!settings.working_date) return;
  const int working_month = settings.working_date->month;
  for (int m = 1; m <= working_month && m <= 12; ++m) {
    const bool allowed = m == 1 ? user.months[0] != 0 && user.months[0] != 2
                                : user.months[0] != 2 && user.months[m - 1] != 0;
    if (allowed)
      answer_add_line(answer, std::string(month_nominative(static_cast<std::uint64_t>(m))));
  }
}

void push_own_rights(const DispatcherSettings& settings, const UserRights& user,
                     DirectiveAnswer& answer) {
  answer_add_line(answer, fmt::format("Вы, {}, имеете такие пpава:", user.name));
  push_own_branches(user, answer);
  push_own_forms(user, answer);
  answer_add_line(answer, user.full_e != 0
                              ? "пpаво использовать все функции языка фоpм в диpективе E"
                              : "пpаво использовать диpективу E без основных функций языка фоpм");
  if (user.has_p != 0) push_own_months(settings, user, answer);
  push_user_scope_line(user.view_users, "пpаво видеть опеpации всех пользователей",
                       "пpаво видеть опеpации ", answer);
  push_user_scope_line(user.delete_users, "пpаво удалять опеpации всех пользователей",
                       "пpаво удалять опеpации ", answer);
}

// The descriptions of all users as the rights file writes them, each user closed by an empty
// line; the same lines the form language lists.
Status push_all_rights(const DispatcherKnowledge& knowledge, bool with_keys,
                       DirectiveAnswer& answer) {
  answer_add_line(answer, "* описания в файле _RIGHTS_.QOR");
  const RightsValueSink sink = [&answer](std::string_view key,
                                         const std::optional<std::string>& text, double) -> Status {
    // "uf.N" closes the lines of one user.
    answer_add_line(answer, key == "uf.N" ? std::string() : text.value_or(""));
    return {};
  };
  auto listed = list_user_rights(knowledge.users, sink, with_keys);
  if (!listed) return fail(listed.error());
  return {};
}

Status push_month_overview(BasicDispatcher& dispatcher, DirectiveAnswer& answer) {
  if (auto status = ensure_operation_index(dispatcher); !status) return status;
  answer_add_line(answer, "U:");
  for (const UserRights& user : dispatcher.knowledge.users) answer_add_line(answer, user.name);
  answer_add_line(answer, "");
  for (int m = 1; m <= 12; ++m) {
    const bool marked = dispatcher.settings.factmonths && (*dispatcher.settings.factmonths)[m - 1];
    const std::uint64_t count = dispatcher.knowledge.operation_index
                                    ? dispatcher.knowledge.operation_index->live_counts[m]
                                    : 0;
    answer_add_line(answer, fmt::format("{}{}", marked ? "\u25A0" : " ", count));
  }
  return {};
}

}  // namespace

void push_user_scope_line(const std::vector<std::string>& users, std::string_view all_users_text,
                          std::string_view prefix, DirectiveAnswer& answer) {
  if (users.empty()) return;
  if (holds_all(users)) {
    answer_add_line(answer, std::string(all_users_text));
    return;
  }
  answer_add_line(
      answer, fmt::format("{}{}{}", prefix, users.size() == 1 ? "пользователя " : "пользователей: ",
                          join(users, ", ")));
}

Status u_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const std::string_view argument = trim_leading_blanks(call.args);
  const bool one_char = !argument.empty() && utf8_length(argument) == 1;
  const bool overview = one_char && argument == ":";
  const bool with_keys = one_char && argument == "+";
  const UserRights* requester = call.requester;
  if (overview) {
    if (requester == nullptr || requester->admin == 0) {
      answer_add_line(answer, "E-03: нет пpава на U:");
      return {};
    }
    return push_month_overview(dispatcher, answer);
  }
  if (requester == nullptr) {
    answer_add_line(answer, std::string(kWrongCommand));
    return {};
  }
  if (requester->admin != 0) return push_all_rights(dispatcher.knowledge, with_keys, answer);
  push_own_rights(dispatcher.settings, *requester, answer);
  return {};
}

}  // namespace qor
