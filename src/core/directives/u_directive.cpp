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
#include "shared/text_util.hpp"

namespace qor {
namespace {

void push_own_rights(const DispatcherSettings& settings, const UserRights& user,
                     DirectiveAnswer& answer) {
  const int working_month = settings.working_date ? settings.working_date->month : 0;
  for (std::string& line : own_rights_lines(user, working_month)) {
    answer_add_line(answer, std::move(line));
  }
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
  if (std::optional<std::string> line = user_scope_line(users, all_users_text, prefix)) {
    answer_add_line(answer, std::move(*line));
  }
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
