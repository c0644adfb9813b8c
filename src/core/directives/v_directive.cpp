// Directive V: the server's banner.
#include "core/directives/directives.hpp"
#include "shared/banner.hpp"

namespace qor {

Status v_directive(DirectiveCall& call) {
  answer_add_line(call.answer, std::string(kServerBanner));
  return {};
}

}  // namespace qor
