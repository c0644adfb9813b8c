// Directive B: asks the running work to stop. The flag it sets is read by the runs of forms and
// programs and by the balance rebuild.
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/messages.hpp"

namespace qor {

Status b_directive(DirectiveCall& call) {
  if (call.requester->admin != 0) {
    if (call.dispatcher.services.interrupt) {
      call.dispatcher.services.interrupt->raise();
    }
  } else {
    answer_add_line(call.answer, std::string(kAccessDenied));
  }
  return {};
}

}  // namespace qor
