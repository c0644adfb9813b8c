#include "core/directives/j_directive.hpp"

#include <utility>

#include "core/box/box_scanner.hpp"
#include "core/messages.hpp"
#include "shared/text_util.hpp"

namespace qor {

std::optional<JournalQueryContext> journal_query_context(const BasicDispatcher& dispatcher,
                                                         const RequestHeader& header) {
  if (!dispatcher.knowledge.operation_index || !dispatcher.settings.working_date)
    return std::nullopt;
  JournalQueryContext context;
  context.cas_tree = dispatcher.knowledge.cas_tree;
  context.lines_per_operation = header.header_mode;
  context.index = &*dispatcher.knowledge.operation_index;
  context.rights = &dispatcher.knowledge.users;
  context.year = dispatcher.settings.working_date->year;
  context.month = dispatcher.settings.working_date->month;
  context.day = dispatcher.settings.working_date->day;
  context.amount_separators = header.group_digits;
  context.amount_decimals = header.use_precision;
  return context;
}

Status j_directive(DirectiveCall& call) {
  if (call.requester == nullptr) {
    answer_add_line(call.answer, std::string(kWrongCommand));
    return {};
  }
  const auto context = journal_query_context(call.dispatcher, call.request.header);
  if (!context) return {};
  return journal_query_answer(*context, trim_leading_blanks(call.args), *call.requester,
                              call.answer);
}

JournalQueryHook make_journal_query_hook(const BasicDispatcher& dispatcher,
                                         const RequestHeader& header, const UserRights& requester) {
  return JournalQueryHook{clone_user_rights(requester), journal_query_context(dispatcher, header)};
}

JournalQueryHook make_e_journal_query_hook(const BasicDispatcher& dispatcher,
                                           const RequestHeader& header,
                                           const UserRights* requester) {
  JournalQueryHook hook;
  if (requester != nullptr) hook.rights = clone_user_rights(*requester);
  hook.context = journal_query_context(dispatcher, header);
  return hook;
}

std::vector<std::string> journal_query_hook(const JournalQueryHook& hook, std::string_view text) {
  // Both hooks need the rights and a context; without a working date no query can be framed.
  if (!hook.rights || !hook.context) return {};
  auto lines = journal_query(*hook.context, text, *hook.rights);
  return lines ? std::move(*lines) : std::vector<std::string>{};
}

std::vector<std::string> e_journal_query_hook(const JournalQueryHook& hook, std::string_view text) {
  return journal_query_hook(hook, text);
}

std::vector<std::string> journal_query_hook_once(JournalQueryHook hook, std::string_view text) {
  return journal_query_hook(hook, text);
}

std::vector<std::string> e_journal_query_hook_once(JournalQueryHook hook, std::string_view text) {
  return e_journal_query_hook(hook, text);
}

InterruptProbe make_interrupt_probe(const DispatcherServices& services) {
  return InterruptProbe{&services.box_scanner, services.interrupt_flag};
}

bool forward_hook_result(const InterruptProbe& probe) {
  if (probe.box_scanner != nullptr && *probe.box_scanner) {
    (void)box_scanner_call(**probe.box_scanner);
  }
  return probe.interrupt_flag && *probe.interrupt_flag;
}

bool forward_hook_result_once(InterruptProbe probe) { return forward_hook_result(probe); }

UserRights clone_user_rights(const UserRights& rights) { return rights; }

}  // namespace qor
