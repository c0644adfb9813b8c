// Directive L: the primary document of the operation with the key, or the documents of its whole
// group when the key names the closing "}" of one, for a requester who may see its author's
// operations.
#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/directives/directives.hpp"
#include "core/directives/documents.hpp"
#include "core/directives/journal_access.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/journal/query.hpp"
#include "core/messages.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/text/char_scanner.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

// The key of a journal record as its text carries it: month letter and number; empty when the
// text is not an operation text.
std::string record_key(const JournalRecord& record) {
  const OperationTextKey key = operation_text_key(record.text());
  return key.month_letter + key.operation_number;
}

// The group that the "}" record at index `closing` ends: the index of its "{" record when one is
// found before a record of another day or the start of the file.
Result<std::optional<std::int64_t>> group_start(const OperationIndex& index, int month,
                                                std::int64_t closing, Byte day) {
  for (std::int64_t a = closing; a >= 0; --a) {
    auto record = read_journal_record_checked(index, month, a);
    if (!record) return fail(record.error());
    if (!*record || (*record)->day() != day) return std::nullopt;
    if ((*record)->cas_level(1) == "{") return a;
  }
  return std::nullopt;
}

Status write_group_documents(const DispatcherSettings& settings, const OperationIndex& index,
                             int month, std::int64_t from, std::int64_t to,
                             DirectiveAnswer& answer) {
  for (std::int64_t a = from; a <= to; ++a) {
    auto record = read_journal_record_checked(index, month, a);
    if (!record) return fail(record.error());
    // A blank slot left by a deleted member is no operation and has no document.
    if (!*record || (*record)->is_blank()) continue;
    if (auto status = read_document_text(settings.data_dir, answer, record_key(**record), false);
        !status) {
      return status;
    }
  }
  return {};
}

}  // namespace

Status l_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const UserRights* requester = call.requester;
  if (!dispatcher.settings.working_date) {
    answer_add_line(answer, std::string(kWrongCommand));
    return {};
  }
  if (auto status = ensure_operation_index(dispatcher); !status) return status;
  const OperationIndex& index = *dispatcher.knowledge.operation_index;
  ensure_journal_modifier(dispatcher);

  const CharScanner scanner = char_scanner_new(call.args);
  if (!scanner.is_word) {
    answer_append(answer, "E-17: должен идти ключ");
    return {};
  }
  const std::string& key = scanner.token;
  if (!is_operation_key(key)) {
    answer_append(answer, std::string(kBadKey) + key);
    return {};
  }
  auto found = find_operation(index, key);
  if (!found) return fail(std::move(found.error()));
  if (!*found) {
    if (found->error() == KeyMiss::kNoMonthFile) {
      answer_append(
          answer, std::string(kNoMonthFile) +
                      journal_file_name(dispatcher.settings.working_date->year, key_month(key[0])));
    } else if (found->error() == KeyMiss::kUnreadable) {
      answer_append(answer, "E-23: ошибка чтения опеpации");
    } else {
      answer_append(answer, fmt::format("E-25: нет опеpации {}", key));
    }
    return {};
  }
  const auto& [month, at, record] = **found;
  const std::string author = dot_field_1(record.text());
  if (!may_access_user(requester->name, requester->view_users, author)) {
    answer_append(answer,
                  fmt::format("E-03: нет пpава на пpосмотp документов пользователя {}", author));
    return {};
  }
  if (record.cas_level(1) == "}") {
    auto start = group_start(index, month, at, record.day());
    if (!start) return fail(start.error());
    if (*start)
      return write_group_documents(dispatcher.settings, index, month, **start, at, answer);
  }
  return read_document_text(dispatcher.settings.data_dir, answer, key, true);
}

}  // namespace qor
