// Directive J: the journal query for the requester over the dispatcher's index, answered as the
// listing lines (or their encoded bytes, for a month's walk). Nothing here changes the
// dispatcher.
#include "core/directives/directives.hpp"
#include "core/directives/run_environment.hpp"
#include "shared/text_util.hpp"

namespace qor {

Status j_directive(DirectiveCall& call) {
  const auto context = journal_query_context(call.dispatcher, call.request.header);
  if (!context) return {};
  return journal_query_answer(*context, trim_leading_blanks(call.args), *call.requester,
                              call.answer);
}

}  // namespace qor
