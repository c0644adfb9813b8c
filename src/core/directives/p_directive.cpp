// Directive P: switches the recount of balances off ("-") or on (anything else but "!"), and
// marks the balances stale from a month, a date or an operation's month on. A refused P answers
// one line that begins with the recount text, so it never stops its request.
#include <optional>
#include <string>

#include "core/directives/directives.hpp"
#include "core/directives/journal_access.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/update_markers.hpp"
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

void mark_from(BasicDispatcher& dispatcher, int month) {
  invalidate_from_month(dispatcher, month);
  write_update_markers(dispatcher);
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

Status recount_from_date(BasicDispatcher& dispatcher, CharScanner& scanner,
                         const UserRights& rights, DirectiveAnswer& answer) {
  const YearMonthDay& today = serving_date(dispatcher);
  int month = today.month;
  int day = today.day;
  if (!read_date_items(dispatcher, scanner, month, day, answer)) return {};
  if (!month_right_allows(rights, static_cast<std::int8_t>(day), month, today)) {
    answer_append(answer, month_right_refusal(month));
    return {};
  }
  mark_from(dispatcher, month);
  return {};
}

Status recount_from_key(BasicDispatcher& dispatcher, CharScanner& scanner, const UserRights& rights,
                        DirectiveAnswer& answer) {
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
  if (!month_right_allows(rights, static_cast<std::int8_t>(record.day()), month,
                          serving_date(dispatcher))) {
    answer_append(answer, month_right_refusal(month));
    return {};
  }
  mark_from(dispatcher, month);
  return {};
}

}  // namespace

Status p_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const std::string_view args = call.args;
  if (args == "-") {
    dispatcher.marks.recount_off = 1;
    answer_append(answer, kRecountOff);
    return {};
  }
  if (args == "!") {
    write_update_markers(dispatcher);
    return {};
  }
  answer_append(answer, kRecountOn);
  dispatcher.marks.recount_off = 0;
  CharScanner scanner = char_scanner_new(args);
  if (is_key_item(scanner)) return recount_from_key(dispatcher, scanner, *call.requester, answer);
  return recount_from_date(dispatcher, scanner, *call.requester, answer);
}

}  // namespace qor
