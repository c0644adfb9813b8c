// The checks of an operation's entry, shared by entering and replacing, and the walk of a
// record's levels through the tree of operation kinds that they make.
#include "core/directives/o_entry.hpp"

#include <functional>
#include <optional>
#include <span>
#include <string>

#include "core/directives/directives.hpp"
#include "core/directives/journal_access.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/posting.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/pascal_string.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {
// Named inside: beside the other directives in one batch of the build, these names stay apart.
namespace o_entry {

constexpr std::string_view kEmptyOperation = "E-50: нельзя ввести пустую опеpацию";
constexpr std::size_t kLevelsOffset = 68;
constexpr std::size_t kLevelSize = 26;
constexpr std::string_view kNoAccount = "E-28: нет счета ";
constexpr std::string_view kBadKindHead = "E-06: ";
constexpr std::string_view kBadKindTail = " Непpавильно указан вид опеpации";
constexpr std::string_view kAccountMark = "\u25A0";  // Cp866 0xFE
constexpr std::size_t kCodeOffset = 11;
constexpr std::size_t kLabelBytes = 10;
constexpr std::size_t kCodeMatchChars = 6;
constexpr std::size_t kAccountNameBytes = 100;

bool is_latin(char32_t c) { return (c >= U'A' && c <= U'Z') || (c >= U'a' && c <= U'z'); }
bool is_digit_char(char32_t c) { return c >= U'0' && c <= U'9'; }
char32_t ascii_upper(char32_t c) { return (c >= U'a' && c <= U'z') ? c - 32 : c; }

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
  std::size_t c1_at = 0;
  bool found = false;
};

CodeSpot find_code(const std::u32string& name) {
  std::size_t at = 1;
  while (at < name.size() && name[at] == U' ') ++at;
  return CodeSpot{at, at < name.size()};
}

// A "<" or ">" level against a child's name: the first characters equal, one blank right after
// it skipped on either side, then up to six characters, as many and equal on both sides.
bool code_level_matches(const std::u32string& level, const std::u32string& name) {
  if (level.size() < kCodeMatchChars || name.size() < kCodeMatchChars) return false;
  if (level[0] != name[0]) return false;
  auto rest = [](const std::u32string& s) {
    std::size_t at = 1;
    if (at < s.size() && s[at] == U' ') ++at;
    return s.substr(at, kCodeMatchChars);
  };
  return rest(level) == rest(name);
}

bool is_operation_kind(const CasTree& tree, const CasNode& node) {
  if (node.leaf) return false;
  for (const CasChild& child : node.children) {
    if (!tree.node(child.index).leaf) return false;
  }
  return true;
}

std::span<Byte> level_slot(Bytes& bytes, int level) {
  return std::span<Byte>(bytes).subspan(kLevelsOffset + kLevelSize * (level - 1), kLevelSize);
}

// The account's name as an account level shows it: up to its first "@", blanks trimmed and runs
// of blanks made one; a single blank when nothing is left.
std::string account_level_name(const AccountNode& node) {
  std::string name = node.record.rest.name();
  Bytes raw = to_cp866_bytes(name);
  if (raw.size() > kAccountNameBytes)
    name = cp866_to_string(BytesView(raw).substr(0, kAccountNameBytes));
  if (const std::size_t at = name.find('@'); at != std::string::npos) name.resize(at);
  std::string out;
  bool blank = false;
  for (char c : name) {
    if (c == ' ') {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += c;
  }
  return out.empty() ? std::string(" ") : out;
}

// Walks the tree of operation kinds by the record's levels: account references become account
// levels, parameter levels get their code, both written into the record. False when a line
// (E-28 or E-06) was added. `place` is where the path ends, when it reaches a kind as the
// posting's walk does (no account level before it, one branch loop at most).
bool parse_operation_kind(const DispatcherKnowledge& knowledge, JournalRecord& record,
                          DirectiveAnswer& answer, std::optional<KindPlace>& place) {
  if (!knowledge.cas_tree || !knowledge.accounts) {
    panic("дерево видов операций или план счетов не загружены");
  }
  const CasTree& tree = *knowledge.cas_tree;
  const AccountTree& accounts = *knowledge.accounts;
  std::size_t node = 0;
  bool walkable = true;
  std::string branch_account;
  int branches = 0;
  auto reach = [&](int level) {
    if (place || !walkable || tree.node(node).leaf || !is_operation_kind(tree, tree.node(node)))
      return;
    place = KindPlace{node, static_cast<std::uint64_t>(level), branch_account};
  };
  place.reset();
  for (int level = 1; level <= kJournalCasLevels; ++level) {
    std::string text = record.cas_level(level);
    reach(level);
    if (text.empty()) return true;
    // The posting's walk meets an account level before the kind as a name it cannot follow.
    if (!place && (text.starts_with(kAccountMark) || text.front() == '\0')) walkable = false;
    if (!place && text.front() == '#') {
      std::size_t start = 1;
      while (start < text.size() && text[start] == ' ') ++start;
      branch_account = text.substr(start, text.find(' ', start) - start);
      if (++branches > 1 || branch_account.empty()) walkable = false;
    }
    if (text.starts_with(kAccountMark)) {
      const std::string rest = text.substr(kAccountMark.size());
      const std::string code = rest.substr(0, rest.find(' '));
      const auto found = find_account(accounts, code);
      if (!found) {
        answer_add_line(answer, std::string(kNoAccount) + code);
        return false;
      }
      std::string level_text(1, '\0');
      level_text += code + " " + account_level_name(accounts.node(*found));
      record.store_cas_level(level, level_text);
      continue;
    }
    if (text.front() == '\0') {
      // An account level sent as it is stored: its code, up to a blank, must name an account,
      // or every rebuild would stop at the operation.
      const std::string code = text.substr(1, text.find(' ', 1) - 1);
      if (!find_account(accounts, code)) {
        answer_add_line(answer, std::string(kNoAccount) + code);
        return false;
      }
      continue;
    }
    const CasNode& current = tree.node(node);
    if (text.front() == '?' && !current.children.empty()) {
      Bytes bytes(record.bytes());
      set_two_char_code(level_slot(bytes, level),
                        normalize_kind_code(tree.node(current.children.front().index).name));
      record = JournalRecord::from_bytes(bytes);
    }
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
      const BytesView raw = record.cas_level_bytes(level);
      const std::string label = cp866_to_string(raw.substr(0, std::min(raw.size(), kLabelBytes)));
      const BytesView slot =
          record.bytes().substr(kLevelsOffset + kLevelSize * (level - 1), kLevelSize);
      const std::string code = cp866_to_string(slot.substr(kCodeOffset, 2));
      for (const CasChild& child : current.children) {
        const std::string& name = tree.node(child.index).name;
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
  reach(kJournalCasLevels + 1);
  return true;
}

bool allowed(BasicDispatcher& dispatcher, const UserRights& rights, JournalRecord& record,
             int month, Byte day, EntryOrder order, DirectiveAnswer& answer) {
  if (!month_right_allows(rights, static_cast<std::int8_t>(day), month, serving_date(dispatcher))) {
    answer_append(answer, month_right_refusal(month));
    return false;
  }
  std::optional<KindPlace> place;
  if (order == EntryOrder::kEntering &&
      !parse_operation_kind(dispatcher.knowledge, record, answer, place)) {
    return false;
  }
  if (pas_copy(record.cas_level(1), 1, 25).empty()) {
    answer_add_line(answer, std::string(kEmptyOperation));
    return false;
  }
  std::string refusal;
  if (!check_branch_right(rights.branches, record, refusal)) {
    answer_append(answer, refusal);
    return false;
  }
  if (order == EntryOrder::kReplacing &&
      !parse_operation_kind(dispatcher.knowledge, record, answer, place)) {
    return false;
  }
  if (!place) return true;
  const OperationIndex& index = serving_index(dispatcher);
  const std::function<bool()> free_at = [&index] {
    return platform::file_info(index.data_dir / kFreeAtFile).has_value();
  };
  if (auto error = refused_at_level(*dispatcher.knowledge.accounts, *dispatcher.knowledge.cas_tree,
                                    *place, record, free_at)) {
    answer_clear(answer);
    answer_add_line(answer, std::string(kNotEntered) + *error);
    return false;
  }
  return true;
}

std::string kind_code(std::string_view text) {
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

std::string label(std::string_view text) {
  const std::u32string name = chars_of(text);
  const CodeSpot spot = find_code(name);
  if (name.empty() || name[0] != U'?' || !spot.found || !is_latin(name[spot.c1_at])) return "?";
  std::size_t at = spot.c1_at + 1;
  if (at < name.size() && (is_latin(name[at]) || is_digit_char(name[at]))) ++at;
  if (at >= name.size() || name[at] != U' ') return "?";
  return "?" + text_of(std::u32string_view(name).substr(at + 1));
}

}  // namespace o_entry
}  // namespace

bool entry_allowed(BasicDispatcher& dispatcher, const UserRights& rights, JournalRecord& record,
                   int month, Byte day, EntryOrder order, DirectiveAnswer& answer) {
  return o_entry::allowed(dispatcher, rights, record, month, day, order, answer);
}

std::optional<KindPlace> kept_kind_place(const DispatcherKnowledge& knowledge,
                                         JournalRecord record) {
  // A kept record's levels are in their stored form already. A level past the kind that the walk
  // would refuse leaves the kind reached: the operation is of that kind all the same.
  DirectiveAnswer unused;
  std::optional<KindPlace> place;
  (void)o_entry::parse_operation_kind(knowledge, record, unused, place);
  return place;
}

std::string normalize_kind_code(std::string_view text) { return o_entry::kind_code(text); }

std::string parameter_label(std::string_view text) { return o_entry::label(text); }

}  // namespace qor
