// The account words of posting lines: "#", "*var", "@code" and plain codes.
#include <fmt/format.h>

#include <functional>
#include <utility>
#include <vector>

#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/error.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/posting.hpp"
#include "shared/posting/posting_internal.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

// Turns the account words of a posting line into account codes, and tells ahead of a posting
// whether a level of the record would refuse an "@" word. resolve_account_text serves the posting
// and works on the context and its state; refused_at_level walks a kind's lines with a LevelWalk
// that keeps its own level counter and choices. Both leave the judgement to judge_at_level, so
// they give the same messages. A new "@" code uses up the next level of the record, so words must
// be met in posting order: line by line, debit before credit.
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
  // post_branch_loop finds the account and keeps branch_index below its number of children before
  // it posts a line. A miss here therefore means broken state rather than bad input, and panics
  // instead of setting the context's error.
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
  // A missing character stays '?', the same filler a one-character question variable gets: "*a"
  // reads the variable A?, "*ab" reads AB.
  char32_t name[2] = {'?', '?'};
  for (char32_t& c : name) {
    if (pos < word.size()) c = chars::ascii_upper(utf8_next(word, pos));
  }
  return replace_blanks(value_as_key_text(var_get(context.variables, name[0], name[1])), "");
}

}  // namespace

// Dispatches on the first byte of the word; a word without a sign is already a code and comes back
// as it is. An empty result can mean an empty word, an empty variable or a failure, so the caller
// has to look at context.error to tell them apart.
std::string resolve_account_text(PostingContext& context, std::string_view word,
                                 const JournalRecord& record, bool debit_side) {
  if (word.empty()) return {};
  switch (word.front()) {
    case '#':
      // Outside a branch loop the word passes through unchanged, sign included. Inside one, only a
      // bare "#" is replaced by the sub-account of the current pass.
      if (context.branch_account.empty()) return std::string(word);
      if (word.size() == 1) return branch_code(context);
      context.error = std::string(kHashSuffix);
      return {};
    case '*': {
      std::string text = variable_reference_text(context, word);
      // A variable may itself hold an "@" word: with the text "@60" in AB, "*AB" resolves just as
      // "@60" does. A text that starts with "#" or "*" is not resolved a second time.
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

// Judges one "@" code against one level of the record and changes nothing, which lets the posting
// and the look-ahead share it. The code must name an account with sub-accounts, and the level must
// hold a chosen account. The result is the chosen code or the finished message, whose {} is filled
// with the code of the word, not with the choice. Level 0 panics, because the levels count from 1.
std::expected<std::string, std::string> judge_at_level(const AccountTree& accounts,
                                                       std::string_view code,
                                                       const JournalRecord& record,
                                                       std::uint64_t level, bool free_at,
                                                       bool debit_side) {
  auto refused = [&](std::string_view message) {
    return std::unexpected(fmt::format(fmt::runtime(message), code));
  };
  const std::optional<std::size_t> owner = find_account(accounts, code);
  if (!owner) return refused(debit_side ? kAtUnknownDebit : kAtUnknownCredit);
  if (accounts.node(*owner).children.empty())
    return refused(debit_side ? kAtDebitLeaf : kAtCreditLeaf);
  if (level > 12) return refused(posting::kBadKind);
  if (level == 0) panic("уровень CasArr должен быть 1..12");
  const std::string text = record.cas_level(static_cast<int>(level));
  if (text.empty() || text.front() != '\0') return refused(kBadLevel);
  // O stores the choice as NUL, the code, a blank and the account's name.
  std::string chosen = text.substr(1, text.find(' ', 1) - 1);
  const std::optional<std::size_t> index = find_account(accounts, chosen);
  if (!index || *index == 0) return refused(kBadLevel);
  // Without free_at the choice must be a direct child of the owner or an account right under the
  // root. The parent is looked up again by its code, so the comparison is between the nodes that
  // find_account yields for both codes.
  if (!free_at) {
    const std::optional<std::size_t> parent = accounts.node(*index).parent;
    if (!parent) return refused(kBadLevel);
    const bool own = *parent == 0 || find_account(accounts, accounts.node(*parent).code) == owner;
    if (!own) return refused(kBadLevel);
  }
  return chosen;
}

// A code already answered costs no level. With next_level 3, "@60" takes level 3, "@71" takes
// level 4, and a second "@60" gets the answer of level 3 again. On a refusal nothing is remembered
// and the counter stays where it was.
std::string resolve_at_reference(PostingContext& context, std::string_view code,
                                 const JournalRecord& record, bool debit_side) {
  AccountingState& state = *context.state;
  if (std::optional<std::string> known = find_at_reference(state, code)) return *known;
  std::expected<std::string, std::string> chosen = judge_at_level(
      *context.accounts, code, record, context.next_level, context.free_at, debit_side);
  if (!chosen) {
    context.error = std::move(chosen.error());
    return {};
  }
  remember_at_reference(state, code, *chosen);
  ++context.next_level;
  return std::move(*chosen);
}

// try_emplace leaves an existing entry alone, so the first choice for a code holds until the map
// is cleared.
void remember_at_reference(AccountingState& state, std::string_view code, std::string_view chosen) {
  state.posting_text_map.try_emplace(std::string(code), std::string(chosen));
}

std::optional<std::string> find_at_reference(const AccountingState& state, std::string_view code) {
  const auto it = state.posting_text_map.find(std::string(code));
  if (it == state.posting_text_map.end()) return std::nullopt;
  return it->second;
}

namespace {

// The walk of a kind's lines as the posting makes it, "@" words alone: each new code takes the
// next level, the first choice of a code holds for the pass.
class LevelWalk {
 public:
  LevelWalk(const AccountTree& accounts, const JournalRecord& record, std::uint64_t level,
            const std::function<bool()>& free_at)
      : accounts_(accounts), record_(record), level_(level), free_at_(free_at) {}

  // kOn lets the walk go on to the next line, kUnknown ends it without a verdict, and kRefused
  // ends it with the message in error_.
  enum class Went { kOn, kUnknown, kRefused };

  // Only the choices are dropped. The level counter runs on, as next_level does between the passes
  // of the posting's branch loop.
  void new_pass() { chosen_.clear(); }

  // One posting line; the posting's own message on a refusal. kUnknown: what follows depends on
  // what only the posting knows (a condition, a program, a variable).
  Went line(const CompiledOperation& line, std::string_view branch_code) {
    if (line.break_if || line.continue_if) return Went::kUnknown;
    if (line.hot_key || line.create_document) return Went::kOn;
    // The debit side goes first because both sides may take a level: for a new "@60" against a new
    // "@71", the debit gets the lower one. Swapping the calls would judge each code by the other's
    // answer.
    Side debit = side(line.debit, branch_code, true);
    if (debit.went != Went::kOn) return debit.went;
    Side credit = side(line.credit, branch_code, false);
    if (credit.went != Went::kOn) return credit.went;
    // The program runs after the words are resolved and may change what later lines meet.
    if (line.program) return Went::kUnknown;
    if (line.credit.starts_with('=')) return Went::kUnknown;
    // A chosen account must take the amount itself, as the posting then asks of every side.
    for (const Side* s : {&debit, &credit}) {
      if (!s->chosen) continue;
      const std::optional<std::size_t> index = find_account(accounts_, s->code);
      if (index && !accounts_.node(*index).children.empty()) {
        error_ = fmt::format(fmt::runtime(s == &debit ? posting::kDebitHasSubaccounts
                                                      : posting::kCreditHasSubaccounts),
                             s->code);
        return Went::kRefused;
      }
    }
    return Went::kOn;
  }

  std::string& error() { return error_; }

 private:
  // What one word came to; the code has a meaning only when went is kOn.
  struct Side {
    Went went = Went::kOn;
    bool chosen = false;  // the code is a level's answer to an "@"
    std::string code;
  };

  Side side(std::string_view word, std::string_view branch_code, bool debit_side) {
    if (word.starts_with('*')) return Side{Went::kUnknown, false, {}};
    if (word.starts_with('#')) {
      if (branch_code.empty() || word.size() != 1) return Side{Went::kUnknown, false, {}};
      return Side{Went::kOn, false, std::string(branch_code)};
    }
    if (!word.starts_with('@')) return Side{Went::kOn, false, std::string(word)};
    const std::string_view code = word.substr(1);
    // A linear search over the codes chosen in this pass. A hit is still marked as chosen, so the
    // check for sub-accounts in line() applies to repeated codes too.
    for (const auto& [at, choice] : chosen_) {
      if (at == code) return Side{Went::kOn, true, choice};
    }
    if (!free_at_known_) {
      free_at_value_ = free_at_();
      free_at_known_ = true;
    }
    std::expected<std::string, std::string> choice =
        judge_at_level(accounts_, code, record_, level_, free_at_value_, debit_side);
    if (!choice) {
      error_ = std::move(choice.error());
      return Side{Went::kRefused, false, {}};
    }
    chosen_.emplace_back(std::string(code), *choice);
    ++level_;
    return Side{Went::kOn, true, std::move(*choice)};
  }

  // The walk holds references to the tree, the record and the callback, so all three must outlive
  // it.
  const AccountTree& accounts_;
  const JournalRecord& record_;
  std::uint64_t level_;
  // Looked up at the first "@" only: most kinds have none.
  const std::function<bool()>& free_at_;
  bool free_at_known_ = false;
  bool free_at_value_ = false;
  std::vector<std::pair<std::string, std::string>> chosen_;
  std::string error_;
};

}  // namespace

// Gives the message the posting would end with, or nothing. Nothing means either that no line was
// refused or that the outcome depends on what only the posting knows, so it is no promise that the
// operation will post.
std::optional<std::string> refused_at_level(const AccountTree& accounts, const CasTree& kinds,
                                            const KindPlace& place, const JournalRecord& record,
                                            const std::function<bool()>& free_at) {
  // One entry per pass over the lines, holding the sub-account code that "#" stands for. A kind
  // without a branch loop gets a single pass with an empty code; a branch account without children
  // gets no pass at all.
  std::vector<std::string> passes;
  if (place.branch_account.empty()) {
    passes.emplace_back();
  } else {
    // A branch loop the posting refuses is refused there with its own message.
    const std::optional<std::size_t> branch = find_account(accounts, place.branch_account);
    if (!branch || *branch == 0 || accounts.node(*branch).parent != std::size_t{0}) {
      return std::nullopt;
    }
    for (const std::size_t child : accounts.node(*branch).children) {
      passes.push_back(accounts.node(child).code);
    }
  }
  // One walk serves all passes so that the levels keep counting. With two sub-accounts, one "@60"
  // line and next_level 3, the first pass reads level 3 and the second level 4.
  LevelWalk walk(accounts, record, place.next_level, free_at);
  for (const std::string& branch_code : passes) {
    walk.new_pass();
    for (const CasChild& child : kinds.node(place.kind).children) {
      const std::shared_ptr<CompiledOperation>& line = kinds.node(child.index).compiled;
      if (!line) continue;
      switch (walk.line(*line, branch_code)) {
        case LevelWalk::Went::kOn:
          break;
        case LevelWalk::Went::kUnknown:
          return std::nullopt;
        case LevelWalk::Went::kRefused:
          return std::move(walk.error());
      }
    }
  }
  return std::nullopt;
}

}  // namespace qor
