// Directive O: reads the items and quoted texts into a new journal record, keeps the state of
// an open group, has the entry checked (o_entry: rights, the kind, the "@" levels), and enters the
// record as a new operation (posted at once when it closes the working month while the balances
// are current) or replaces the operation named by KEY=, with the request's author.
#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>

#include "core/directives/directives.hpp"
#include "core/directives/journal_access.hpp"
#include "core/directives/o_entry.hpp"
#include "core/directives/run_environment.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/request_run.hpp"
#include "core/messages.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/balance_engine.hpp"
#include "shared/posting/posting.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extrd_runtime.hpp"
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
constexpr std::string_view kAppendFailed = "E-08: неуспешное добавление опеpации (ваpиант 2)";
constexpr std::string_view kNoReplaceBraces = "E-45: нельзя изменять опеpации { или }";
constexpr std::string_view kDoubleDot = "\u00B7\u00B7";
constexpr std::string_view kODot = "\u00B7";
constexpr std::size_t kLevelsOffset = 68;
constexpr std::size_t kLevelSize = 26;
constexpr Byte kFlagsBase = 0xFC;
constexpr std::string_view kUnknownAuthor = "UNKNOWN";

std::span<Byte> level_slot(Bytes& bytes, int level) {
  return std::span<Byte>(bytes).subspan(kLevelsOffset + kLevelSize * (level - 1), kLevelSize);
}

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

std::string level1(const JournalRecord& record) { return pas_copy(record.cas_level(1), 1, 25); }

bool is_brace_record(const JournalRecord& record) {
  return rup_compare(level1(record), "{") || rup_compare(level1(record), "}");
}

// The refusal as a line of its own, or appended to the pending text; either ends the items.
Step stop_with_line(DirectiveAnswer& answer, std::string_view text) {
  answer_add_line(answer, std::string(text));
  return Step::kStop;
}

Step stop_with_text(DirectiveAnswer& answer, std::string_view text) {
  answer_append(answer, text);
  return Step::kStop;
}

// "=" and a number after the item's word; the rounded number, or none after the syntax line.
std::optional<std::int32_t> item_value(CharScanner& scanner, DirectiveAnswer& answer) {
  char_scanner_next(scanner);
  if (!is_sign(scanner, "=")) {
    stop_with_line(answer, kSyntax);
    return std::nullopt;
  }
  char_scanner_next(scanner);
  if (!scanner.is_number) {
    stop_with_line(answer, kSyntax);
    return std::nullopt;
  }
  return nearest_int32(scanner.number);
}

Step read_date_item(BasicDispatcher& dispatcher, CharScanner& scanner, Entry& entry,
                    DirectiveAnswer& answer) {
  const YearMonthDay& today = serving_date(dispatcher);
  const std::string word = scanner.token;
  if (entry.key_given) return stop_with_line(answer, kKeyWithOtherItems);
  const auto value = item_value(scanner, answer);
  if (!value) return Step::kStop;
  if (word == "MC") {
    const std::string_view refusal =
        month_item_refusal(*value, today, entry.dc_given, entry.record.day());
    if (!refusal.empty()) return stop_with_line(answer, refusal);
    entry.month = *value;
    entry.mc_given = true;
  } else if (word == "DC") {
    const std::string_view refusal = day_item_refusal(*value, today, entry.mc_given, entry.month);
    if (!refusal.empty()) return stop_with_line(answer, refusal);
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
    return stop_with_line(answer, kKeyWithOtherItems);
  }
  if (scanner.at_end) return stop_with_line(answer, kSyntax);
  char_scanner_next(scanner);
  if (!is_sign(scanner, "=")) return stop_with_line(answer, kSyntax);
  char_scanner_next(scanner);
  if (!scanner.is_word) return stop_with_text(answer, kKeyNotAWord);
  if (!is_operation_key(scanner.token))
    return stop_with_text(answer, std::string(kBadKey) + scanner.token);
  entry.key = scanner.token;
  entry.key_given = true;
  char_scanner_next(scanner);
  return Step::kGoOn;
}

void store_parameter_level(JournalRecord& record, int level, std::string_view name,
                           std::string_view value) {
  Bytes bytes(record.bytes());
  const std::span<Byte> slot = level_slot(bytes, level);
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
    return stop_with_line(answer, kGroupDate);
  }
  for (int level = 1; level <= kJournalCasLevels && !scanner.at_end;) {
    if (!scanner.token.starts_with(kODot)) return stop_with_line(answer, kSyntax);
    if (scanner.token != kDoubleDot) {
      if (!is_dot_quoted(scanner.token)) return stop_with_line(answer, kSyntax);
      entry.record.store_cas_level(level, strip_dot_quotes(scanner.token));
      char_scanner_next(scanner);
      ++level;
      continue;
    }
    char_scanner_next(scanner);
    if (scanner.token == kDoubleDot) {
      char_scanner_next(scanner);
      if (!is_dot_quoted(scanner.token)) return stop_with_line(answer, kSyntax);
      entry.record.store_text(strip_dot_quotes(scanner.token));
      // Whatever follows the text is not read.
      scanner.at_end = true;
      return Step::kGoOn;
    }
    if (!is_dot_quoted(scanner.token)) return stop_with_line(answer, kSyntax);
    const std::string name(strip_dot_quotes(scanner.token));
    char_scanner_next(scanner);
    if (!is_dot_quoted(scanner.token)) return stop_with_line(answer, kSyntax);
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

// An operation is entered (the branch right allowed it): the journal changed.
void answer_entered(BasicDispatcher& dispatcher, int month, DirectiveAnswer& answer,
                    LineChanges& changes) {
  ++serving_index(dispatcher).live_counts[static_cast<std::size_t>(month)];
  changes.note(kDataFile, true);
  changes.ask_markers();
  answer_append(answer, fmt::format("{}{} ", month_key_letter(month),
                                    ensure_journal_modifier(dispatcher).last_number));
}

// Posts an operation that closes the working month at once and appends it, when the balances
// are current and recount is on. True when the answer is complete.
Result<bool> add_operation(BasicDispatcher& dispatcher, int month, JournalRecord& record,
                           std::string_view author, Byte flags, const PostingBound& bound,
                           DirectiveAnswer& answer, LineChanges& changes) {
  if (dispatcher.marks.recount_off != 0) return false;
  if (month != serving_date(dispatcher).month) return false;
  if (is_brace_record(record)) return false;
  if (!dispatcher.knowledge.accounting_state || dispatcher.marks.balances_stale != 0) {
    if (auto rebuilt = rebuild_balance_for_request(dispatcher, bound); !rebuilt) {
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
  // Posted in the context the rebuild posts the journal in, so that the state is the one a
  // rebuild of the same journal computes.
  KeptPostingVariables& variables = kept_posting_variables(dispatcher);
  PostingContext context = new_journal_posting_context(
      *dispatcher.knowledge.accounts, serving_index(dispatcher), *dispatcher.knowledge.cas_tree,
      *dispatcher.knowledge.accounting_state, serving_date(dispatcher), dispatcher.settings.clock,
      &variables);
  // The variables stay the dispatcher's: the next posting starts from them, copying no table.
  struct GiveBack {
    PostingContext& context;
    KeptPostingVariables& kept;
    ~GiveBack() { give_back_posting_variables(context, kept); }
  } give_back{context, variables};
  // A posting program that never ends cannot hold the server: it keeps to the request's time,
  // never to B, so that B ends no operation of a batch.
  context.bound = bound;
  context.before_write = [&dispatcher](const std::filesystem::path& path) {
    return backup_in_batch(dispatcher, path);
  };
  if (auto error = post_appended_operation(context, record)) {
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
    answer_entered(dispatcher, month, answer, changes);
  } else {
    invalidate_from_month(dispatcher, month);
    answer_add_line(answer, std::string(kAppendFailed));
  }
  return true;
}

// `length_saved`: the month file's length is saved for the undo, as for an operation that lands
// at its end. Otherwise the records the insertion rewrites are saved as it writes them, and an
// append (a file that ends in a part of a record) saves the file whole first.
Status enter_operation(BasicDispatcher& dispatcher, int month, JournalRecord& record,
                       std::string_view author, Byte flags, const PostingBound& bound,
                       bool length_saved, DirectiveAnswer& answer, LineChanges& changes) {
  JournalModifier& modifier = ensure_journal_modifier(dispatcher);
  OperationIndex& index = serving_index(dispatcher);
  auto placed = insert_journal_record(modifier, index, month, record, InsertMode::kPlace, author,
                                      flags, journal_write_backup(dispatcher));
  if (!placed) return fail(placed.error());
  if (*placed) {
    if (!length_saved) {
      if (Status saved = backup_in_batch(dispatcher, month_file_relative(dispatcher, month));
          !saved) {
        return saved;
      }
    }
    auto handled = add_operation(dispatcher, month, record, author, flags, bound, answer, changes);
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
  changes.note(kStaleness, true);
  answer_entered(dispatcher, month, answer, changes);
  return {};
}

Status new_operation(BasicDispatcher& dispatcher, Entry& entry, const RequestHeader& header,
                     const UserRights& rights, const PostingBound& bound, DirectiveAnswer& answer,
                     LineChanges& changes) {
  JournalRecord& record = entry.record;
  if (!entry_allowed(dispatcher, rights, record, entry.month, record.day(), EntryOrder::kEntering,
                     answer)) {
    return {};
  }
  auto author = operation_author(dispatcher, header, bound);
  if (!author) return fail(author.error());
  const Byte flags = entry_flags(header);
  // An operation that lands at the end of its month only adds to the file: its length is all the
  // undo needs, where a copy would cost the whole month. One inside it keeps the records its
  // insertion rewrites (enter_operation).
  auto at_end = appends_at_end(serving_index(dispatcher), entry.month, record);
  if (!at_end) return fail(at_end.error());
  if (*at_end) {
    if (Status saved =
            backup_append_in_batch(dispatcher, month_file_relative(dispatcher, entry.month));
        !saved) {
      return saved;
    }
  }
  return enter_operation(dispatcher, entry.month, record, *author, flags, bound, *at_end, answer,
                         changes);
}

Status replace_operation(BasicDispatcher& dispatcher, const std::string& key, Entry& entry,
                         const RequestHeader& header, const UserRights& rights,
                         const PostingBound& bound, DirectiveAnswer& answer, LineChanges& changes) {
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
  JournalRecord& record = entry.record;
  if (!entry_allowed(dispatcher, rights, record, month, old.day(), EntryOrder::kReplacing,
                     answer)) {
    return {};
  }
  record.set_day(old.day());
  record.set_pd(old.pd());
  record.set_flags(entry_flags(header));
  auto author = operation_author(dispatcher, header, bound);
  if (!author) return fail(author.error());
  JournalModifier& modifier = ensure_journal_modifier(dispatcher);
  record.store_text(build_operation_text(modifier, record.text(), key, *author));
  // The undo keeps the replaced record and the group records the tidying rewrites.
  const JournalWriteHook backup = journal_write_backup(dispatcher);
  if (Status saved = backup({month, pos, pos, false}); !saved) return saved;
  if (Status put = write_journal_record(index, month, pos, record); !put) return put;
  if (Status tidied = delete_journal_operation(modifier, index, month, pos, backup); !tidied) {
    return tidied;
  }
  invalidate_from_month(dispatcher, month);
  changes.note(static_cast<BaseChange>(kDataFile | kStaleness), true);
  changes.ask_markers();
  answer_append(answer, key);
  return {};
}

}  // namespace

std::string author_key(const RequestHeader& header) {
  const auto values = index_by_name(header.named_values);
  auto value_of = [&](const char* name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
  std::string key = value_of("$$ADDR1").value_or(" ");
  const auto addr2 = value_of("$$ADDR2");
  if (!addr2) {
    key += " ";
  } else if (!addr2->empty() && *addr2 != "null") {
    key += *addr2;
  }
  key += "_" + value_of("$$TISIG").value_or("") + ".ax.who";
  return key;
}

Result<std::string> operation_author(BasicDispatcher& dispatcher, const RequestHeader& header,
                                     const PostingBound& bound) {
  const auto values = index_by_name(header.named_values);
  const auto tisig = values.find("$$TISIG");
  if (tisig == values.end() || is_blank(tisig->second)) return header.user_name;
  const std::string key = author_key(header);
  if (Status rebuilt = rebuild_if_stale(dispatcher, bound); !rebuilt) return fail(rebuilt.error());
  if (!dispatcher.knowledge.accounting_state || !dispatcher.knowledge.accounting_state->extrd) {
    return std::string(kUnknownAuthor);
  }
  const ExtrdValue value = extrd_get(*dispatcher.knowledge.accounting_state->extrd, key);
  if (value.number > 3.14e27 && value.number < 3.15e27) return value.text;
  return std::string(kUnknownAuthor);
}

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

  const PostingBound bound = posting_bound(call.run, dispatcher.settings.request_seconds);
  if (entry.key) {
    return replace_operation(dispatcher, *entry.key, entry, header, rights, bound, answer,
                             call.changes);
  }
  return new_operation(dispatcher, entry, header, rights, bound, answer, call.changes);
}

}  // namespace qor
