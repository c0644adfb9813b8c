/*
 * Answers questions about one account of the chart: its kind, codes, names, parameter names and
 * sub-accounts. account_property resolves the account argument to a node index and then calls the
 * property function given to it, so those functions take the index as valid and check only their
 * own further arguments. Failures come back as error texts.
 */
#include <fmt/format.h>

#include <string>

#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/lang/builtins/accounts.hpp"
#include "shared/lang/builtins/messages.hpp"

namespace qor::builtin_body {
namespace {

constexpr std::string_view kOnlyAccounts = " Функции AA и AS пpименимы к счетам, а не субсчетам";
constexpr std::string_view kSubaccountBelow1 = "Номеp субсчета меньше 1";
constexpr std::string_view kNoSubaccounts = " Счет {} не имеет субсчетов";
constexpr std::string_view kNoSuchSubaccount = " Нет субсчета с таким номеpом";

// Node 0 is the root of the tree and not an account itself; an account is top-level when its
// parent is node 0. A node without a parent compares unequal to 0 and so is not top-level.
bool is_top_level(const AccountTree& tree, std::size_t index) {
  return index != 0 && tree.node(index).parent == std::size_t{0};
}

// An attribute other than the three named ones gives 2.
double kind_value(Byte letter) {
  switch (letter) {
    case kAttributeActive:
      return 1.0;
    case kAttributeDebit:
      return 0.0;
    case kAttributePassive:
      return -1.0;
    default:
      return 2.0;
  }
}

std::string account_name(const AccountNode& node) {
  return text_before_at(node.record.rest.name());
}

}  // namespace

std::string text_before_at(std::string_view text) {
  std::string out;
  // Without an "@" find gives npos, and substr then takes the whole text.
  for (char c : text.substr(0, text.find('@'))) {
    // Leading blanks shrink to one but are kept: "  Cash  desk @x" becomes " Cash desk".
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  // Runs are already collapsed, so at most one trailing blank can be left here. A text of blanks
  // alone becomes empty and then turns into " " below.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  if (out.empty()) out = " ";
  return out;
}

CallResult account_property(BuiltinContext& context, AccountProperty property, BuiltinArgs args) {
  auto index = chart_account(context, args, 0);
  if (!index) return std::unexpected(index.error());
  // The chart can be dereferenced because chart_account has refused a run without one.
  return property(*context.stores().account_tree, *index, args);
}

CallResult ex(BuiltinContext& context, BuiltinArgs args) {
  // A missing or non-text argument counts as an account that does not exist, which keeps this
  // function free of errors.
  const bool found = !args.empty() && args[0].is_text() &&
                     find_account_ignoring_blanks(context, args[0].text()).has_value();
  return ExprValue(found ? 1.0 : 0.0);
}

namespace property {

CallResult kind(const AccountTree& tree, std::size_t index, BuiltinArgs /*args*/) {
  if (!is_top_level(tree, index)) return call_error(kOnlyAccounts);
  return ExprValue(kind_value(tree.node(index).record.attribute()));
}

CallResult subaccount_count(const AccountTree& tree, std::size_t index, BuiltinArgs /*args*/) {
  if (!is_top_level(tree, index)) return call_error(kOnlyAccounts);
  return ExprValue(static_cast<double>(tree.node(index).children.size()));
}

CallResult parent_code(const AccountTree& tree, std::size_t index, BuiltinArgs /*args*/) {
  const AccountNode& node = tree.node(index);
  // The root gives an empty text. A top-level account does have a parent, node 0, so it gives the
  // code stored there.
  const bool has_parent = index != 0 && node.parent;
  return ExprValue::of_text(has_parent ? tree.node(*node.parent).code : std::string());
}

CallResult code(const AccountTree& tree, std::size_t index, BuiltinArgs /*args*/) {
  return ExprValue::of_text(tree.node(index).code);
}

CallResult name(const AccountTree& tree, std::size_t index, BuiltinArgs /*args*/) {
  return ExprValue::of_text(account_name(tree.node(index)));
}

CallResult code_and_name(const AccountTree& tree, std::size_t index, BuiltinArgs /*args*/) {
  const AccountNode& node = tree.node(index);
  return ExprValue::of_text(fmt::format("{} {}", node.code, account_name(node)));
}

CallResult parameter_name(const AccountTree& tree, std::size_t index, BuiltinArgs args) {
  // Without a second argument the name of parameter 1 is given.
  std::int64_t param = 1;
  if (args.size() > 1) {
    auto y = number_arg(args, 1);
    if (!y) return std::unexpected(y.error());
    param = round_half_away(*y);
  }
  if (param < 1 || param > 9) return call_error(kMsgParamRange);
  // A sub-account shows the parameter names of its account.
  const std::optional<std::size_t> parent = tree.node(index).parent;
  // The parent's record is used only when that parent is a real account; for a top-level account
  // the parent is the root, so its own record is read.
  const std::size_t owner = index != 0 && parent && *parent != 0 ? *parent : index;
  std::string text = extra_param_name(tree.node(owner).record.rest, static_cast<int>(param));
  if (text.empty()) text = " ";
  return ExprValue::of_text(text);
}

CallResult subaccount_code(const AccountTree& tree, std::size_t index, BuiltinArgs args) {
  auto n = number_arg(args, 1);
  if (!n) return std::unexpected(n.error());
  const std::int64_t number = round_half_away(*n);
  if (number < 1) return call_error(kSubaccountBelow1);
  const AccountNode& node = tree.node(index);
  if (node.children.empty())
    return call_error(fmt::format(fmt::runtime(kNoSubaccounts), node.code));
  // The cast is sound because numbers below 1 were refused above. Numbers count from 1 and
  // children from 0: number 2 reads children[1], and with three children 4 is refused.
  if (static_cast<std::uint64_t>(number) > node.children.size())
    return call_error(kNoSuchSubaccount);
  return ExprValue::of_text(tree.node(node.children[static_cast<std::size_t>(number - 1)]).code);
}

}  // namespace property

}  // namespace qor::builtin_body
