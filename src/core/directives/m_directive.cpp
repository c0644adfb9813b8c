// Directive M: M ON gives the requesting client and user exclusive access to the server, M OFF
// takes it back; both for an administrator only.
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/messages.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {

Status m_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const UserRights* requester = call.requester;
  if (requester->admin == 0) {
    answer_add_line(answer, "E-03: нет пpава на монополизацию доступа");
    return {};
  }
  const std::string_view word = trim_trailing_blanks(call.args);
  if (eq_ignore_case(word, "ON")) {
    dispatcher.monopoly_holder = MonopolyHolder{call.request.client, requester->name};
    answer_add_line(answer, "доступ к сеpвеpу монополизиpован");
  } else if (eq_ignore_case(word, "OFF")) {
    if (dispatcher.monopoly_holder) {
      dispatcher.monopoly_holder.reset();
      answer_add_line(answer, "монополия на доступ к сеpвеpу снята");
    } else {
      answer_add_line(answer, "монополии на доступ к сеpвеpу не было");
    }
  } else {
    answer_add_line(answer, std::string(kWrongCommand));
  }
  return {};
}

}  // namespace qor
