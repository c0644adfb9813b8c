// The account words of posting lines: "#", "*var", "@code" and plain codes.
#include <fmt/format.h>

#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/error.hpp"
#include "shared/posting/posting.hpp"
#include "shared/posting/posting_internal.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

constexpr std::string_view kHashSuffix =
    "Ошибка: после знака # может идти только пpобел или конец стpоки";
constexpr std::string_view kAtUnknownDebit = " @-обpащение к несуществующему дебетуемому счету {}";
constexpr std::string_view kAtUnknownCredit =
    " @-обpащение к несуществующему кpедитуемому счету {}";
constexpr std::string_view kAtDebitLeaf = " @-обpащение к дебетуемому счету {} без субсчетов";
constexpr std::string_view kAtCreditLeaf = " @-обpащение к кpедитуемому счету {} без субсчетов";
constexpr std::string_view kBadLevel = " Ошибка: непpавильно указан вид опеpации";

// The sub-account at the branch position of the kind's branch loop.
std::string branch_code(const PostingContext& context) {
  const AccountTree& accounts = *context.accounts;
  const std::optional<std::size_t> branch = find_account(accounts, context.branch_account);
  if (!branch) panic("счет ветви-цикла исчез из дерева счетов");
  const std::vector<std::size_t>& children = accounts.node(*branch).children;
  if (context.branch_index >= children.size()) panic("позиция ветви-цикла вне субсчетов счета");
  return accounts.node(children[context.branch_index]).code;
}

// The text of the variable named after "*": a text as it is, a number as its rounded integer,
// blanks removed.
std::string variable_reference_text(const PostingContext& context, std::string_view word) {
  std::size_t pos = 1;
  char32_t name[2] = {'?', '?'};
  for (char32_t& c : name) {
    if (pos < word.size()) c = chars::ascii_upper(utf8_next(word, pos));
  }
  return replace_blanks(value_as_key_text(var_get(context.variables, name[0], name[1])), "");
}

}  // namespace

std::string resolve_account_text(PostingContext& context, std::string_view word,
                                 const JournalRecord& record, bool debit_side) {
  if (word.empty()) return {};
  switch (word.front()) {
    case '#':
      if (context.branch_account.empty()) return std::string(word);
      if (word.size() == 1) return branch_code(context);
      context.error = std::string(kHashSuffix);
      return {};
    case '*': {
      std::string text = variable_reference_text(context, word);
      if (text.starts_with('@')) {
        return resolve_at_reference(context, std::string_view(text).substr(1), record, debit_side);
      }
      return text;
    }
    case '@':
      return resolve_at_reference(context, word.substr(1), record, debit_side);
    default:
      return std::string(word);
  }
}

std::string resolve_at_reference(PostingContext& context, std::string_view code,
                                 const JournalRecord& record, bool debit_side) {
  AccountingState& state = *context.state;
  if (std::optional<std::string> known = find_at_reference(state, code)) return *known;
  const AccountTree& accounts = *context.accounts;
  auto fail = [&](std::string_view message) {
    context.error = fmt::format(fmt::runtime(message), code);
    return std::string();
  };
  const std::optional<std::size_t> owner = find_account(accounts, code);
  if (!owner) return fail(debit_side ? kAtUnknownDebit : kAtUnknownCredit);
  if (accounts.node(*owner).children.empty())
    return fail(debit_side ? kAtDebitLeaf : kAtCreditLeaf);

  const std::uint64_t level = context.next_level;
  if (level > 12) return fail(posting::kBadKind);
  if (level == 0) panic("уровень CasArr должен быть 1..12");
  const std::string text = record.cas_level(static_cast<int>(level));
  if (text.empty() || text.front() != '\0') return fail(kBadLevel);
  // O stores the choice as NUL, the code, a blank and the account's name.
  const std::string chosen = text.substr(1, text.find(' ', 1) - 1);
  const std::optional<std::size_t> index = find_account(accounts, chosen);
  if (!index || *index == 0) return fail(kBadLevel);
  if (!context.free_at) {
    const std::optional<std::size_t> parent = accounts.node(*index).parent;
    if (!parent) return fail(kBadLevel);
    const bool own = *parent == 0 || find_account(accounts, accounts.node(*parent).code) ==
                                         find_account(accounts, code);
    if (!own) return fail(kBadLevel);
  }
  remember_at_reference(state, code, chosen);
  context.next_level = level + 1;
  return chosen;
}

void remember_at_reference(AccountingState& state, std::string_view code, std::string_view chosen) {
  state.posting_text_map.try_emplace(std::string(code), std::string(chosen));
}

std::optional<std::string> find_at_reference(const AccountingState& state, std::string_view code) {
  const auto it = state.posting_text_map.find(std::string(code));
  if (it == state.posting_text_map.end()) return std::nullopt;
  return it->second;
}

}  // namespace qor
