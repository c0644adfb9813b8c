// Directive A: creates an account under the root or under a first-level account, or changes one
// attribute of an existing account. Only the chart in memory changes; it is saved later, and the
// operation kinds are compiled against it once for the request (core/dispatcher/change_duties).
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "core/directives/branch_passes.hpp"
#include "core/directives/chart_permission.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/change_duties.hpp"
#include "core/messages.hpp"
#include "platform/disk_space.hpp"
#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/run/run_limits.hpp"

namespace qor {
namespace {

constexpr std::size_t kMaxCodeChars = 10;
constexpr std::size_t kMaxNameLengthByte = 255;
constexpr std::size_t kRoot = 0;

// The refusal of a sub-account that needs no right when the chart its next save writes (every
// node, one more record) would take the data disk's reserve: what a user without the right may
// add is held to it, as what client programs write is. A disk that cannot be asked holds nothing
// back.
std::optional<std::string> chart_past_reserve(const BasicDispatcher& dispatcher,
                                              const AccountTree& tree) {
  const Result<platform::DiskSpace> space = platform::disk_space(dispatcher.settings.data_dir);
  if (!space) return std::nullopt;
  const std::uint64_t chart = (tree.node_count() + 1) * kAccountRecordSize;
  const std::optional<std::uint64_t> reserve =
      reserve_taken_by(dispatcher.settings.program_limits, *space, chart);
  if (!reserve) return std::nullopt;
  return fmt::format("E-96: план счетов занял бы запас свободного места на диске ({} Мбайт)",
                     static_cast<double>(*reserve) / (1 << 20));
}

bool valid_code(std::string_view code) {
  return !code.empty() && utf8_length(code) <= kMaxCodeChars &&
         code.find_first_not_of(' ') != std::string_view::npos;
}

std::string without_blanks(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c != ' ') out.push_back(c);
  }
  return out;
}

// The account directly below the root (the root counts as its own parent).
bool is_root_or_first_level(const AccountTree& tree, std::size_t index) {
  return index == kRoot || tree.node(index).parent == kRoot;
}

// The refusal of a sub-account that a kept operation would have no level for: its kind's branch
// loop walks the parent's sub-accounts with lines that take "@" answers, one pass's answers kept
// for each sub-account the parent had when it was entered. The operations go first and are
// entered again once the sub-account is there; for every user, the right does not matter.
std::string short_of_a_pass_refusal(std::string_view parent_code, std::string_view key) {
  return fmt::format(
      "E-15: по субсчетам счета {} идет ветвь-цикл с @-обpащением опеpации {}, и "
      "для нового субсчета в ней нет выбоpа счета; сначала удалите опеpации "
      "этого вида (D {}), затем создайте субсчет и введите их снова",
      parent_code, key, key);
}

Status create_account(BasicDispatcher& dispatcher, CharScanner& scanner, bool u_right,
                      DirectiveAnswer& answer, LineChanges& changes) {
  const std::string first = scanner.token;
  char_scanner_next(scanner);
  const std::string second = scanner.token;
  char_scanner_next(scanner);
  const std::string third = scanner.token;
  if (!is_dot_quoted(second) || !is_dot_quoted(third)) {
    answer_append(answer, "E-11: ошибка команды A");
    return {};
  }
  const std::string_view parent_code = strip_dot_quotes(first);
  const std::string_view new_code = strip_dot_quotes(second);
  const std::string_view name = strip_dot_quotes(third);
  if (!valid_code(parent_code)) {
    answer_append(answer, "E-12: непpавильно указан пpедок субсчета");
    return {};
  }
  if (!valid_code(new_code)) {
    answer_append(answer, "E-13: непpавильно указано обозначение субсчета");
    return {};
  }
  AccountTree& tree = *dispatcher.knowledge.accounts;
  const std::optional<std::size_t> parent = find_account(tree, parent_code);
  if (!parent) {
    answer_append(answer, fmt::format("{}{}", kNoChartAccount, parent_code));
    return {};
  }
  const bool allowed = chart_change_allowed(dispatcher.settings, u_right);
  if (*parent == kRoot && !allowed) {
    answer_append(answer, "E-15: нельзя создать счет пеpвого уpовня: нет пpава U или нет FREEACNT");
    return {};
  }
  if (!is_root_or_first_level(tree, *parent)) {
    answer_append(answer, fmt::format("E-15: счет {} является субсчетом", parent_code));
    return {};
  }
  if (tree.node(*parent).children.empty() && !allowed) {
    answer_append(answer, fmt::format("E-15: у счета {} нет ни одного субсчета; или нет пpава U "
                                      "или нет FREEACNT",
                                      parent_code));
    return {};
  }
  const std::string code = without_blanks(new_code);
  if (find_account(tree, code)) {
    answer_append(answer, fmt::format("E-16: счет {} уже есть", code));
    return {};
  }
  auto short_of_a_pass = operation_short_of_a_pass(dispatcher, *parent);
  if (!short_of_a_pass) return fail(std::move(short_of_a_pass.error()));
  if (*short_of_a_pass) {
    answer_append(answer, short_of_a_pass_refusal(parent_code, **short_of_a_pass));
    return {};
  }
  // A first-level account and the first sub-account of one need the permission; a further one
  // needs none.
  const bool needs_right = *parent == kRoot || tree.node(*parent).children.empty();
  if (!allowed) {
    if (std::optional<std::string> refused = chart_past_reserve(dispatcher, tree)) {
      answer_append(answer, *refused);
      return {};
    }
  }
  const Byte month = dispatcher.settings.working_date
                         ? static_cast<Byte>(dispatcher.settings.working_date->month)
                         : Byte{0};
  add_subaccount(tree, *parent, code, name, month);
  leave_kinds_behind(dispatcher);
  changes.note(kChart, needs_right);
  changes.ask_markers();
  answer_append(answer, fmt::format("субсчет {} создан", code));
  return {};
}

// The items of the edit form.
enum class Item { kParamName, kName, kBalance, kAttribute, kParamBase };

struct ItemWord {
  Item item;
  int param = 0;  // 1..9 for NPn and BPn
};

std::optional<ItemWord> parse_item(std::string_view word) {
  if (word.size() < 2) return std::nullopt;
  const std::string_view head = word.substr(0, 2);
  if (head == "NP" || head == "BP") {
    const std::string_view digits = word.substr(2);
    if (digits.empty() || digits.size() > 9) return std::nullopt;
    std::uint64_t n = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (n < 1 || n > 9) return std::nullopt;
    return ItemWord{head == "NP" ? Item::kParamName : Item::kParamBase, static_cast<int>(n)};
  }
  if (word == "AA") return ItemWord{Item::kAttribute};
  if (word == "BA") return ItemWord{Item::kBalance};
  if (word == "N2") return ItemWord{Item::kName};
  return std::nullopt;
}

Byte attribute_byte(std::int32_t value) {
  switch (value) {
    case -1:
      return kAttributePassive;
    case 0:
      return kAttributeDebit;
    case 1:
      return kAttributeActive;
    default:
      return kAttributeNew;
  }
}

// True when nothing but blanks follows the character under the scanner.
bool only_blanks_after_current(const CharScanner& scanner) {
  for (std::uint64_t i = scanner.pos; i < scanner.chars.size(); ++i) {
    if (scanner.chars[i] != U' ') return false;
  }
  return true;
}

// The change of one item; nullopt on success (the answer appended), else the failure detail.
std::optional<std::string> apply_item(AccountTree& tree, std::size_t index, std::string_view code,
                                      const std::string& word, ItemWord item,
                                      const CharScanner& value, DirectiveAnswer& answer) {
  switch (item.item) {
    case Item::kParamName:
    case Item::kName: {
      if (!is_dot_quoted(value.token)) {
        return item.item == Item::kName
                   ? ": для N2 должно идти наименование счета, обрамленное ·"
                   : ": для NPn должно идти наименование параметра, обрамленное ·";
      }
      const std::string_view content = strip_dot_quotes(value.token);
      AccountRecord& record = account_node_mut(tree, index).record;
      if (item.item == Item::kName) {
        record.rest.store_name(content);
        record.set_name_length(
            static_cast<Byte>(std::min(utf8_length(content), kMaxNameLengthByte)));
      } else {
        set_extra_param_name(record.rest, item.param, content);
      }
      answer_append(answer, fmt::format("A E: ·{}· {}={}", code, word, content));
      return std::nullopt;
    }
    case Item::kBalance: {
      if (!value.is_number) return ": для BA должно идти число";
      if (!tree.node(index).children.empty()) {
        return ": счет имеет субсчета; нельзя редактировать его остаток";
      }
      AccountRecord& record = account_node_mut(tree, index).record;
      const double old_value = record.opening_balance();
      record.set_opening_balance(value.number);
      const std::size_t parent = tree.node(index).parent.value_or(kRoot);
      if (parent != kRoot) {
        AccountRecord& above = account_node_mut(tree, parent).record;
        above.set_opening_balance(above.opening_balance() + value.number - old_value);
      }
      answer_append(answer, fmt::format("A E: ·{}· BA={}", code, value.token));
      return std::nullopt;
    }
    case Item::kAttribute: {
      if (!value.is_number) return ": для AA должно идти число";
      const std::int32_t number = nearest_int32(value.number);
      if (number < -1 || number > 2) return ": для AA допустимы только такие числа -1,0,1,2";
      account_node_mut(tree, index).record.set_attribute(attribute_byte(number));
      answer_append(answer, fmt::format("A E: ·{}· AA={}", code, number));
      return std::nullopt;
    }
    case Item::kParamBase: {
      if (!value.is_number) return ": для BPn должно идти число";
      account_node_mut(tree, index).record.rest.set_extra_base(item.param, value.number);
      answer_append(answer, fmt::format("A E: ·{}· {}={}", code, word, value.token));
      return std::nullopt;
    }
  }
  return std::string{};
}

// The detail of a refused edit, or nullopt when the item was changed.
std::optional<std::string> edit_account(DispatcherKnowledge& knowledge, CharScanner& scanner,
                                        DirectiveAnswer& answer) {
  if (scanner.at_end) return std::string{};
  char_scanner_next(scanner);
  // A copy: the token text changes with every token read.
  const std::string code(strip_dot_quotes(scanner.token));
  if (code.empty()) return std::string{};
  AccountTree& tree = *knowledge.accounts;
  const std::optional<std::size_t> index = find_account(tree, code);
  if (!index) return fmt::format(": счет {} отсутствует", code);
  // The closing dot of a quoted text is also the first character of the next token; the item
  // word begins after it.
  if (only_blanks_after_current(scanner)) return std::string{};
  char_scanner_restart(scanner, scanner.pos);
  if (!scanner.is_word) return std::string{};
  const std::string word = scanner.token;
  const std::optional<ItemWord> item = parse_item(word);
  if (!item) return std::string{};
  if (scanner.at_end) return std::string{};
  char_scanner_next(scanner);
  if (scanner.token != "=" || scanner.at_end) return std::string{};
  char_scanner_next(scanner);
  return apply_item(tree, *index, code, word, *item, scanner, answer);
}

}  // namespace

Status a_directive(DirectiveCall& call) {
  BasicDispatcher& dispatcher = call.dispatcher;
  DirectiveAnswer& answer = call.answer;
  const bool u_right = call.requester->admin != 0;
  if (!dispatcher.knowledge.accounts) {
    answer_finish_line(answer, kWrongCommand);
    return {};
  }
  CharScanner scanner = char_scanner_new(call.args);
  if (scanner.is_word && scanner.token == "E") {
    const std::optional<std::string> refused = edit_account(dispatcher.knowledge, scanner, answer);
    if (refused) {
      answer.lines.clear();
      answer.pending.reset();
      answer_finish_line(answer, fmt::format("E-11: ошибка команды A E {}", *refused));
      return {};
    }
    // The edit form needs no right.
    leave_kinds_behind(dispatcher);
    call.changes.note(kChart, false);
    call.changes.ask_markers();
    return {};
  }
  if (is_dot_quoted(scanner.token)) {
    return create_account(dispatcher, scanner, u_right, answer, call.changes);
  }
  answer_append(answer, "E-11: ошибка команды a");
  return {};
}

}  // namespace qor
