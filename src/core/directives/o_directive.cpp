// Directive O: reads the items and quoted texts into a new journal record, keeps the state of
// an open group, and enters the record as a new operation (posted at once when it closes the
// working month while the balances are current) or replaces the operation named by KEY=.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/directives/eval_directive.hpp"
#include "core/directives/journal_directives.hpp"
#include "core/directives/modify_directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/messages.hpp"
#include "shared/posting/posting.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/char_scanner.hpp"
#include "shared/text/operation_text.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/pascal_string.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {

constexpr std::string_view kSyntax = "E-10: ошибка команды o";
constexpr std::string_view kGroupDate =
    "E-60: опеpация не введена: E-70: ошибка даты операции в группе";
constexpr std::string_view kEmptyOperation = "E-50: нельзя ввести пустую опеpацию";
constexpr std::string_view kNotEntered = "E-60: опеpация не введена: ";
constexpr std::string_view kAppendFailed = "E-08: неуспешное добавление опеpации (ваpиант 2)";
constexpr std::string_view kNoReplaceBraces = "E-45: нельзя изменять опеpации { или }";
constexpr std::string_view kDoubleDot = "\u00B7\u00B7";
constexpr std::string_view kODot = "\u00B7";
constexpr std::size_t kLevelsOffset = 68;
constexpr std::size_t kLevelSize = 26;
constexpr Byte kFlagsBase = 0xFC;

// The record being built and what the items have said so far.
struct Entry {
  JournalRecord record;
  int month = 0;
  std::optional<std::string> key;
  bool key_given = false;
  bool mc_given = false;
  bool dc_given = false;
  bool pd_given = false;
};

enum class Step { kGoOn, kStop };

bool is_sign(const CharScanner& scanner, std::string_view sign) {
  return !scanner.is_word && !scanner.is_number && scanner.token == sign;
}

std::string level1(const JournalRecord& record) { return pas_copy(record.cas_level(1), 1, 25); }

bool is_brace_record(const JournalRecord& record) {
  return rup_compare(level1(record), "{") || rup_compare(level1(record), "}");
}

Step push(DirectiveAnswer& answer, std::string_view text) {
  answer_add_line(answer, std::string(text));
  return Step::kStop;
}

Step append(DirectiveAnswer& answer, std::string_view text) {
  answer_append(answer, text);
  return Step::kStop;
}

// "=" and a number after the item's word; the rounded number, or none after the syntax line.
std::optional<std::int32_t> item_value(CharScanner& scanner, DirectiveAnswer& answer) {
  char_scanner_next(scanner);
  if (!is_sign(scanner, "=")) {
    push(answer, kSyntax);
    return std::nullopt;
  }
  char_scanner_next(scanner);
  if (!scanner.is_number) {
    push(answer, kSyntax);
    return std::nullopt;
  }
  return nearest_int32(scanner.number);
}

Step read_date_item(BasicDispatcher& dispatcher, CharScanner& scanner, Entry& entry,
                    DirectiveAnswer& answer) {
  const YearMonthDay& today = serving_date(dispatcher);
  const std::string word = scanner.token;
  if (entry.key_given) return push(answer, kKeyWithOtherItems);
  const auto value = item_value(scanner, answer);
  if (!value) return Step::kStop;
  if (word == "MC") {
    const std::string_view refusal =
        month_item_refusal(*value, today, entry.dc_given, entry.record.day());
    if (!refusal.empty()) return push(answer, refusal);
    entry.month = *value;
    entry.mc_given = true;
  } else if (word == "DC") {
    const std::string_view refusal = day_item_refusal(*value, today, entry.mc_given, entry.month);
    if (!refusal.empty()) return push(answer, refusal);
    entry.record.set_day(static_cast<Byte>(*value));
    entry.dc_given = true;
  } else {
    entry.record.set_pd(static_cast<Byte>(static_cast<std::uint32_t>(*value) & 0xFF));
    entry.pd_given = true;
  }
  char_scanner_next(scanner);
  return Step::kGoOn;
}

Step read_key_item(CharScanner& scanner, Entry& entry, DirectiveAnswer& answer) {
  if (entry.key_given || entry.mc_given || entry.dc_given || entry.pd_given) {
    return push(answer, kKeyWithOtherItems);
  }
  if (scanner.at_end) return push(answer, kSyntax);
  char_scanner_next(scanner);
  if (!is_sign(scanner, "=")) return push(answer, kSyntax);
  char_scanner_next(scanner);
  if (!scanner.is_word) return append(answer, kKeyNotAWord);
  if (!is_operation_key(scanner.token)) return append(answer, std::string(kBadKey) + scanner.token);
  entry.key = scanner.token;
  entry.key_given = true;
  char_scanner_next(scanner);
  return Step::kGoOn;
}

void store_parameter_level(JournalRecord& record, int level, std::string_view name,
                           std::string_view value) {
  Bytes bytes(record.bytes());
  const auto slot =
      std::span<Byte>(bytes).subspan(kLevelsOffset + kLevelSize * (level - 1), kLevelSize);
  std::fill(slot.begin(), slot.end(), Byte{0});
  store_pascal_string(slot.subspan(0, 11), "?" + std::string(name));
  store_pascal_string(slot.subspan(13, 12), value);
  record = JournalRecord::from_bytes(bytes);
}

// The levels and the text; the first token is the one the item loop could not read.
Step read_quoted_part(const DispatcherMarks& marks, CharScanner& scanner, Entry& entry,
                      DirectiveAnswer& answer) {
  const OEntryMemory& group = marks.o_entry_memory;
  if (group.group_open && (static_cast<std::uint64_t>(entry.month) != group.group_month ||
                           entry.record.day() != group.group_day)) {
    answer_clear(answer);
    return push(answer, kGroupDate);
  }
  for (int level = 1; level <= kJournalCasLevels && !scanner.at_end;) {
    if (!scanner.token.starts_with(kODot)) return push(answer, kSyntax);
    if (scanner.token != kDoubleDot) {
      if (!is_dot_quoted(scanner.token)) return push(answer, kSyntax);
      entry.record.store_cas_level(level, strip_dot_quotes(scanner.token));
      char_scanner_next(scanner);
      ++level;
      continue;
    }
    char_scanner_next(scanner);
    if (scanner.token == kDoubleDot) {
      char_scanner_next(scanner);
      if (!is_dot_quoted(scanner.token)) return push(answer, kSyntax);
      entry.record.store_text(strip_dot_quotes(scanner.token));
      // Whatever follows the text is not read.
      scanner.at_end = true;
      return Step::kGoOn;
    }
    if (!is_dot_quoted(scanner.token)) return push(answer, kSyntax);
    const std::string name(strip_dot_quotes(scanner.token));
    char_scanner_next(scanner);
    if (!is_dot_quoted(scanner.token)) return push(answer, kSyntax);
    store_parameter_level(entry.record, level, name, strip_dot_quotes(scanner.token));
    char_scanner_next(scanner);
    ++level;
  }
  return Step::kGoOn;
}

Step read_items(BasicDispatcher& dispatcher, std::string_view args, Entry& entry,
                DirectiveAnswer& answer) {
  CharScanner scanner = char_scanner_new(args);
  do {
    const std::string& token = scanner.token;
    Step step = Step::kGoOn;
    if (scanner.is_word && (token == "MC" || token == "DC" || token == "PD")) {
      step = read_date_item(dispatcher, scanner, entry, answer);
    } else if (scanner.is_number) {
      entry.record.set_amount(scanner.number);
      char_scanner_next(scanner);
    } else if (scanner.is_word && token == "KEY") {
      step = read_key_item(scanner, entry, answer);
    } else {
      step = read_quoted_part(dispatcher.marks, scanner, entry, answer);
    }
    if (step == Step::kStop) return step;
  } while (!scanner.at_end);
  return Step::kGoOn;
}

Byte entry_flags(const RequestHeader& header) {
  return static_cast<Byte>(kFlagsBase + 2 * (header.group_digits ? 1 : 0) +
                           (header.use_precision ? 1 : 0));
}

void answer_entered(BasicDispatcher& dispatcher, int month, DirectiveAnswer& answer) {
  ++serving_index(dispatcher).live_counts[static_cast<std::size_t>(month)];
  write_update_markers(dispatcher);
  answer_append(answer, fmt::format("{}{} ", month_key_letter(month),
                                    ensure_journal_modifier(dispatcher).last_number));
}

// Posts an operation that closes the working month at once and appends it, when the balances
// are current and recount is on. True when the answer is complete.
Result<bool> add_operation(BasicDispatcher& dispatcher, int month, JournalRecord& record,
                           std::string_view author, Byte flags, DirectiveAnswer& answer) {
  if (dispatcher.marks.recount_off != 0) return false;
  if (month != serving_date(dispatcher).month) return false;
  if (is_brace_record(record)) return false;
  if (!dispatcher.knowledge.accounting_state || dispatcher.marks.balances_stale != 0) {
    if (auto rebuilt = rebuild_balance_for_request(dispatcher); !rebuilt) {
      return fail(std::move(rebuilt.error()));
    }
  }
  if (!dispatcher.knowledge.accounting_state || dispatcher.marks.balances_stale != 0 ||
      dispatcher.marks.rebuild_error) {
    return false;
  }
  if (dispatcher.marks.month_current[static_cast<std::size_t>(month - 1)] == 0) return false;
  if (!dispatcher.knowledge.accounts || !dispatcher.knowledge.cas_tree)
    panic("план счетов или дерево видов операций не загружены");
  PostingContext context = new_posting_context(
      *dispatcher.knowledge.accounts, serving_index(dispatcher), *dispatcher.knowledge.cas_tree,
      *dispatcher.knowledge.accounting_state, static_cast<std::uint64_t>(month),
      static_cast<std::uint8_t>(serving_date(dispatcher).day), dispatcher.settings.clock);
  // A B noticed before this operation does not end its programs; a stop or a B meanwhile does.
  if (dispatcher.services.interrupt_flag) *dispatcher.services.interrupt_flag = false;
  context.cancel_check = request_cancel_check(dispatcher.services);
  context.before_write = [&dispatcher](const std::filesystem::path& path) {
    return backup_in_batch(dispatcher, path);
  };
  if (auto error = run_operation(context, record, static_cast<std::uint64_t>(month))) {
    invalidate_from_month(dispatcher, month);
    answer_clear(answer);
    answer_add_line(answer, std::string(kNotEntered) + *error);
    return true;
  }
  auto appended =
      insert_journal_record(ensure_journal_modifier(dispatcher), serving_index(dispatcher), month,
                            record, InsertMode::kAppend, author, flags);
  if (!appended) return fail(appended.error());
  if (*appended) {
    answer_entered(dispatcher, month, answer);
  } else {
    invalidate_from_month(dispatcher, month);
    answer_add_line(answer, std::string(kAppendFailed));
  }
  return true;
}

Status enter_operation(BasicDispatcher& dispatcher, int month, JournalRecord& record,
                       std::string_view author, Byte flags, DirectiveAnswer& answer) {
  JournalModifier& modifier = ensure_journal_modifier(dispatcher);
  OperationIndex& index = serving_index(dispatcher);
  auto placed =
      insert_journal_record(modifier, index, month, record, InsertMode::kPlace, author, flags);
  if (!placed) return fail(placed.error());
  if (*placed) {
    auto handled = add_operation(dispatcher, month, record, author, flags, answer);
    if (!handled) return fail(handled.error());
    if (*handled) {
      // Posted at once: the balances stay current, but answers kept from before are not.
      invalidate_form_answers(dispatcher);
      return {};
    }
    auto appended =
        insert_journal_record(modifier, index, month, record, InsertMode::kAppend, author, flags);
    if (!appended) return fail(appended.error());
    if (!*appended) {
      invalidate_from_month(dispatcher, month);
      answer_add_line(answer, std::string(kAppendFailed));
      return {};
    }
  }
  invalidate_from_month(dispatcher, month);
  answer_entered(dispatcher, month, answer);
  return {};
}

Status new_operation(BasicDispatcher& dispatcher, Entry& entry, const RequestHeader& header,
                     const UserRights& rights, DirectiveAnswer& answer) {
  JournalRecord& record = entry.record;
  if (!month_right_allows(rights, static_cast<std::int8_t>(record.day()), entry.month,
                          serving_date(dispatcher))) {
    answer_append(answer, month_right_refusal(entry.month));
    return {};
  }
  if (!parse_operation_kind(dispatcher.knowledge, record, answer)) return {};
  if (level1(record).empty()) {
    push(answer, kEmptyOperation);
    return {};
  }
  std::string refusal;
  if (!check_branch_right(rights.branches, record, refusal)) {
    answer_append(answer, refusal);
    return {};
  }
  auto author = operation_author(dispatcher, header);
  if (!author) return fail(author.error());
  const Byte flags = entry_flags(header);
  if (Status saved = backup_in_batch(dispatcher, month_file_relative(dispatcher, entry.month));
      !saved) {
    return saved;
  }
  return enter_operation(dispatcher, entry.month, record, *author, flags, answer);
}

Status replace_operation(BasicDispatcher& dispatcher, const std::string& key, Entry& entry,
                         const RequestHeader& header, const UserRights& rights,
                         DirectiveAnswer& answer) {
  OperationIndex& index = serving_index(dispatcher);
  auto found = find_operation(index, key);
  if (!found) return fail(std::move(found.error()));
  if (!*found) {
    answer_append(answer, std::string(kNoOperationWithKey) + key);
    return {};
  }
  const auto& [month, pos, old] = **found;
  if (is_brace_record(old)) {
    answer_append(answer, kNoReplaceBraces);
    return {};
  }
  const std::string old_author = dot_field_1(old.text());
  if (!may_access_user(rights.name, rights.delete_users, old_author)) {
    answer_append(answer, std::string(kNoModifyRight) + old_author);
    return {};
  }
  if (!month_right_allows(rights, static_cast<std::int8_t>(old.day()), month,
                          serving_date(dispatcher))) {
    answer_append(answer, month_right_refusal(month));
    return {};
  }
  JournalRecord& record = entry.record;
  if (level1(record).empty()) {
    push(answer, kEmptyOperation);
    return {};
  }
  std::string refusal;
  if (!check_branch_right(rights.branches, record, refusal)) {
    answer_append(answer, refusal);
    return {};
  }
  if (!parse_operation_kind(dispatcher.knowledge, record, answer)) return {};
  record.set_day(old.day());
  record.set_pd(old.pd());
  record.set_flags(entry_flags(header));
  auto author = operation_author(dispatcher, header);
  if (!author) return fail(author.error());
  JournalModifier& modifier = ensure_journal_modifier(dispatcher);
  record.store_text(build_operation_text(modifier, record.text(), key, *author));
  if (Status saved = backup_in_batch(dispatcher, month_file_relative(dispatcher, month)); !saved) {
    return saved;
  }
  if (Status put = write_journal_record(index, month, pos, record); !put) return put;
  if (Status tidied = delete_journal_operation(modifier, index, month, pos); !tidied) {
    return tidied;
  }
  invalidate_from_month(dispatcher, month);
  write_update_markers(dispatcher);
  answer_append(answer, key);
  return {};
}

}  // namespace

Status o_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const RequestHeader& header = call.request.header;
  const UserRights& rights = *call.requester;
  ensure_journal_modifier(dispatcher);
  const YearMonthDay& today = serving_date(dispatcher);
  Entry entry;
  entry.record.set_day(static_cast<Byte>(today.day));
  entry.month = today.month;
  if (read_items(dispatcher, call.args, entry, answer) == Step::kStop) return {};

  OEntryMemory& group = dispatcher.marks.o_entry_memory;
  if (rup_compare(level1(entry.record), "{")) {
    group.group_open = true;
    group.group_month = static_cast<std::uint64_t>(entry.month);
    group.group_day = entry.record.day();
  }
  if (rup_compare(level1(entry.record), "}")) group.group_open = false;

  if (entry.key) return replace_operation(dispatcher, *entry.key, entry, header, rights, answer);
  return new_operation(dispatcher, entry, header, rights, answer);
}

}  // namespace qor
