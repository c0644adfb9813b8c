// What D, O and P share: month names, the month right, the serving state; and, for O, the path of
// an operation kind through the tree and the author of an operation.
#include <string>
#include <unordered_map>
#include <vector>

#include "core/directives/journal_directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {

inline constexpr std::string_view kNoMonthRight = "E-03: нет пpава на вмешательство в ";
inline constexpr std::string_view kNoAccount = "E-28: нет счета ";
inline constexpr std::string_view kBadKindHead = "E-06: ";
inline constexpr std::string_view kBadKindTail = " Непpавильно указан вид опеpации";
inline constexpr std::string_view kAccountMark = "\u25A0";  // Cp866 0xFE
inline constexpr std::string_view kUnknownAuthor = "UNKNOWN";
// This value in the first month's slot refuses the twelve months at once; otherwise a month's own
// slot decides, with zero meaning no right.
inline constexpr Byte kNoMonthsGiven = 2;
inline constexpr std::size_t kKindLevelSize = 26;
// Levels count from 1 and lie back to back: level 1 starts at byte 68 of the record, level 2 at
// 94.
inline constexpr std::size_t kKindLevelsOffset = 68;
// Counted from the start of a level's slot, so the two code bytes of level 1 are bytes 79 and 80
// of the record.
inline constexpr std::size_t kCodeOffset = 11;
inline constexpr std::size_t kLabelBytes = 10;
inline constexpr std::size_t kCodeMatchChars = 6;
inline constexpr std::size_t kAccountNameBytes = 100;

bool is_latin(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_digit_char(char32_t c) { return c >= U'0' && c <= U'9'; }
char32_t ascii_upper(char32_t c) { return (c >= U'a' && c <= U'z') ? c - 32 : c; }

// Names are decoded before they are indexed, because a Cyrillic letter takes two bytes in UTF-8
// and byte positions would split it.
std::u32string chars_of(std::string_view text) {
  std::u32string out;
  for (std::size_t at = 0; at < text.size();) out.push_back(utf8_next(text, at));
  return out;
}

std::string text_of(std::u32string_view chars) {
  std::string out;
  for (char32_t c : chars) utf8_append(c, out);
  return out;
}

// Where the code of a parameter name starts, with c1 and c2 as the name holds them.
struct CodeSpot {
  // An index into the name only when `found` is true; otherwise it lies at or past the end, so
  // `found` has to be tested first.
  std::size_t c1_at = 0;
  bool found = false;
};

CodeSpot find_code(const std::u32string& name) {
  // The first character is skipped without a check, then any blanks: "?  AB" gives 3, while "?"
  // alone gives nothing found.
  std::size_t at = 1;
  while (at < name.size() && name[at] == U' ') ++at;
  return CodeSpot{at, at < name.size()};
}

// A "<" or ">" level against a child's name: the first characters equal, one blank right after
// it skipped on either side, then up to six characters, as many and equal on both sides.
bool code_level_matches(const std::u32string& level, const std::u32string& name) {
  // Names under six characters never match, even when identical. The length also keeps `substr`
  // below within range, as it starts at 2 at the latest.
  if (level.size() < kCodeMatchChars || name.size() < kCodeMatchChars) return false;
  if (level[0] != name[0]) return false;
  auto rest = [](const std::u32string& s) {
    std::size_t at = 1;
    if (at < s.size() && s[at] == U' ') ++at;
    // "< ABCDEFG" and "<ABCDEF" both leave "ABCDEF" and match; "<ABCDE" leaves five characters and
    // does not match "<ABCDEF". A second blank is kept and compared.
    return s.substr(at, kCodeMatchChars);
  };
  return rest(level) == rest(name);
}

// A kind is a node whose children are leaves throughout. A non-leaf node without children passes
// as well, since the loop finds nothing against it.
bool is_operation_kind(const CasTree& tree, const CasNode& node) {
  if (node.leaf) return false;
  for (const CasChild& child : node.children) {
    if (!tree.node(child.index).leaf) return false;
  }
  return true;
}

std::span<Byte> level_slot(Bytes& bytes, int level) {
  // The span points into the caller's `bytes`, so writes land there and it must not outlive them.
  // `level` must be at least 1.
  return std::span<Byte>(bytes).subspan(kKindLevelsOffset + kKindLevelSize * (level - 1),
                                        kKindLevelSize);
}

// The account's name as an account level shows it: up to its first "@", blanks trimmed and runs
// of blanks made one; a single blank when nothing is left.
std::string account_level_name(const AccountNode& node) {
  std::string name = node.record.rest.name();
  // The limit counts Cp866 bytes, one per letter, so the cut is made in that encoding and cannot
  // fall inside a UTF-8 character.
  Bytes raw = to_cp866_bytes(name);
  if (raw.size() > kAccountNameBytes)
    name = cp866_to_string(BytesView(raw).substr(0, kAccountNameBytes));
  if (const std::size_t at = name.find('@'); at != std::string::npos) name.resize(at);
  std::string out;
  bool blank = false;
  for (char c : name) {
    if (c == ' ') {
      // A blank is only remembered here and written before the next other character, so leading
      // and trailing ones vanish: "  A   B " becomes "A B".
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out.empty() ? std::string(" ") : out;
}

}  // namespace

// An empty view answers a number outside 1..12, which month_right_refusal can pass in, as month 0
// is a case of its own in month_right_allows.
std::string_view month_name_in(int month) {
  if (month < 1 || month > 12) return {};
  return kMonthNamesPrepositional[static_cast<std::size_t>(month - 1)];
}

// An empty result means the month is accepted. The range is tested first, so month_length only
// sees 1..12; the day counts only when `dc_given` is set. With today in March, month 4 is refused
// and month 3 passes.
std::string_view month_item_refusal(std::int32_t month, const YearMonthDay& today, bool dc_given,
                                    int day) {
  if (month < 1 || month > 12) return "E-70: номеp месяца вне диапазона 1..12";
  if (month > today.month) return "E-70: нельзя вводить опеpации в будущий месяц";
  if (dc_given && day > month_length(month, today.year)) {
    return "E-70: номеp дня больше гpаницы месяца";
  }
  return {};
}

// An empty result means the day is accepted. The month sets the upper bound only when `mc_given`
// is set; without it the bound is 31. The month's own range is not tested here but in
// month_item_refusal.
std::string_view day_item_refusal(std::int32_t day, const YearMonthDay& today, bool mc_given,
                                  int month) {
  if (day < 1) return "E-70: номеp дня меньше 1";
  if (mc_given && day > month_length(month, today.year)) {
    return "E-70: номеp дня больше гpаницы месяца";
  }
  if (!mc_given && day > 31) return "E-70: номеp дня больше 31";
  return {};
}

bool month_right_allows(const UserRights& rights, std::int8_t day, int month,
                        const YearMonthDay& working_date) {
  // The working date needs no right, so this comes before the rights are read. Day and month are
  // compared as one number: 5 March is 305 on both sides.
  if (day + 100 * month == 100 * working_date.month + working_date.day) return true;
  if (month >= 1 && month <= 12) {
    if (rights.months[0] == kNoMonthsGiven) return false;
    return rights.months[static_cast<std::size_t>(month - 1)] != 0;
  }
  // Month 0 is granted by `has_p` alone; other numbers outside 1..12 are refused.
  return month == 0 && rights.has_p != 0;
}

std::string month_right_refusal(int month) {
  return std::string(kNoMonthRight) + std::string(month_name_in(month));
}

const YearMonthDay& serving_date(const BasicDispatcher& dispatcher) {
  if (!dispatcher.settings.working_date) panic("рабочая дата не установлена");
  return *dispatcher.settings.working_date;
}

OperationIndex& serving_index(BasicDispatcher& dispatcher) {
  if (!dispatcher.knowledge.operation_index) panic("индекс операций не построен");
  return *dispatcher.knowledge.operation_index;
}

JournalModifier& ensure_journal_modifier(BasicDispatcher& dispatcher) {
  // Built on first use and then kept in the services, so later calls share one modifier and
  // `settings.clock` is read only when it is created. The first call needs the operation index, or
  // serving_index panics.
  if (!dispatcher.services.journal_modifier) {
    dispatcher.services.journal_modifier = std::make_shared<JournalModifier>(
        new_journal_modifier(serving_index(dispatcher), dispatcher.settings.clock));
  }
  return *dispatcher.services.journal_modifier;
}

std::filesystem::path month_file_relative(BasicDispatcher& dispatcher, int month) {
  return month_file_path(serving_index(dispatcher), month).filename();
}

// Gives two characters whatever the name: "? ab X" gives "AB", a lone letter as in "?a X" gives
// "A?", and a name without a Latin letter in the code's place gives two blanks. The first
// character is not required to be "?".
std::string normalize_kind_code(std::string_view text) {
  const std::u32string name = chars_of(text);
  const CodeSpot spot = find_code(name);
  if (!spot.found || !is_latin(name[spot.c1_at])) return "  ";
  std::u32string code(1, ascii_upper(name[spot.c1_at]));
  const std::size_t c2_at = spot.c1_at + 1;
  if (c2_at >= name.size() || name[c2_at] == U' ') {
    code += U'?';
  } else if (is_latin(name[c2_at]) || is_digit_char(name[c2_at])) {
    code += ascii_upper(name[c2_at]);
  } else {
    return "  ";
  }
  return text_of(code);
}

// Drops the code and the one blank after it, keeping the "?": "?AB X" and "?A X" both give "?X". A
// name of another shape gives a bare "?", such as "?ABC X", where a third character stands in
// place of the blank.
std::string parameter_label(std::string_view text) {
  const std::u32string name = chars_of(text);
  const CodeSpot spot = find_code(name);
  if (name.empty() || name[0] != U'?' || !spot.found || !is_latin(name[spot.c1_at])) return "?";
  std::size_t at = spot.c1_at + 1;
  if (at < name.size() && (is_latin(name[at]) || is_digit_char(name[at]))) ++at;
  if (at >= name.size() || name[at] != U' ') return "?";
  return "?" + text_of(std::u32string_view(name).substr(at + 1));
}

// Walks down from node 0, one child per level, rewriting account and parameter levels in `record`
// on the way. False means one line was added to `answer`; levels rewritten before that stay
// rewritten.
bool parse_operation_kind(const DispatcherKnowledge& knowledge, JournalRecord& record,
                          DirectiveAnswer& answer) {
  if (!knowledge.cas_tree || !knowledge.accounts) {
    panic("дерево видов операций или план счетов не загружены");
  }
  const CasTree& tree = *knowledge.cas_tree;
  const AccountTree& accounts = *knowledge.accounts;
  std::size_t node = 0;
  for (int level = 1; level <= kJournalCasLevels; ++level) {
    std::string text = record.cas_level(level);
    // The first empty level ends the path with success, even if no kind has been reached yet.
    if (text.empty()) return true;
    if (text.starts_with(kAccountMark)) {
      const std::string rest = text.substr(kAccountMark.size());
      const std::string code = rest.substr(0, rest.find(' '));
      const auto found = find_account(accounts, code);
      if (!found) {
        answer_add_line(answer, std::string(kNoAccount) + code);
        return false;
      }
      // The stored form is a zero byte, the code, a blank and the name from the chart of accounts;
      // whatever was typed after the code is dropped. An account level leaves `node` where it is.
      std::string level_text(1, '\0');
      level_text += code + " " + account_level_name(accounts.node(*found));
      record.store_cas_level(level, level_text);
      continue;
    }
    // Already in stored form, so it is passed over as it is.
    if (text.front() == '\0') continue;
    const CasNode& current = tree.node(node);
    // The code comes from the first child, whatever its name. This has to precede the kind test
    // below, because parameter levels under a kind need their code too.
    if (text.front() == '?' && !current.children.empty()) {
      Bytes bytes(record.bytes());
      set_two_char_code(level_slot(bytes, level),
                        normalize_kind_code(tree.node(current.children.front().index).name));
      record = JournalRecord::from_bytes(bytes);
    }
    // At a kind the descent stops, but the loop runs on so that later account and parameter levels
    // are still rewritten.
    if (is_operation_kind(tree, current)) continue;

    const std::u32string level_chars = chars_of(text);
    std::optional<std::size_t> next;
    if (text.front() == '<' || text.front() == '>') {
      for (const CasChild& child : current.children) {
        if (code_level_matches(level_chars, chars_of(tree.node(child.index).name))) {
          next = child.index;
          break;
        }
      }
    } else if (text.front() == '?') {
      // Read from the record again, since it may just have been rebuilt with the code; `text`
      // still holds the level as it was before.
      const BytesView raw = record.cas_level_bytes(level);
      const std::string label = cp866_to_string(raw.substr(0, std::min(raw.size(), kLabelBytes)));
      const BytesView slot =
          record.bytes().substr(kKindLevelsOffset + kKindLevelSize * (level - 1), kKindLevelSize);
      const std::string code = cp866_to_string(slot.substr(kCodeOffset, 2));
      for (const CasChild& child : current.children) {
        const std::string& name = tree.node(child.index).name;
        // The search ends at the first child not starting with "?", so a parameter child placed
        // after it is not reached.
        if (!name.starts_with('?')) break;
        if (rup_compare(parameter_label(name), label) && normalize_kind_code(name) == code) {
          next = child.index;
          break;
        }
      }
    } else {
      for (const CasChild& child : current.children) {
        if (rup_compare(text, tree.node(child.index).name)) {
          next = child.index;
          break;
        }
      }
    }
    if (!next) {
      answer_add_line(answer, std::string(kBadKindHead) + std::string(kBadKindTail));
      return false;
    }
    node = *next;
  }
  return true;
}

// Builds the lookup key for operation_author: "a", "b" and "c" give "ab_c.ax.who". A missing
// `$$ADDR1` or `$$ADDR2` puts in a blank, while an `$$ADDR2` that is empty or "null" adds nothing.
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

// Without a `$$TISIG`, or with a blank one, the author is the request's user name. Otherwise the
// name is looked up under author_key, after a stale state is rebuilt; a failed rebuild is returned
// as the error.
Result<std::string> operation_author(BasicDispatcher& dispatcher, const RequestHeader& header) {
  const auto values = index_by_name(header.named_values);
  const auto tisig = values.find("$$TISIG");
  if (tisig == values.end() || is_blank(tisig->second)) return header.user_name;
  const std::string key = author_key(header);
  if (Status rebuilt = rebuild_if_stale(dispatcher); !rebuilt) return fail(rebuilt.error());
  if (!dispatcher.knowledge.accounting_state || !dispatcher.knowledge.accounting_state->extrd) {
    return std::string(kUnknownAuthor);
  }
  const ExtrdValue value = extrd_get(*dispatcher.knowledge.accounting_state->extrd, key);
  // The text counts as an author only when the number beside it lies strictly between these
  // bounds; any other value answers UNKNOWN.
  if (value.number > 3.14e27 && value.number < 3.15e27) return value.text;
  return std::string(kUnknownAuthor);
}

}  // namespace qor
