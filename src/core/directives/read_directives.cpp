/*
 * Answers the directives that look things up: the document texts of an operation or a whole group,
 * the rights of users, the overview of the months and the help files; M also takes or releases the
 * monopoly held in the dispatcher. The handlers check the argument and, where rights matter, the
 * requester, then append lines to the call's answer. Refusals and missing items are answer lines
 * with a successful status, while a failed status means that reading failed. The operation index
 * is built on first need and kept in the dispatcher's knowledge, so ensure_operation_index must
 * run before it is used.
 */
#include "core/directives/read_directives.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/journal/query.hpp"
#include "core/messages.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/rights.hpp"
#include "shared/encoding.hpp"
#include "shared/text/char_scanner.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/operation_text.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/rup_compare.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

// The search is case-sensitive, which is why help_directive turns the letter to upper case before
// it asks.
constexpr std::string_view kHelpTopics = "EROTILFSVUJDAKQ?MW";

void push_line(DirectiveAnswer& answer, std::string_view text) {
  answer_add_line(answer, std::string(text));
}

// The key of a journal record as its text carries it: month letter and number; empty when the
// text is not an operation text.
std::string record_key(const JournalRecord& record) {
  const OperationTextKey key = operation_text_key(record.text());
  return key.month_letter + key.operation_number;
}

// Succeeds without building anything when there is no working date, so success alone does not
// prove that the index exists: l_directive tests the date first, and push_month_overview tests the
// index.
Status ensure_operation_index(BasicDispatcher& dispatcher) {
  if (dispatcher.knowledge.operation_index || !dispatcher.settings.working_date) return {};
  auto built =
      build_operation_index(dispatcher.settings.data_dir, dispatcher.settings.working_date->year);
  if (!built) return fail(built.error());
  dispatcher.knowledge.operation_index = std::move(*built);
  return {};
}

// The group that the "}" record at index `closing` ends: the index of its "{" record when one is
// found before a record of another day or the start of the file.
Result<std::optional<std::int64_t>> group_start(const OperationIndex& index, int month,
                                                std::int64_t closing, Byte day) {
  // Walks back from the closing record itself. With } at 8 and { at 5, records 8, 7 and 6 are
  // passed and 5 is returned. An absent record or another day on the way gives nullopt, which the
  // caller can tell from a read failure.
  for (std::int64_t a = closing; a >= 0; --a) {
    auto record = read_journal_record_checked(index, month, a);
    if (!record) return fail(record.error());
    if (!*record || (*record)->day() != day) return std::nullopt;
    if ((*record)->cas_level(1) == "{") return a;
  }
  return std::nullopt;
}

// Both ends are included, so the { and } records are asked for their documents too. Passing false
// for report_missing puts just the key in place of a missing document file, not E-71. A failure
// stops the loop, with the earlier documents already in the answer.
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

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

std::string branch_text(const BranchEntry& entry) {
  std::string text = entry.level1;
  if (!entry.level2.empty()) text += "`" + entry.level2;
  if (!entry.level3.empty()) text += "`" + entry.level3;
  return text;
}

// Matches the exact upper-case word at any place in the list, so ALL beside other names still
// covers everything.
bool holds_all(const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (item == "ALL") return true;
  }
  return false;
}

void push_own_branches(const UserRights& user, DirectiveAnswer& answer) {
  const auto& branches = user.branches;
  if (branches.empty()) return;
  bool all = branches.front().level1 == "ALL" && branches.front().level2.empty() &&
             branches.front().level3.empty();
  // ALL counts in any entry, also after one with an empty first level, where the list of names
  // below would have ended. With a second level it is listed like any other branch and does not
  // stand for the whole tree.
  for (const BranchEntry& entry : branches) {
    if (entry.level1 == "ALL" && entry.level2.empty()) all = true;
  }
  if (all) {
    push_line(answer, "пpаво пользоваться всеми ветвями деpева видов опеpаций");
    return;
  }
  if (branches.front().level1.empty()) return;
  // The list ends at the first entry without a first level.
  std::vector<std::string> texts;
  for (const BranchEntry& entry : branches) {
    if (entry.level1.empty()) break;
    texts.push_back(branch_text(entry));
  }
  const bool single = branches.size() == 1 || branches[1].level1.empty();
  push_line(answer, fmt::format("пpаво пользоваться {}{}",
                                single ? "ветвью " : "ветвями: ", join(texts, ", ")));
}

void push_own_forms(const UserRights& user, DirectiveAnswer& answer) {
  if (user.forms.empty()) return;
  if (holds_all(user.forms)) {
    push_line(answer, "пpаво выполнять все фоpмы");
    return;
  }
  push_line(answer,
            fmt::format("пpаво запускать {}{}",
                        user.forms.size() == 1 ? "фоpму " : "фоpмы: ", join(user.forms, ", ")));
}

// The heading is written even when no working date is set; then no months follow.
void push_own_months(const DispatcherSettings& settings, const UserRights& user,
                     DirectiveAnswer& answer) {
  push_line(answer, "пpаво вводить и удалять опеpации в ");
  if (!settings.working_date) return;
  const int working_month = settings.working_date->month;
  for (int m = 1; m <= working_month && m <= 12; ++m) {
    // The first element also governs the whole year: 2 there refuses all months, while 0 refuses
    // only January. With values 0, 0, 1 and working month 3, January and February fail and only
    // March is listed.
    const bool allowed = m == 1 ? user.months[0] != 0 && user.months[0] != 2
                                : user.months[0] != 2 && user.months[m - 1] != 0;
    if (allowed) push_line(answer, month_nominative(static_cast<std::uint64_t>(m)));
  }
}

void push_own_rights(const DispatcherSettings& settings, const UserRights& user,
                     DirectiveAnswer& answer) {
  push_line(answer, fmt::format("Вы, {}, имеете такие пpава:", user.name));
  push_own_branches(user, answer);
  push_own_forms(user, answer);
  push_line(answer, user.full_e != 0
                        ? "пpаво использовать все функции языка фоpм в диpективе E"
                        : "пpаво использовать диpективу E без основных функций языка фоpм");
  if (user.has_p != 0) push_own_months(settings, user, answer);
  push_user_scope_line(user.view_users, "пpаво видеть опеpации всех пользователей",
                       "пpаво видеть опеpации ", answer);
  push_user_scope_line(user.delete_users, "пpаво удалять опеpации всех пользователей",
                       "пpаво удалять опеpации ", answer);
}

// The descriptions of all users as the rights file writes them, each user closed by an empty
// line; the same lines the form language lists.
Status push_all_rights(const DispatcherKnowledge& knowledge, bool with_keys,
                       DirectiveAnswer& answer) {
  push_line(answer, "* описания в файле _RIGHTS_.QOR");
  // Turns each item handed over into one line; the closing key and an item without text both
  // become an empty line. It holds the answer by reference and is used only within this method.
  const RightsValueSink sink = [&answer](std::string_view key,
                                         const std::optional<std::string>& text, double) -> Status {
    // "uf.N" closes the lines of one user.
    push_line(answer, key == "uf.N" ? std::string_view() : std::string_view(text.value_or("")));
    return {};
  };
  auto listed = list_user_rights(knowledge.users, sink, with_keys);
  if (!listed) return fail(listed.error());
  return {};
}

Status push_month_overview(BasicDispatcher& dispatcher, DirectiveAnswer& answer) {
  if (auto status = ensure_operation_index(dispatcher); !status) return status;
  push_line(answer, "U:");
  for (const UserRights& user : dispatcher.knowledge.users) push_line(answer, user.name);
  push_line(answer, "");
  for (int m = 1; m <= 12; ++m) {
    // The two tables count differently: factmonths starts at 0 and live_counts is read by the
    // month number itself, so March is element 2 in one and 3 in the other.
    const bool marked = dispatcher.settings.factmonths && (*dispatcher.settings.factmonths)[m - 1];
    const std::uint64_t count = dispatcher.knowledge.operation_index
                                    ? dispatcher.knowledge.operation_index->live_counts[m]
                                    : 0;
    push_line(answer, fmt::format("{}{}", marked ? "\u25A0" : " ", count));
  }
  return {};
}

}  // namespace

// Takes exactly one upper-case letter from A to L, one for each of the twelve months; the range
// check keeps other characters away from key_month and the folder tag.
std::optional<std::string_view> document_month_tag(std::string_view month_letter) {
  if (month_letter.size() != 1 || month_letter[0] < 'A' || month_letter[0] > 'L') {
    return std::nullopt;
  }
  return month_folder_tag(static_cast<std::uint64_t>(key_month(month_letter[0])));
}

// Appends the document of the key to the answer. A key whose first letter names no month gives
// E-71 even when report_missing is false; with a valid letter, a malformed key and an absent file
// are treated alike, by E-71 or by the key and a blank. Only a file that exists and cannot be read
// fails.
Status read_document_text(const std::filesystem::path& data_dir, DirectiveAnswer& answer,
                          std::string_view key, bool report_missing) {
  const std::string missing = fmt::format("E-71: нет файла {}.TXA", key);
  const auto tag = key.empty() ? std::nullopt : document_month_tag(key.substr(0, 1));
  if (!tag) {
    answer_append(answer, missing);
    return {};
  }
  // Only a well-formed key becomes a file name; any other text names no document.
  std::optional<std::filesystem::path> path;
  if (is_operation_key_shape(key)) {
    path = platform::find_path(
        data_dir, fmt::format("{}\\{}\\{}.{}", kDocumentDir, *tag, key, kDocumentTextExtension));
  }
  if (!path || !platform::is_regular_file(*path)) {
    answer_append(answer, report_missing ? missing : fmt::format("{} ", key));
    return {};
  }
  auto bytes = platform::read_file(*path);
  if (!bytes) return fail(bytes.error());
  for (const std::string& line : cp866_to_lines(*bytes)) answer_push_line(answer, line);
  return {};
}

// The key is resolved to its record first, because the right to view depends on the author, who is
// known only from the record's text. A plain record then gives its own document and a closing one
// the documents of its group.
Status l_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const auto argument = argument_after_blank(call);
  if (!argument) return {};
  const UserRights* requester = call.requester;
  // The working date is needed by the next step: without it ensure_operation_index could succeed
  // with no index, and the reference taken after it would have nothing to refer to.
  if (requester == nullptr || !dispatcher.settings.working_date) {
    push_line(answer, kWrongCommand);
    return {};
  }
  if (auto status = ensure_operation_index(dispatcher); !status) return status;
  const OperationIndex& index = *dispatcher.knowledge.operation_index;
  if (!dispatcher.services.journal_modifier) {
    dispatcher.services.journal_modifier =
        std::make_shared<JournalModifier>(new_journal_modifier(index, dispatcher.settings.clock));
  }

  const CharScanner scanner = char_scanner_new(*argument);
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
    // The miss keeps its cause, so a missing month file, an unreadable operation and an absent one
    // get different answers; all three leave the status successful.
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
  // When the search finds no opening record of the same day, control falls through to the last
  // line and the } record is treated as a single operation.
  if (record.cas_level(1) == "}") {
    auto start = group_start(index, month, at, record.day());
    if (!start) return fail(start.error());
    if (*start)
      return write_group_documents(dispatcher.settings, index, month, **start, at, answer);
  }
  return read_document_text(dispatcher.settings.data_dir, answer, key, true);
}

// The present holder is not compared with the requester: a second ON replaces it, and OFF clears
// it whoever set it. Both need the admin right.
Status m_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const auto argument = argument_after_blank(call);
  if (!argument) return {};
  const UserRights* requester = call.requester;
  if (requester == nullptr) {
    push_line(answer, kWrongCommand);
    return {};
  }
  if (requester->admin == 0) {
    push_line(answer, "E-03: нет пpава на монополизацию доступа");
    return {};
  }
  const std::string_view word = trim_trailing_blanks(*argument);
  if (eq_ignore_case(word, "ON")) {
    dispatcher.monopoly_holder = MonopolyHolder{call.request.client, requester->name};
    push_line(answer, "доступ к сеpвеpу монополизиpован");
  } else if (eq_ignore_case(word, "OFF")) {
    if (dispatcher.monopoly_holder) {
      dispatcher.monopoly_holder.reset();
      push_line(answer, "монополия на доступ к сеpвеpу снята");
    } else {
      push_line(answer, "монополии на доступ к сеpвеpу не было");
    }
  } else {
    push_line(answer, kWrongCommand);
  }
  return {};
}

std::optional<std::string> help_file_name(char32_t topic) {
  if (topic == U'?') return std::string("HELP.HLP");
  // The range is tested before the cast, which keeps only the low byte: U+0145 would turn into
  // 0x45, the letter E, and get its help file.
  if (topic >= 0x80 || kHelpTopics.find(static_cast<char>(topic)) == std::string_view::npos) {
    return std::nullopt;
  }
  return fmt::format("{}.HLP", static_cast<char>(topic));
}

Status help_directive(DirectiveCall& call) {
  const BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const std::string_view rest = trim_leading_blanks(call.args);
  char32_t topic = U'?';
  if (!rest.empty()) {
    std::size_t pos = 0;
    topic = utf8_next(rest, pos);
  }
  if (topic >= U'a' && topic <= U'z') topic = topic - U'a' + U'A';
  const std::optional<std::string> file_name = help_file_name(topic);
  if (!file_name) {
    std::string shown;
    utf8_append(topic, shown);
    push_line(answer, fmt::format("E-04: нет диpективы {}", shown));
    return {};
  }
  const std::filesystem::path path =
      platform::find_path(dispatcher.settings.data_dir, "HELP\\" + *file_name);
  // Tested apart from the read, so an absent file is an answer line while one that exists but
  // cannot be read fails the directive.
  if (!platform::file_info(path)) {
    push_line(answer, fmt::format("E-04: нет файла {}\\HELP\\{}",
                                  platform::path_text(dispatcher.settings.data_dir), *file_name));
    return {};
  }
  auto bytes = platform::read_file(path);
  if (!bytes) return fail(bytes.error());
  answer_extend(answer, cp866_to_lines(*bytes));
  return {};
}

// An empty list gives no line at all. Otherwise ALL anywhere in the list replaces the names, one
// name takes the singular and several the plural.
void push_user_scope_line(const std::vector<std::string>& users, std::string_view all_users_text,
                          std::string_view prefix, DirectiveAnswer& answer) {
  if (users.empty()) return;
  if (holds_all(users)) {
    push_line(answer, all_users_text);
    return;
  }
  push_line(answer,
            fmt::format("{}{}{}", prefix, users.size() == 1 ? "пользователя " : "пользователей: ",
                        join(users, ", ")));
}

// The colon and the plus count only when they are the entire argument after leading blanks; any
// other text is ignored and the rights are listed. An administrator sees the rights of all users,
// with keys on a plus; others see their own, and the plus changes nothing for them.
Status u_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const std::string_view argument = trim_leading_blanks(call.args);
  const bool one_char = !argument.empty() && utf8_length(argument) == 1;
  const bool overview = one_char && argument == ":";
  const bool with_keys = one_char && argument == "+";
  const UserRights* requester = call.requester;
  if (overview) {
    if (requester == nullptr || requester->admin == 0) {
      push_line(answer, "E-03: нет пpава на U:");
      return {};
    }
    return push_month_overview(dispatcher, answer);
  }
  if (requester == nullptr) {
    push_line(answer, kWrongCommand);
    return {};
  }
  if (requester->admin != 0) return push_all_rights(dispatcher.knowledge, with_keys, answer);
  push_own_rights(dispatcher.settings, *requester, answer);
  return {};
}

}  // namespace qor
