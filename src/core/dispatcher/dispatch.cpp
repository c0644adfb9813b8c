/*
 * Turns the first letter of a directive line into a table row and runs that row's handler.
 * dispatch_line settles the lines that need no handler (an empty text, a letter barred by W ON),
 * then run_directive applies the row's checks in a fixed order and calls the handler, which writes
 * into the answer through a reference in the call record. A refusal sits in the answer under a
 * successful status, while a failed status drops the answer and skips the statistics.
 */
#include "core/dispatcher/dispatch.hpp"

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/change_duties.hpp"
#include "core/messages.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// The text after the letter as the row's form gives it to the handler; false when the form
// refused it with its line.
bool narrow_arguments(ArgumentForm form, DirectiveCall& call) {
  if (form == ArgumentForm::kAsWritten) return true;
  const std::string_view args = call.args;
  // The blank must follow the letter directly: " 12" passes and "12" is refused. Emptiness is
  // tested first because args[0] needs a character.
  if (args.empty() || args[0] != ' ') {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return false;
  }
  // Blanks alone trim to an empty argument, which kAfterBlank hands on and kNonEmpty refuses.
  const std::string_view argument = trim_leading_blanks(args);
  if (form == ArgumentForm::kNonEmpty && argument.empty()) {
    answer_add_line(call.answer, std::string(kIncompleteCommand));
    return false;
  }
  call.args = argument;
  return true;
}

// True when the row answers the unknown requester itself, which the handler then never sees.
bool refuse_unknown(const UnknownRequester& unknown, DirectiveAnswer& answer) {
  switch (unknown.answer) {
    case UnknownRequester::Answer::kServed:
      return false;
    case UnknownRequester::Answer::kLine:
      answer_add_line(answer, std::string(unknown.text));
      return true;
    case UnknownRequester::Answer::kPending:
      answer_append(answer, unknown.text);
      return true;
  }
  return false;
}

// The checks come before the effects: a line refused for its argument or its requester returns
// before the batch is marked touched or the kinds are brought up to date. An argument error is
// therefore what an unknown requester sees first.
Status run_directive(const DirectiveEntry* entry, DirectiveCall& call) {
  if (entry == nullptr) {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return {};
  }
  if (!narrow_arguments(entry->argument, call)) return {};
  if (call.requester == nullptr && refuse_unknown(entry->unknown, call.answer)) return {};
  if (entry->has(kTouchesBatch)) mark_batch_touched(call.dispatcher);
  if (entry->has(kUsesKinds)) {
    if (Status current = bring_kinds_up_to_date(call.dispatcher); !current) return current;
  }
  return entry->handler(call);
}

}  // namespace

const DirectiveEntry* find_directive(DirectiveTable directives, char32_t letter) {
  for (const DirectiveEntry& entry : directives) {
    if (entry.letter == letter) return &entry;
  }
  return nullptr;
}

bool directive_has(DirectiveTable directives, std::string_view directive, DirectiveFact fact) {
  const DirectiveEntry* entry = find_directive(directives, directive_letter(directive));
  return entry != nullptr && entry->has(fact);
}

DirectiveRequest directive_request(const RightsTable& users, RequestHeader header,
                                   std::string client) {
  // Looked up before the header is moved into the request below, since a moved-from header could
  // no longer be relied on.
  const UserRights* requester = find_requester(users, header);
  return DirectiveRequest{std::move(header), requester, std::move(client)};
}

Result<DispatchedLine> dispatch_line(BasicDispatcher& dispatcher, DirectiveTable directives,
                                     const DirectiveRequest& request, RequestRun* run) {
  DispatchedLine line;
  const std::string_view text = request.header.directive;
  if (text.empty()) return line;
  const char32_t letter = directive_letter(text);
  const DirectiveEntry* entry = find_directive(directives, letter);
  // An unknown letter has no row to exempt it, so during W ON it gets E-94 and not the
  // wrong-command line. This return comes before the statistics.
  if (dispatcher.marks.w_on != 0 && (entry == nullptr || !entry->has(kRunsWhileWOn))) {
    answer_add_line(line.answer, "E-94: сеpвеp находится в состоянии W ON");
    return line;
  }
  const std::int64_t start_ticks = statistics_ticks(dispatcher.services.statistics);
  std::size_t after_letter = 0;
  // Steps over one whole character, not one byte, so a letter of two bytes in UTF-8 leaves no
  // stray byte in rest.
  utf8_next(text, after_letter);
  const std::string_view rest = text.substr(after_letter);
  DirectiveCall call{dispatcher, request, request.requester, rest, line.answer, run};
  if (auto status = run_directive(entry, call); !status) return fail(status.error());
  line.changes = call.changes;
  record_request(dispatcher.services.statistics, dispatcher.knowledge.users, request.requester,
                 letter, rest, start_ticks);
  return line;
}

Result<DirectiveAnswer> dispatch_request(BasicDispatcher& dispatcher, DirectiveTable directives,
                                         const DirectiveRequest& request, RequestRun* run) {
  auto line = dispatch_line(dispatcher, directives, request, run);
  if (!line) return fail(line.error());
  // The answer is given out only if these duties succeed; otherwise their error takes its place.
  if (Status done = after_changes(dispatcher, line->changes); !done) return fail(done.error());
  return std::move(line->answer);
}

}  // namespace qor
