// Directive J: the journal query for the requester over the dispatcher's index, answered as the
// listing lines (or their encoded bytes, for a month's walk). Within a request the walk looks up
// at the request's stop as it goes (B raised after it began, or a stop, ends it), and a listing
// longer than the answer may hold in memory goes into the request's answer file as it is made.
// Nothing here changes the dispatcher.
#include "core/box/answer_spool.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/run_environment.hpp"
#include "core/dispatcher/request_run.hpp"
#include "shared/lang/run/run_limits.hpp"
#include "shared/text_util.hpp"

namespace qor {

Status j_directive(DirectiveCall& call) {
  const auto context = journal_query_context(call.dispatcher, call.request.header);
  if (!context) return {};
  const std::string_view text = trim_leading_blanks(call.args);
  if (call.run == nullptr || call.run->answer == nullptr) {
    return journal_query_answer(*context, text, *call.requester, call.answer);
  }
  AnswerSpool& answer = *call.run->answer;
  RequestWalk walk(*call.run);
  WorkMeter meter(&RequestWalk::meter_look_up, &walk, kLookUpEvery);
  const ListingSink sink{answer.memory_room(), [&answer](Bytes& lines) {
                           answer.append(BytesView(lines));
                           lines.clear();
                           return answer.memory_room();
                         }};
  return journal_query_answer(*context, text, *call.requester, call.answer, meter, sink);
}

}  // namespace qor
