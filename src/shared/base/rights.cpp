/*
 * Turns the bytes of a rights file into a table of users, answers lookups and permission checks
 * against it, and renders it again as file lines or as sentences. read_line takes a line either as
 * a user, appended to the table, or as a descriptor, which changes the last user there, so the
 * order of lines carries meaning. The descriptor readers get a scanner already standing on the
 * descriptor letter. They return a bare message, to which read_rights_file adds the line number
 * and parse_rights the final wording.
 */
#include "shared/base/rights.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <utility>

#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/text/char_scanner.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {
namespace {

constexpr std::size_t kMaxNameChars = 12;
constexpr std::size_t kMaxListedUsers = 68;
constexpr std::size_t kMaxForms = 80;
constexpr std::size_t kMaxBranches = 15;
constexpr std::string_view kDot = "·";

// The first `count` characters of a UTF-8 text.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < count && pos < text.size(); ++n) utf8_next(text, pos);
  return std::string(text.substr(0, pos));
}

bool is_quoted(std::string_view token) {
  return token.size() >= 2 * kDot.size() && token.starts_with(kDot) && token.ends_with(kDot);
}

bool is_descriptor_letter(std::string_view token) {
  return token.size() == 1 && std::string_view("DEJPRTU").find(token[0]) != std::string_view::npos;
}

// A line error message; the caller adds the line number.
using LineStatus = std::expected<void, std::string>;

std::unexpected<std::string> line_error(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

// D and J: user names, optionally separated by ",".
LineStatus read_user_list(CharScanner& s, char letter, std::vector<std::string>& list) {
  char_scanner_next(s);
  while (true) {
    if (!s.is_word) return line_error("неправильно указано имя пользователя");
    // Tested before the name is stored, so a list of 68 passes and the next name fails. The list
    // belongs to the user, so names from several D lines, or several J lines, add up against the
    // limit.
    if (list.size() >= kMaxListedUsers) {
      return line_error(fmt::format("слишком много имен в описателе {}", letter));
    }
    list.push_back(s.token);
    if (s.at_end) return {};
    char_scanner_next(s);
    if (s.token == ",") char_scanner_next(s);
  }
}

// R: form names (words or numbers), optionally separated by ",".
LineStatus read_form_list(CharScanner& s, std::vector<std::string>& forms) {
  char_scanner_next(s);
  while (true) {
    if (!s.is_word && !s.is_number) return line_error("неправильно указано имя формы");
    if (forms.size() >= kMaxForms) return line_error("слишком много форм в описателе R");
    forms.push_back(s.token);
    if (s.at_end) return {};
    char_scanner_next(s);
    if (s.token == ",") char_scanner_next(s);
  }
}

// A P line replaces the months and text of an earlier one, unlike D, J, R and T, which add to what
// is there. With working month 5, a bare P allows months 1 to 5, P -3 allows 5, 4 and 3, and P AC
// allows 1 and 3.
LineStatus read_months(CharScanner& s, std::string_view line, int working_month, UserRights& user) {
  user.has_p = 1;
  user.p_text = std::string(line);
  // Clears the 2 that the first byte holds by default; left there, it would forbid every month in
  // push_own_months.
  user.months.fill(0);
  const int last = std::min(working_month, 12);
  if (s.at_end) {
    for (int m = 1; m <= last; ++m) user.months[m - 1] = 1;
    return {};
  }
  char_scanner_next(s);
  if (s.is_number) {
    // The bounds lie a little outside -12 and -1, so a value slightly off a whole number still
    // passes before rounding. Written as a negated range, the test also refuses a NaN.
    if (!(s.number >= -12.01 && s.number <= -0.99)) {
      return line_error("число должно находиться в интервале -1..-12");
    }
    const int count = static_cast<int>(std::nearbyint(std::fabs(s.number)));
    // Goes back from the working month and stops at January without wrapping into the previous
    // year: with working month 2, P -5 sets months 2 and 1.
    for (int m = last, n = 0; m >= 1 && n < count; --m, ++n) user.months[m - 1] = 1;
    return {};
  }
  for (char c : s.token) {
    if (c < 'A' || c > 'L') {
      return line_error("должно идти отрицательное число или последовательность букв от A до L");
    }
  }
  for (char c : s.token) user.months[c - 'A'] = 1;
  if (!s.at_end) return line_error("лишние знаки");
  return {};
}

// One branch of T: the text between the marks, "ALL" in any case, or up to three levels
// separated by backquotes.
std::expected<BranchEntry, std::string> read_branch(std::string_view token) {
  std::string_view content = token;
  while (content.starts_with(kDot)) content.remove_prefix(kDot.size());
  while (content.ends_with(kDot)) content.remove_suffix(kDot.size());
  // Stored in capitals however it was written, because the later checks compare with "ALL" byte
  // for byte.
  if (eq_ignore_case(content, "ALL")) return BranchEntry{"ALL", "", ""};
  std::vector<std::string> levels;
  std::size_t start = 0;
  while (true) {
    const std::size_t quote = content.find('`', start);
    // For the last level find gives npos, and npos - start is a count far beyond the text, which
    // substr cuts at its end. For a`b this yields a and then b.
    levels.emplace_back(content.substr(start, quote - start));
    if (quote == std::string_view::npos) break;
    start = quote + 1;
  }
  if (levels.size() > 3) return line_error("глубина ветви в описателе права T больше 3");
  levels.resize(3);
  return BranchEntry{levels[0], levels[1], levels[2]};
}

// T: quoted texts one after another. The closing mark of a text opens the next one, so ·a·b·
// holds two branches and ·a··b· one, the empty text ending the list; after the last text of a
// line the scanner reads an unclosed text, which ends the list too.
LineStatus read_branches(CharScanner& s, std::string_view line, UserRights& user) {
  char_scanner_next(s);
  while (is_quoted(s.token)) {
    // is_quoted accepts the empty text as well, so it has to be caught before read_branch would
    // turn it into a branch without levels.
    if (s.token == "··") return {};
    auto entry = read_branch(s.token);
    if (!entry) return line_error(std::move(entry.error()));
    if (user.branches.size() >= kMaxBranches) {
      return line_error("слишком много ветвей дерева указано");
    }
    user.branches.push_back(std::move(*entry));
    char_scanner_next(s);
  }
  std::string_view rest = line;
  while (rest.ends_with(' ')) rest.remove_suffix(1);
  // Reached when a token is not a quoted text. The line then counts as finished if its last
  // character, trailing blanks aside, is a mark: ·a·b· passes, while ·a·b fails for want of a
  // closing mark.
  if (!rest.ends_with(kDot)) return line_error("неожиданный конец строки в директиве T");
  return {};
}

LineStatus read_descriptor(std::string_view line, int working_month, UserRights& user) {
  CharScanner s = char_scanner_new(line);
  if (!s.is_word || !is_descriptor_letter(s.token)) {
    return line_error(fmt::format("неизвестное описание права \"{}\"", s.token));
  }
  switch (s.token[0]) {
    case 'E':
      user.full_e = 1;
      return {};
    case 'U':
      user.admin = 1;
      return {};
    case 'D':
      return read_user_list(s, 'D', user.delete_users);
    case 'J':
      return read_user_list(s, 'J', user.view_users);
    case 'R':
      return read_form_list(s, user.forms);
    case 'P':
      return read_months(s, line, working_month, user);
    default:
      return read_branches(s, line, user);
  }
}

LineStatus read_user(std::string_view line, RightsTable& table) {
  if (table.size() >= kMaxUsers) return line_error("слишком много пользователей");
  CharScanner s = char_scanner_new(line);
  if (!s.is_word) return line_error("неправильное имя пользователя");
  for (const UserRights& earlier : table) {
    if (eq_ignore_case(earlier.name, s.token)) {
      return line_error("имя пользователя указано более одного раза");
    }
  }
  UserRights user;
  user.name = first_chars(s.token, kMaxNameChars);
  if (!s.at_end) {
    char_scanner_next(s);
    user.key = first_chars(s.token, kMaxNameChars);
  }
  table.push_back(std::move(user));
  return {};
}

// A line that starts with no blank after a user: a descriptor letter there is a missing blank.
bool is_unindented_descriptor(std::string_view line) {
  const char first = line[0] >= 'a' && line[0] <= 'z' ? static_cast<char>(line[0] - 0x20) : line[0];
  // A lower-case letter was raised first, so e counts as E. A lone D, J or U in the first column
  // is not tested here and goes on to read_user as a name.
  if (first != 'E' && first != 'P' && first != 'R' && first != 'T') return false;
  const CharScanner s = char_scanner_new(line);
  return s.is_word && is_descriptor_letter(s.token);
}

LineStatus read_line(std::string_view line, int working_month, RightsTable& table) {
  // Reads the first character unchecked, so the line must not be empty; read_rights_file skips
  // blank lines before it calls. A tab does not count as an indent.
  const bool indented = line[0] == ' ';
  // Until a user exists a descriptor has nobody to belong to, and the first line is taken as a
  // name even if it is a lone E.
  if (table.empty()) {
    if (indented) return line_error("пробел перед именем пользователя");
    return read_user(line, table);
  }
  if (indented) return read_descriptor(line, working_month, table.back());
  if (is_unindented_descriptor(line)) return line_error("нет пробела перед описателем права");
  return read_user(line, table);
}

// A branch as T reads it back: an empty level before a written one is kept by its backquote,
// and a branch of empty levels is one backquote, since the empty text ·· would end the list.
std::string branch_source_text(const BranchEntry& entry) {
  std::string text = entry.level1;
  // The backquote goes in for level 3 even when level 2 is empty: a, nothing and c give a``c,
  // which read_branch splits into the same three levels.
  if (!entry.level2.empty() || !entry.level3.empty()) text += "`" + entry.level2;
  if (!entry.level3.empty()) text += "`" + entry.level3;
  return text.empty() ? "`" : text;
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

// For display, not for writing a file: empty levels are left out, so a, nothing and c come out as
// a`c, which would parse as a different branch.
std::string branch_text(const BranchEntry& entry) {
  std::string text = entry.level1;
  if (!entry.level2.empty()) text += "`" + entry.level2;
  if (!entry.level3.empty()) text += "`" + entry.level3;
  return text;
}

bool holds_all(const std::vector<std::string>& items) {
  for (const std::string& item : items) {
    if (item == "ALL") return true;
  }
  return false;
}

void push_own_branches(const UserRights& user, std::vector<std::string>& lines) {
  const auto& branches = user.branches;
  if (branches.empty()) return;
  bool all = branches.front().level1 == "ALL" && branches.front().level2.empty() &&
             branches.front().level3.empty();
  for (const BranchEntry& entry : branches) {
    if (entry.level1 == "ALL" && entry.level2.empty()) all = true;
  }
  if (all) {
    lines.push_back("пpаво пользоваться всеми ветвями деpева видов опеpаций");
    return;
  }
  if (branches.front().level1.empty()) return;
  // The list ends at the first entry without a first level.
  std::vector<std::string> texts;
  for (const BranchEntry& entry : branches) {
    if (entry.level1.empty()) break;
    texts.push_back(branch_text(entry));
  }
  // The wording follows the entries listed, not the size of the vector: a second entry with an
  // empty first level ends the list after one. The size is tested first, so index 1 exists when it
  // is read.
  const bool single = branches.size() == 1 || branches[1].level1.empty();
  lines.push_back(
      fmt::format("пpаво пользоваться {}{}", single ? "ветвью " : "ветвями: ", join(texts, ", ")));
}

void push_own_forms(const UserRights& user, std::vector<std::string>& lines) {
  if (user.forms.empty()) return;
  if (holds_all(user.forms)) {
    lines.push_back("пpаво выполнять все фоpмы");
    return;
  }
  lines.push_back(fmt::format("пpаво запускать {}{}", user.forms.size() == 1 ? "фоpму " : "фоpмы: ",
                              join(user.forms, ", ")));
}

void push_own_months(int working_month, const UserRights& user, std::vector<std::string>& lines) {
  lines.push_back("пpаво вводить и удалять опеpации в ");
  for (int m = 1; m <= working_month && m <= 12; ++m) {
    // A first byte of 2 forbids all months, so later months look at it besides their own byte.
    // January shares its byte with that mark and therefore needs a value that is neither 0 nor 2.
    const bool allowed = m == 1 ? user.months[0] != 0 && user.months[0] != 2
                                : user.months[0] != 2 && user.months[m - 1] != 0;
    if (allowed) lines.push_back(std::string(month_nominative(static_cast<std::uint64_t>(m))));
  }
}

}  // namespace

std::vector<std::string> rights_file_lines(BytesView bytes) {
  // Like every text file of the base, the text ends at a 0x1A byte (DOS editors leave one).
  const std::string text = cp866_to_string(bytes.substr(0, bytes.find(Byte{0x1A})));
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\n' && text[i] != '\r') continue;
    lines.emplace_back(text.substr(start, i - start));
    // Skipping the LF keeps CR LF one break; counted twice, it would add an empty line and throw
    // off the line numbers in error messages.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    start = i + 1;
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

std::expected<RightsTable, RightsFileError> read_rights_file(BytesView bytes, int working_month) {
  RightsTable table;
  std::size_t number = 0;
  for (const std::string& line : rights_file_lines(bytes)) {
    // Counted before comments and blank lines are skipped, so the number matches the line's place
    // in the file.
    ++number;
    if (is_blank(line) || line[0] == '*') continue;
    if (auto status = read_line(line, working_month, table); !status) {
      return std::unexpected(RightsFileError{number, std::move(status.error())});
    }
  }
  return table;
}

Result<RightsTable> parse_rights(BytesView bytes, int working_month) {
  auto table = read_rights_file(bytes, working_month);
  if (!table) {
    return fail(fmt::format("Ошибка в файле прав (строка {}): {}", table.error().line,
                            table.error().message),
                ErrorKind::kInvalidData);
  }
  return std::move(*table);
}

std::size_t find_user_rights(const RightsTable& table, std::string_view name,
                             std::string_view key) {
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A matching name with the wrong key does not stop the search. Callers must subtract one from
    // the result before indexing the table.
    if (eq_ignore_case(table[i].name, name) && table[i].key == key) return i + 1;
  }
  return 0;
}

bool may_access_user(std::string_view requester, const std::vector<std::string>& users,
                     std::string_view target) {
  if (requester == target) return true;
  for (const std::string& user : users) {
    if (user == "ALL" || user == target) return true;
  }
  return false;
}

bool check_branch_right(const std::vector<BranchEntry>& branches, const JournalRecord& record,
                        std::string& refusal) {
  const std::string l1 = record.cas_level(1);
  const std::string l2 = record.cas_level(2);
  const std::string l3 = record.cas_level(3);
  if (!branches.empty() && branches.front().level1 == "ALL") return true;
  for (const BranchEntry& entry : branches) {
    if (entry.level1 != l1) continue;
    // An empty level covers all below it: the entry a allows a`b`c, and the entry a`b allows a`b`c
    // but not a`d. An empty level 2 settles the matter before level 3 is looked at.
    if (entry.level2.empty()) return true;
    if (entry.level2 == l2 && (entry.level3.empty() || entry.level3 == l3)) return true;
  }
  // Only a refusal writes the text; on success the caller's string stays as it was. An empty list
  // of branches ends here too, so it permits nothing.
  refusal = "E-03: нет пpава на использование ветви " + l1;
  if (!l2.empty()) refusal += "`" + l2;
  if (!l3.empty()) refusal += "`" + l3;
  return false;
}

Result<std::size_t> list_user_rights(const RightsTable& table, const RightsValueSink& put,
                                     bool with_keys) {
  std::size_t count = 0;
  const auto emit = [&](std::string line) -> Status {
    ++count;
    return put(fmt::format("uf.{}", count), std::optional<std::string>(std::move(line)), kNoNumber);
  };
  const auto list_line = [](std::string_view head, const std::vector<std::string>& entries) {
    std::string line(head);
    for (const std::string& entry : entries) line += entry + " ";
    return line;
  };
  for (const UserRights& user : table) {
    std::vector<std::string> lines;
    lines.push_back(with_keys ? user.name + " " + user.key : user.name + " ");
    if (!user.branches.empty()) {
      // A branch gets just the mark before it, and the list one more at the end, as in ·a·b·. A
      // pair of marks around each would put ·· between two branches and end the list after the
      // first.
      std::string line = " T ";
      for (const BranchEntry& entry : user.branches) {
        line += kDot;
        line += branch_source_text(entry);
      }
      line += kDot;
      lines.push_back(std::move(line));
    }
    if (!user.forms.empty()) lines.push_back(list_line(" R ", user.forms));
    if (!user.view_users.empty()) lines.push_back(list_line(" J ", user.view_users));
    if (!user.delete_users.empty()) lines.push_back(list_line(" D ", user.delete_users));
    if (user.full_e) lines.push_back(" E");
    if (user.has_p) lines.push_back(user.p_text);
    if (user.admin) lines.push_back(" U");
    for (std::string& line : lines) {
      if (auto status = emit(std::move(line)); !status) return fail(status.error());
    }
    // Written again after each user, so it is up to date whenever a user's lines are complete. An
    // empty table puts nothing and returns 0.
    if (auto status =
            put("uf.N", std::optional<std::string>(std::string()), static_cast<double>(count));
        !status) {
      return fail(status.error());
    }
  }
  return count;
}

std::optional<std::string> user_scope_line(const std::vector<std::string>& users,
                                           std::string_view all_users_text,
                                           std::string_view prefix) {
  if (users.empty()) return std::nullopt;
  if (holds_all(users)) return std::string(all_users_text);
  return fmt::format("{}{}{}", prefix,
                     users.size() == 1 ? "пользователя " : "пользователей: ", join(users, ", "));
}

std::vector<std::string> own_rights_lines(const UserRights& user, int working_month) {
  std::vector<std::string> lines;
  lines.push_back(fmt::format("Вы, {}, имеете такие пpава:", user.name));
  push_own_branches(user, lines);
  push_own_forms(user, lines);
  // One of the two wordings appears for every user, whereas the other rights add lines only when
  // they are held.
  lines.push_back(user.full_e != 0
                      ? "пpаво использовать все функции языка фоpм в диpективе E"
                      : "пpаво использовать диpективу E без основных функций языка фоpм");
  if (user.has_p != 0) push_own_months(working_month, user, lines);
  const auto add = [&lines](std::optional<std::string> line) {
    if (line) lines.push_back(std::move(*line));
  };
  add(user_scope_line(user.view_users, "пpаво видеть опеpации всех пользователей",
                      "пpаво видеть опеpации "));
  add(user_scope_line(user.delete_users, "пpаво удалять опеpации всех пользователей",
                      "пpаво удалять опеpации "));
  return lines;
}

}  // namespace qor
