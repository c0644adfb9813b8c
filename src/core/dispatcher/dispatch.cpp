#include "core/dispatcher/dispatch.hpp"

#include <fmt/format.h>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/messages.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {

Status missing_handler(char32_t letter) {
  std::string name;
  utf8_append(letter, name);
  return fail(fmt::format("нет обработчика директивы {}", name));
}

std::optional<std::string_view> argument_after_blank(DirectiveCall& call) {
  const std::string_view args = call.args;
  if (args.empty() || args[0] != ' ') {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return std::nullopt;
  }
  const std::string_view argument = trim_leading_blanks(args);
  if (argument.empty()) {
    answer_add_line(call.answer, std::string(kIncompleteCommand));
    return std::nullopt;
  }
  return argument;
}

namespace {

// The checks of A, D, K, O and P before their handler; true when the handler may run, with the
// arguments narrowed to what follows the blanks.
bool journal_arguments(DirectiveCall& call) {
  const auto args = argument_after_blank(call);
  if (!args) return false;
  if (call.requester == nullptr) {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return false;
  }
  mark_batch_touched(call.dispatcher);
  call.args = *args;
  return true;
}

// The row of a letter; null for a letter no directive has.
const DirectiveEntry* find_directive(DirectiveTable directives, char32_t letter) {
  for (const DirectiveEntry& entry : directives) {
    if (entry.letter == letter) return &entry;
  }
  return nullptr;
}

Status run_directive(DirectiveTable directives, DirectiveCall& call, char32_t letter) {
  const DirectiveEntry* entry = find_directive(directives, letter);
  if (entry == nullptr) {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return {};
  }
  if (entry->handler == nullptr) return missing_handler(letter);
  if (entry->journal_checks && !journal_arguments(call)) return {};
  return entry->handler(call);
}

}  // namespace

DirectiveRequest directive_request(const RightsTable& users, RequestHeader header,
                                   std::string client) {
  const UserRights* requester = find_requester(users, header);
  return DirectiveRequest{std::move(header), requester, std::move(client)};
}

Result<DirectiveAnswer> dispatch_request(BasicDispatcher& dispatcher, DirectiveTable directives,
                                         const DirectiveRequest& request) {
  DirectiveAnswer answer;
  const std::string_view text = request.header.directive;
  if (text.empty()) return answer;
  const char32_t letter = directive_letter(text);
  if (dispatcher.marks.w_on != 0 && letter != U'W') {
    answer_add_line(answer, "E-94: сеpвеp находится в состоянии W ON");
    return answer;
  }
  const std::int64_t start_ticks = statistics_ticks(dispatcher.services.statistics);
  std::size_t after_letter = 0;
  utf8_next(text, after_letter);
  const std::string_view rest = text.substr(after_letter);
  DirectiveCall call{dispatcher, request, request.requester, rest, answer};
  if (auto status = run_directive(directives, call, letter); !status) return fail(status.error());
  record_request(dispatcher.services.statistics, dispatcher.knowledge.users, request.requester,
                 letter, rest, start_ticks);
  return answer;
}

}  // namespace qor
