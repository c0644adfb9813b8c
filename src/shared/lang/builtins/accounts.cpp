/*
 * Computes turnovers, balances, extra-parameter values and pair turnovers for accounts named in a
 * call's arguments. Each function resolves its accounts through chart_account, works out the
 * months from the working month W and the optional arguments, and then reads the chart or the
 * cross matrix. The first argument that fails ends the call with its error text.
 */
#include "shared/lang/builtins/accounts.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "shared/base/trees/account_tree.hpp"
#include "shared/lang/builtins/messages.hpp"
#include "shared/stores/cross_matrix.hpp"

namespace qor::builtin_body {

// The account argument, refused as well when the run has no chart to read it from.
std::expected<std::size_t, std::string> chart_account(const BuiltinContext& context,
                                                      BuiltinArgs args, std::size_t index) {
  auto found = account_arg(context, args, index);
  // The functions here dereference the chart after this call succeeds, so a missing chart has to
  // become an error at this point.
  if (found && context.stores().account_tree == nullptr) {
    return call_error(fmt::format(fmt::runtime(builtin_text::kMsgNoAccount), key_arg(args, index)));
  }
  return found;
}

namespace {

using namespace builtin_text;
constexpr std::string_view kMonthBelow0 = " Номеp месяца меньше 0";
constexpr std::string_view kOnlySubaccounts = " Функции BP и EP пpиложимы только к субсчетам";

// Months as the accessors take them: a range end far outside the year is kept just outside it.
int clip_month(std::int64_t month) {
  // Limiting the value before the cast also keeps a huge month from being cut to a wrong int: 40
  // becomes 13 and -5 becomes -1, while 0..12 pass unchanged.
  return static_cast<int>(std::clamp<std::int64_t>(month, -1, 13));
}

// A negative month becomes 0, so -3 to 2 is read as 0 to 2.
std::int64_t rounded_non_negative(double x) {
  return std::max<std::int64_t>(round_half_away(x), 0);
}

struct MonthRange {
  std::int64_t first = 0;
  std::int64_t last = 0;
};

}  // namespace

// Turnovers of one account over 1..W, W..W, or the two months given to OD and OK.
CallResult turnover(BuiltinContext& context, Side side, TurnoverMonths months, BuiltinArgs args) {
  auto index = chart_account(context, args, 0);
  if (!index) return std::unexpected(index.error());
  const auto w = static_cast<std::int64_t>(context.request().work_month);
  // Starts as 1..W; the branches below replace it where the function asks for something else.
  MonthRange range{1, w};
  if (months == TurnoverMonths::kWork || months == TurnoverMonths::kWorkOnly) range = {w, w};
  if (months != TurnoverMonths::kWorkOnly) {
    auto checked = month_arg(args, 1, w);
    // The month argument is checked only for its error; its value does not enter the range.
    if (!checked) return std::unexpected(checked.error());
    // Both months are taken only when exactly three arguments are given; otherwise the range stays
    // 1..W.
    if (months == TurnoverMonths::kToWorkOrGiven && args.size() == 3) {
      auto from = number_arg(args, 1);
      if (!from) return std::unexpected(from.error());
      auto to = number_arg(args, 2);
      if (!to) return std::unexpected(to.error());
      range = {rounded_non_negative(*from), rounded_non_negative(*to)};
    }
  }
  const AccountNode& node = context.stores().account_tree->node(*index);
  const int first = clip_month(range.first);
  const int last = clip_month(range.last);
  return ExprValue(side == Side::kDebit ? debit_turnover(node, first, last)
                                        : credit_turnover(node, first, last));
}

// Balances at the start (B) or end (E) of a month.
CallResult balance(BuiltinContext& context, Side side, BalanceAt at, BuiltinArgs args) {
  auto index = chart_account(context, args, 0);
  if (!index) return std::unexpected(index.error());
  const auto w = static_cast<std::int64_t>(context.request().work_month);
  std::int64_t n = w;
  if (at != BalanceAt::kWork) {
    const bool start = at == BalanceAt::kStart;
    // Without a month, a start balance takes month 1 and an end balance takes W.
    auto m = month_arg(args, 1, start ? 1 : w);
    if (!m) return std::unexpected(m.error());
    // The balance at the start of a month is the one at the end of the month before: start of 3
    // reads month 2, and start of 1 reads month 0. An end balance reads the given month itself.
    n = start ? std::max<std::int64_t>(*m - 1, 0) : *m;
  }
  const AccountTree& tree = *context.stores().account_tree;
  const int month = clip_month(std::max<std::int64_t>(n, 0));
  // The debit and credit balances of an account with sub-accounts add up every one of them.
  if (side != Side::kWhole && !context.work_meter().charge(1 + tree.node(*index).children.size())) {
    // The cost is charged before the summing starts: an account with 20 sub-accounts costs 21.
    // When the meter refuses, the call ends with an empty error text. The whole balance reads a
    // single node and is not charged here.
    return call_error("");
  }
  switch (side) {
    case Side::kWhole:
      return ExprValue(account_rest(tree.node(*index), month));
    case Side::kDebit:
      return ExprValue(debit_rest(tree, *index, month));
    case Side::kCredit:
      return ExprValue(credit_rest(tree, *index, month));
  }
  return ExprValue(0.0);
}

CallResult work_extra_value(BuiltinContext& context, BuiltinArgs args) {
  // May be null here; it is dereferenced only after chart_account has succeeded.
  const AccountTree* tree = context.stores().account_tree;
  const auto w = static_cast<std::int64_t>(context.request().work_month);
  auto y = number_arg(args, 0);
  if (!y) return std::unexpected(y.error());
  auto index = chart_account(context, args, 1);
  if (!index) return std::unexpected(index.error());
  // The account is resolved before the range check, so with both arguments wrong the account's
  // error is the one reported.
  const std::int64_t param = round_half_away(*y);
  if (param < 1 || param > 9) return call_error(kMsgParamRange);
  const std::string& code_text = tree->node(*index).code;
  return ExprValue(extra_param_value(tree, code_text, clip_month(std::max<std::int64_t>(w, 0)),
                                     static_cast<int>(param)));
}

CallResult extra_value(BuiltinContext& context, ExtraAt at, BuiltinArgs args) {
  const AccountTree* tree = context.stores().account_tree;
  const auto w = static_cast<std::int64_t>(context.request().work_month);
  auto index = chart_account(context, args, 0);
  if (!index) return std::unexpected(index.error());
  // Parameter 1 is the default when only the account is given.
  std::int64_t param = 1;
  if (args.size() > 1) {
    auto y = number_arg(args, 1);
    if (!y) return std::unexpected(y.error());
    param = round_half_away(*y);
    if (param < 1 || param > 9) return call_error(kMsgParamRange);
  }
  const bool start = at == ExtraAt::kStart;
  // Without a month, BP takes the start of month 1 and EP the end of W.
  std::int64_t m = start ? 1 : w;
  if (args.size() > 2) {
    auto given = number_arg(args, 2);
    if (!given) return std::unexpected(given.error());
    m = round_half_away(*given);
  }
  // Months 0..12 are accepted, and the two sides of that range have different messages. A
  // defaulted month passes through the same checks.
  if (m < 0) return call_error(kMonthBelow0);
  if (m > 12) return call_error(kMsgMonthRange);
  const AccountNode& node = tree->node(*index);
  // An account that has sub-accounts is refused; the value is read only for a node without
  // children.
  if (!node.children.empty()) return call_error(kOnlySubaccounts);
  // The start of month 5 reads month 4, while the starts of months 1 and 0 both read month 0.
  const std::int64_t n = start ? std::max<std::int64_t>(m - 1, 0) : m;
  return ExprValue(
      extra_param_value(tree, node.code, static_cast<int>(n), static_cast<int>(param)));
}

// Turnovers between a pair of accounts, from the cross matrix.
CallResult pair_turnover(BuiltinContext& context, PairMonths months, BuiltinArgs args) {
  auto debit = chart_account(context, args, 0);
  if (!debit) return std::unexpected(debit.error());
  auto credit = chart_account(context, args, 1);
  if (!credit) return std::unexpected(credit.error());
  const auto w = static_cast<std::int64_t>(context.request().work_month);
  // W..W stands as it is for kWorkOnly, which skips the month argument altogether.
  MonthRange range{w, w};
  if (months != PairMonths::kWorkOnly) {
    // For kToWorkOrGiven this only checks the argument; the range comes from W or from the two
    // months read further down.
    auto m = month_arg(args, 2, w);
    if (!m) return std::unexpected(m.error());
    switch (months) {
      case PairMonths::kToMonth:
        range = {1, *m};
        break;
      case PairMonths::kMonth:
        range = {*m, *m};
        break;
      case PairMonths::kToWorkOrGiven:
        range = {1, w};
        break;
      case PairMonths::kWorkOnly:
        break;
    }
    // With exactly four arguments the last two replace 1..W, negative ones raised to 0.
    if (months == PairMonths::kToWorkOrGiven && args.size() == 4) {
      auto from = number_arg(args, 2);
      if (!from) return std::unexpected(from.error());
      auto to = number_arg(args, 3);
      if (!to) return std::unexpected(to.error());
      range = {rounded_non_negative(*from), rounded_non_negative(*to)};
    }
  }
  const CrossMatrix* cross = context.stores().cross_matrix;
  // A run without a cross matrix has no pair turnovers, so the sum is 0 and not an error. The sign
  // test must come before the casts below, which would turn a negative month into a huge unsigned
  // one.
  if (cross == nullptr || range.first < 0 || range.last < 0) return ExprValue(0.0);
  const AccountTree& tree = *context.stores().account_tree;
  // The cells are found by account codes, not by node indexes, so both indexes are turned back
  // into codes. Debit comes first; swapping the two asks for the opposite turnover.
  return ExprValue(cross_cell_sum(*cross, tree.node(*debit).code, tree.node(*credit).code,
                                  static_cast<std::uint64_t>(range.first),
                                  static_cast<std::uint64_t>(range.last)));
}

}  // namespace qor::builtin_body
