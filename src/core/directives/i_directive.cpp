// Directive I: who the requester is (YES or NO), the label, the local date and time, and what
// the requester may do: branches of the kinds, the P right, and the list of forms.
#include <fmt/format.h>

#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

void i_directive_at(DirectiveCall& call, const platform::DateTime& now) {
  const UserRights* requester = call.requester;
  DirectiveAnswer& answer = call.answer;
  answer_add_line(answer, "YES");
  answer_add_line(answer, call.dispatcher.settings.label);
  for (const int value :
       {now.year, now.month, now.day, now.weekday % 7, now.hour, now.minute, now.second}) {
    answer_add_line(answer, fmt::format("{}", value));
  }
  const bool has_branches =
      !requester->branches.empty() && !requester->branches.front().level1.empty();
  answer_add_line(answer, has_branches ? "T" : "-");
  answer_add_line(answer, requester->has_p != 0 ? "P" : "-");
  for (const auto& form : requester->forms) {
    if (eq_ignore_case(form, "ALL")) answer_add_line(answer, fmt::format("{} Список фоpм", form));
  }
}

Status i_directive(DirectiveCall& call) {
  i_directive_at(call, platform::local_time_now());
  return {};
}

}  // namespace qor
