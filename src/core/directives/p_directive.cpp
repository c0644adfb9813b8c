// Directive P: switches the recount of balances off ("-") or on (anything else but "!"), and
// marks the balances stale from a month, a date or an operation's month on. A refused P answers
// one line that begins with the recount text, so it never stops its request.
#include <optional>
#include <string>

#include "core/directives/directives.hpp"
#include "core/directives/journal_access.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/messages.hpp"
#include "shared/text/char_scanner.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {

namespace {

constexpr std::string_view kRecountOff = "Пересчет вЫключен";
constexpr std::string_view kRecountOn = "Пересчет включен";
constexpr std::string_view kPSyntax = "E-10: ошибка команды o (p) ";

bool is_date_item(const CharScanner& scanner) {
  return scanner.is_word && (scanner.token == "MC" || scanner.token == "DC");
}

bool is_key_item(const CharScanner& scanner) { return scanner.is_word && scanner.token == "KEY"; }

// The balances stale from the month on; `needed_right` when the requester's month right or his
// right to another user's operations allowed it. Balances stale from there already change
// nothing, so that the same P again and again weighs as a reading line.
void mark_from(DirectiveCall& call, int month, bool needed_right) {
  if (!stale_from_month(call.dispatcher.marks, month)) call.changes.note(kStaleness, needed_right);
  invalidate_from_month(call.dispatcher, month);
  call.changes.ask_markers();
}

// MC= and DC= items up to the end of the text; false after a message.
bool read_date_items(BasicDispatcher& dispatcher, CharScanner& scanner, int& month, int& day,
                     DirectiveAnswer& answer) {
  const YearMonthDay& today = serving_date(dispatcher);
  bool mc_given = false;
  bool dc_given = false;
  for (;;) {
    if (!is_date_item(scanner)) {
      answer_finish_line(answer, is_key_item(scanner) ? kKeyWithOtherItems : kPSyntax);
      return false;
    }
    const bool is_month = scanner.token == "MC";
    char_scanner_next(scanner);
    if (!is_sign(scanner, "=")) {
      answer_finish_line(answer, kPSyntax);
      return false;
    }
    char_scanner_next(scanner);
    if (!scanner.is_number) {
      answer_finish_line(answer, kPSyntax);
      return false;
    }
    const std::int32_t value = nearest_int32(scanner.number);
    if (is_month) {
      const std::string_view refusal = month_item_refusal(value, today, dc_given, day);
      if (!refusal.empty()) {
        answer_finish_line(answer, refusal);
        return false;
      }
      month = value;
      mc_given = true;
    } else {
      const std::string_view refusal = day_item_refusal(value, today, mc_given, month);
      if (!refusal.empty()) {
        answer_finish_line(answer, refusal);
        return false;
      }
      day = value;
      dc_given = true;
    }
    if (scanner.at_end) return true;
    char_scanner_next(scanner);
  }
}

Status recount_from_date(DirectiveCall& call, CharScanner& scanner) {
  BasicDispatcher& dispatcher = call.dispatcher;
  const UserRights& rights = *call.requester;
  DirectiveAnswer& answer = call.answer;
  const YearMonthDay& today = serving_date(dispatcher);
  int month = today.month;
  int day = today.day;
  if (!read_date_items(dispatcher, scanner, month, day, answer)) return {};
  if (!month_right_allows(rights, static_cast<std::int8_t>(day), month, today)) {
    answer_append(answer, month_right_refusal(month));
    return {};
  }
  mark_from(call, month, month_right_needed(static_cast<std::int8_t>(day), month, today));
  return {};
}

Status recount_from_key(DirectiveCall& call, CharScanner& scanner) {
  BasicDispatcher& dispatcher = call.dispatcher;
  const UserRights& rights = *call.requester;
  DirectiveAnswer& answer = call.answer;
  if (scanner.at_end) {
    answer_finish_line(answer, kPSyntax);
    return {};
  }
  char_scanner_next(scanner);
  if (!is_sign(scanner, "=") || scanner.at_end) {
    answer_finish_line(answer, kPSyntax);
    return {};
  }
  char_scanner_next(scanner);
  if (!scanner.is_word) {
    answer_append(answer, kKeyNotAWord);
    return {};
  }
  if (!is_operation_key(scanner.token)) {
    answer_append(answer, std::string(kBadKey) + scanner.token);
    return {};
  }
  const std::string key = scanner.token;
  if (!scanner.at_end) {
    char_scanner_next(scanner);
    const bool item = is_date_item(scanner) || is_key_item(scanner);
    answer_finish_line(answer, item ? kKeyWithOtherItems : kPSyntax);
    return {};
  }

  ensure_journal_modifier(dispatcher);
  auto found = find_operation(serving_index(dispatcher), key);
  if (!found) return fail(std::move(found.error()));
  if (!*found) {
    answer_append(answer, std::string(kNoOperationWithKey) + key);
    return {};
  }
  const auto& [month, at, record] = **found;
  const std::string author = dot_field_1(record.text());
  if (!may_access_user(rights.name, rights.delete_users, author)) {
    answer_append(answer, std::string(kNoModifyRight) + author);
    return {};
  }
  const auto day = static_cast<std::int8_t>(record.day());
  if (!month_right_allows(rights, day, month, serving_date(dispatcher))) {
    answer_append(answer, month_right_refusal(month));
    return {};
  }
  mark_from(call, month,
            author != rights.name || month_right_needed(day, month, serving_date(dispatcher)));
  return {};
}

}  // namespace

Status p_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const std::string_view args = call.args;
  // The switch needs no right; only a switch that moved changed the flag.
  const bool was_off = dispatcher.marks.recount_off != 0;
  if (args == "-") {
    dispatcher.marks.recount_off = 1;
    if (!was_off) call.changes.note(kRecountFlag, false);
    answer_append(answer, kRecountOff);
    return {};
  }
  if (args == "!") {
    call.changes.ask_markers();
    return {};
  }
  answer_append(answer, kRecountOn);
  dispatcher.marks.recount_off = 0;
  if (was_off) call.changes.note(kRecountFlag, false);
  CharScanner scanner = char_scanner_new(args);
  if (is_key_item(scanner)) return recount_from_key(call, scanner);
  return recount_from_date(call, scanner);
}

}  // namespace qor
