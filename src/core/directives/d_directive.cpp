// Directive D: deletes operations of one month, by a list of keys or as a whole group
// "{ k1 k2 }". Deleting blanks the records in place, removes the keys from the index and the
// operations' documents, and marks the balances stale from the month on.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/directives/directives.hpp"
#include "core/directives/documents.hpp"
#include "core/directives/journal_access.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/messages.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"
#include "shared/text/char_scanner.hpp"
#include "shared/text/operation_text.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {

constexpr std::string_view kWrongKeyList = "E-17: ошибка в списке ключей";
constexpr std::string_view kMixedMonths = "E-19: неодинаковые месяцы ключей";
constexpr std::string_view kKeyTwice = "E-20: ключ {} указан более одного pаза";
constexpr std::string_view kDeletedUnreadable = "E-23: ошибка чтения удаляемой опеpации";
constexpr std::string_view kNoDeleteBraces = "E-45: нельзя удалять { или }";
constexpr std::string_view kIndexBroken = "E-89: ошибка индекса опеpаций";
constexpr std::string_view kIndexBrokenAt = "E-89: ошибка индекса опеpаций: |";
constexpr std::string_view kNotAGroup =
    "E-67 Диpектива вида { key key } пpименима только к гpупповым опеpациям";
constexpr std::string_view kNoDeleteRight = "E-03: нет пpава на удаление опеpаций пользователя ";
constexpr std::string_view kDeleted = "удалено";

bool level1_is(const JournalRecord& record, std::string_view mark) {
  return rup_compare(record.cas_level(1), mark);
}

// The refusal of deleting this record for the requester, when there is one. `needs_right` is set
// when the deletion needs a right of his: the record is another user's, or not of the working
// date.
std::optional<std::string> delete_refusal(const BasicDispatcher& dispatcher,
                                          const UserRights& rights, const JournalRecord& record,
                                          int month, bool& needs_right) {
  const std::string author = dot_field_1(record.text());
  if (!may_access_user(rights.name, rights.delete_users, author)) {
    return std::string(kNoDeleteRight) + author;
  }
  const auto day = static_cast<std::int8_t>(record.day());
  if (!month_right_allows(rights, day, month, serving_date(dispatcher))) {
    return month_right_refusal(month);
  }
  needs_right = needs_right || author != rights.name ||
                month_right_needed(day, month, serving_date(dispatcher));
  return std::nullopt;
}

// The document and its history of one operation go with it; a missing file is no failure, and
// is not saved for the undo either: most operations have none, and each record a request
// registers rewrites the whole registry.
Status remove_documents(BasicDispatcher& dispatcher, std::string_view key) {
  for (std::string_view extension : {kDocumentTextExtension, kDocumentHistoryExtension}) {
    const auto path = document_file(dispatcher.settings.data_dir, key, extension);
    if (!path) return {};
    if (!platform::entry_exists(*path)) continue;
    if (Status saved = backup_in_batch(dispatcher, *path); !saved) return saved;
    (void)platform::remove_file(*path);
  }
  return {};
}

void finish_deletion(BasicDispatcher& dispatcher, int month, std::uint64_t deleted,
                     bool needed_right, DirectiveCall& call) {
  std::uint64_t& live = serving_index(dispatcher).live_counts[static_cast<std::size_t>(month)];
  live -= std::min(live, deleted);
  invalidate_from_month(dispatcher, month);
  call.changes.note(static_cast<BaseChange>(kDataFile | kStaleness), needed_right);
  call.changes.ask_markers();
  answer_clear(call.answer);
  answer_append(call.answer, kDeleted);
}

// True when the month file is there; otherwise the E-05 text is appended.
bool month_file_present(BasicDispatcher& dispatcher, int month, DirectiveAnswer& answer) {
  const std::filesystem::path path = month_file_path(serving_index(dispatcher), month);
  if (platform::exists(path)) return true;
  answer_append(answer, std::string(kNoMonthFile) + platform::path_text(path.filename()));
  return false;
}

Status delete_key_list(BasicDispatcher& dispatcher, CharScanner& scanner, const UserRights& rights,
                       DirectiveCall& call) {
  DirectiveAnswer& answer = call.answer;
  bool needs_right = false;
  std::vector<std::string> keys;
  for (;;) {
    if (!scanner.is_word) {
      answer_append(answer, kWrongKeyList);
      return {};
    }
    if (!is_operation_key(scanner.token)) {
      answer_append(answer, std::string(kBadKey) + scanner.token);
      return {};
    }
    keys.push_back(scanner.token);
    if (scanner.at_end) break;
    char_scanner_next(scanner);
  }
  for (const std::string& key : keys) {
    if (key[0] != keys.front()[0]) {
      answer_append(answer, kMixedMonths);
      return {};
    }
  }
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (std::find(keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(i), keys[i]) !=
        keys.begin() + static_cast<std::ptrdiff_t>(i)) {
      answer_append(answer, fmt::format(fmt::runtime(kKeyTwice), keys[i]));
      return {};
    }
  }
  const int month = key_month(keys.front()[0]);
  if (!month_file_present(dispatcher, month, answer)) return {};
  OperationIndex& index = serving_index(dispatcher);
  std::vector<std::int64_t> positions;
  for (const std::string& key : keys) {
    const std::uint64_t value = trie_lookup(index.key_index, key.substr(1));
    if (value == 0) {
      answer_append(answer, std::string(kNoOperationWithKey) + key);
      return {};
    }
    positions.push_back(static_cast<std::int64_t>(value) - 1);
  }
  std::vector<JournalRecord> records;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto read = read_journal_record_checked(index, month, positions[i]);
    if (!read) return fail(read.error());
    if (!*read) {
      answer_append(answer, kDeletedUnreadable);
      return {};
    }
    const JournalRecord& record = **read;
    if (level1_is(record, "{") || level1_is(record, "}")) {
      answer_append(answer, kNoDeleteBraces);
      return {};
    }
    const OperationTextKey found = operation_text_key(record.text());
    if (found.operation_number != keys[i].substr(1)) {
      answer_append(answer, fmt::format("{}{}{}| <> |{}|", kIndexBrokenAt, keys[i][0],
                                        found.operation_number, keys[i]));
      return {};
    }
    if (auto refusal = delete_refusal(dispatcher, rights, record, month, needs_right)) {
      answer_append(answer, *refusal);
      return {};
    }
    records.push_back(record);
  }

  // The undo keeps only the records written: each blanked one, and its group's as the tidying
  // rewrites them.
  const JournalWriteHook backup = journal_write_backup(dispatcher);
  JournalModifier& modifier = ensure_journal_modifier(dispatcher);
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (Status saved = backup({month, positions[i], positions[i], false}); !saved) return saved;
    records[i].make_blank();
    if (Status put = write_journal_record(index, month, positions[i], records[i]); !put) {
      return put;
    }
    trie_insert(index.key_index, keys[i].substr(1), 0);
    if (Status tidied = delete_journal_operation(modifier, index, month, positions[i], backup);
        !tidied) {
      return tidied;
    }
  }
  for (const std::string& key : keys) {
    if (Status removed = remove_documents(dispatcher, key); !removed) return removed;
  }
  finish_deletion(dispatcher, month, keys.size(), needs_right, call);
  return {};
}

// "{ k1 k2 }": k1 opens a group, k2 is the record that closes it. The shape of the range, then
// the rights for every record in it, are tested before the first one is blanked.
Status delete_group(BasicDispatcher& dispatcher, CharScanner& scanner, const UserRights& rights,
                    DirectiveCall& call) {
  DirectiveAnswer& answer = call.answer;
  bool needs_right = false;
  std::vector<std::string> words;
  bool closed = false;
  while (!scanner.at_end) {
    char_scanner_next(scanner);
    if (words.size() == 2) {
      closed = scanner.token == "}" && !scanner.is_word && scanner.at_end;
      break;
    }
    if (!scanner.is_word) break;
    words.push_back(scanner.token);
  }
  if (!closed) {
    answer_append(answer, kWrongKeyList);
    return {};
  }
  const std::string& k1 = words[0];
  const std::string& k2 = words[1];
  if (!(k2 > k1) || k1.size() != 8 || k2.size() != 8 || k1[0] != k2[0] || k1[0] < 'A' ||
      k1[0] > 'L') {
    answer_append(answer, kWrongKeyList);
    return {};
  }
  OperationIndex& index = serving_index(dispatcher);
  const std::uint64_t v1 = trie_lookup(index.key_index, k1.substr(1));
  const std::uint64_t v2 = trie_lookup(index.key_index, k2.substr(1));
  // A closing record placed before its opening one is no group either.
  if (v1 == 0 || v2 == 0 || v2 <= v1) {
    answer_append(answer, kWrongKeyList);
    return {};
  }
  const int month = key_month(k1[0]);
  if (!month_file_present(dispatcher, month, answer)) return {};

  const auto first = static_cast<std::int64_t>(v1) - 1;
  const auto last = static_cast<std::int64_t>(v2) - 1;
  std::vector<JournalRecord> records;
  for (std::int64_t pos = first; pos <= last; ++pos) {
    auto read = read_journal_record(index, month, pos + 1);
    if (!read) return fail(read.error());
    const JournalRecord& record = *read;
    const OperationTextKey found = operation_text_key(record.text());
    if (pos == first) {
      if (record.cas_level(1) != "{") {
        answer_append(answer, kNotAGroup);
        return {};
      }
      if (found.operation_number != k1.substr(1)) {
        answer_append(answer, kIndexBroken);
        return {};
      }
    } else if (pos == last) {
      // k2 must be the "}" that closes k1's group.
      if (!level1_is(record, "}") || found.operation_number != k2.substr(1)) {
        answer_append(answer, kWrongKeyList);
        return {};
      }
    } else if (level1_is(record, "{") || level1_is(record, "}")) {
      answer_append(answer, kWrongKeyList);
      return {};
    }
    records.push_back(record);
  }
  for (const JournalRecord& record : records) {
    if (level1_is(record, "null")) continue;
    if (auto refusal = delete_refusal(dispatcher, rights, record, month, needs_right)) {
      answer_append(answer, *refusal);
      return {};
    }
  }

  // The group's records are all the deletion writes.
  if (Status saved = journal_write_backup(dispatcher)({month, first, last, false}); !saved) {
    return saved;
  }
  std::vector<std::string> deleted;
  for (std::int64_t pos = first; pos <= last; ++pos) {
    JournalRecord& record = records[static_cast<std::size_t>(pos - first)];
    const OperationTextKey found = operation_text_key(record.text());
    if (!level1_is(record, "null") && !found.operation_number.empty() &&
        !found.month_letter.empty()) {
      trie_insert(index.key_index, found.operation_number, 0);
      deleted.push_back(std::string(1, k1[0]) + found.operation_number);
    }
    record.make_blank();
    if (Status put = write_journal_record(index, month, pos, record); !put) return put;
  }
  for (const std::string& key : deleted) {
    if (Status removed = remove_documents(dispatcher, key); !removed) return removed;
  }
  finish_deletion(dispatcher, month, deleted.size(), needs_right, call);
  return {};
}

}  // namespace

Status d_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  const UserRights& rights = *call.requester;
  ensure_journal_modifier(dispatcher);
  CharScanner scanner = char_scanner_new(call.args);
  if (scanner.token == "{" && !scanner.is_word) {
    return delete_group(dispatcher, scanner, rights, call);
  }
  return delete_key_list(dispatcher, scanner, rights, call);
}

}  // namespace qor
