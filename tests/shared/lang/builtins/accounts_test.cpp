/*
 * Checks the built-ins that read turnovers, balances, account pairs and extra parameters. The
 * AccountBuiltinsTest cases compile a one-line operation kind, post it through PostedBase and read
 * the result back, so posting and reading are tested together. BalanceTest writes the account
 * records and the cross matrix directly, which lets it set masks and pending amounts freely. Both
 * read through AccountRun, where the working month decides what the calls without a month see.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/lang/builtins/account_run.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/posting.hpp"
#include "shared/stores/accounting_state.hpp"

namespace qor {
namespace {

constexpr std::string_view kBracket = "Должна идти \"]\"";
constexpr std::string_view kParamRange = " Номеp паpаметpа вне диапазона 1..10";
constexpr std::string_view kMonthAbove = " Номеp месяца выше гpаницы отчетного пеpиода";

// The chart of the tests: root, then the top-level accounts in the order given, each with its
// sub-accounts.
AccountTree chart(const std::vector<std::pair<std::string, std::vector<std::string>>>& accounts) {
  // Nodes are laid out with each account directly followed by its sub-accounts. BalanceTest relies
  // on this order when it addresses nodes by number.
  std::vector<AccountNode> nodes(1);
  nodes[0].parent = 0;
  for (const auto& [code, subs] : accounts) {
    AccountNode top;
    top.parent = 0;
    top.code = code;
    // Kept as an index because the pushes below may move the nodes, which would leave a reference
    // to the account dangling.
    const std::size_t index = nodes.size();
    nodes[0].children.push_back(index);
    nodes.push_back(std::move(top));
    for (const std::string& sub : subs) {
      AccountNode node;
      node.parent = index;
      node.code = sub;
      nodes[index].children.push_back(nodes.size());
      nodes.push_back(std::move(node));
    }
  }
  return AccountTree(std::move(nodes));
}

// One operation of one kind posted as a rebuild from January does, into a fresh state.
class PostedBase {
 public:
  PostedBase(AccountTree accounts, const std::vector<std::string>& lines)
      : accounts_(std::move(accounts)),
        kinds_(*read_cas_tree(cas_file_bytes({cas_kind("K", lines)}))),
        state_(new_accounting_state()) {
    // The kinds are compiled before the context is built over them, and the month is opened last,
    // so that post() finds everything ready.
    CasTreeCompiler compiler;
    compile_tree(compiler, kinds_, 0);
    EXPECT_FALSE(compiler.error);
    context_ = new_posting_context(accounts_, index_, kinds_, state_, 1, 1,
                                   server_fixed_date(2024, 1, 31));
    open_month(1);
  }
  // Accounts and cross matrix have to move to the month together, or turnovers and pair amounts
  // would be kept for different months. Call it before posting to a later month.
  void open_month(std::uint64_t month) {
    for (std::size_t i : list_accounts(accounts_)) switch_account_month(accounts_, i, month);
    switch_cross_month(state_.cross, month);
  }
  void post(double amount, std::uint64_t month) {
    // The first level "K" must match the name given to cas_kind in the constructor, as this is how
    // the operation finds its lines.
    JournalRecord r;
    r.set_day(10);
    r.set_amount(amount);
    r.store_cas_level(1, "K");
    // nullopt means that the operation was posted without an error.
    EXPECT_EQ(run_operation(context_, r, month), std::nullopt);
  }
  AccountTree& accounts() { return accounts_; }
  // The run points into this object, so the base must outlive it. Later postings are visible
  // through a run made earlier.
  test::AccountRun run(std::uint64_t work_month) {
    return test::AccountRun{&accounts_, &state_.cross, work_month};
  }

 private:
  AccountTree accounts_;
  OperationIndex index_;
  CasTree kinds_;
  AccountingState state_;
  PostingContext context_;
};

TEST(AccountBuiltinsTest, OneOperationReadBack) {
  // The line debits 41 and credits 60 with the whole amount. Pairs are ordered, debit first, so
  // AP(41,60) is 100 and OP(60,41) is 0.
  PostedBase base(chart({{"41", {}}, {"60", {}}}), {"41 60"});
  base.post(100, 1);
  const test::AccountRun run = base.run(1);
  EXPECT_EQ(run.number("AD(41)"), 100);
  EXPECT_EQ(run.number("AK(60)"), 100);
  EXPECT_EQ(run.number("AK(41)"), 0);
  EXPECT_EQ(run.number("EA(41)"), 100);
  EXPECT_EQ(run.number("EK(60)"), 100);
  EXPECT_EQ(run.number("ED(60)"), 0);
  EXPECT_EQ(run.number("AP(41,60)"), 100);
  EXPECT_EQ(run.number("OP(60,41)"), 0);
  EXPECT_EQ(run.number("MD(41)"), 100);
  EXPECT_EQ(run.number("BA(41)"), 0);
}

TEST(AccountBuiltinsTest, FactorLineReadBack) {
  // The line's factor scales the amount: 100 * 0.18 = 18.
  PostedBase base(chart({{"41", {}}, {"60", {}}}), {"41 60 0.18"});
  base.post(100, 1);
  EXPECT_EQ(base.run(1).number("AD(41)"), 18);
}

TEST(AccountBuiltinsTest, ExtraParameterLineReadBack) {
  PostedBase base(chart({{"41", {"41.1"}}}), {"41.1 ="});
  AccountRecord& r =
      account_node_mut(base.accounts(), *find_account(base.accounts(), "41.1")).record;
  r.rest.set_extra_base(1, 10);
  r.rest.set_extra_month_value(1, 1, 5);
  r.rest.set_extra_month_value(1, 2, 5);
  // A set bit keeps its month out of the sum. 0x1FF8 sets bits 3 to 12, so months 1 and 2 count
  // and the value at the start of month 3 is 10 + 5 + 5 = 20. The "=" line then makes the closing
  // value 100, rather than adding 100 to 20.
  r.set_extra_mask(1, 0x1FF8);
  base.open_month(3);
  base.post(100, 3);
  const test::AccountRun run = base.run(3);
  EXPECT_EQ(run.number("EP('41.1',1,3)"), 100);
  EXPECT_EQ(run.number("BP('41.1',1,3)"), 20);
  EXPECT_EQ(run.number("EP('41.1')"), 100);  // parameter 1 at the working month by default
}

// 50 opening on 41.1, 41.2 overdrawn; debits of months 1..3 on 41.1 with month 2 masked; a
// pending month 4; a cross matrix with two months of one pair.
class BalanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Node numbers used below: 1 is 41, 2 is 41.1, 3 is 41.2 and 4 is 60.
    tree_ = chart({{"41", {"41.1", "41.2"}}, {"60", {}}});
    AccountRecord& a = account_node_mut(tree_, 2).record;
    a.set_opening_balance(50);
    a.rest.set_month_debit(1, 10);
    a.rest.set_month_debit(2, 1000);
    a.rest.set_month_debit(3, 30);
    a.rest.set_month_credit(3, 5);
    // 0x1FFE has the bits of months 1 to 12 set. Clearing bits 1 and 3 lets the debits 10 and 30
    // count, while the 1000 of month 2 stays out and would show at once in a sum that ignored the
    // mask.
    a.set_debit_mask(0x1FFE & ~0b1010);  // months 1 and 3 final
    a.set_credit_mask(0x1FFE & ~0b1000);
    // The 7 of month 4 is held apart from the monthly debits, and the sums have to add it
    // themselves.
    a.set_pending_month(4);
    a.set_pending_debit(7);
    AccountRecord& b = account_node_mut(tree_, 3).record;
    b.set_opening_balance(-20);
    b.set_debit_mask(0x1FFE);
    b.set_credit_mask(0x1FFE);
    AccountRecord& c = account_node_mut(tree_, 1).record;
    // With no month masked and no monthly values set, parameter 2 of account 41 equals its base,
    // 3.
    c.set_extra_mask(2, 0);
    c.rest.set_extra_base(2, 3);
    cross_post(cross_, tree_, "41.1", "60", 2, 40, true);
    // The matrix must be switched before the amount of month 3 is posted. The pair then totals 40
    // + 2 = 42.
    switch_cross_month(cross_, 3);
    cross_post(cross_, tree_, "41.1", "60", 3, 2, true);
  }
  test::AccountRun run(std::uint64_t w = 4) const { return {&tree_, &cross_, w}; }

  AccountTree tree_;
  CrossMatrix cross_;
};

TEST_F(BalanceTest, ValuesByMonth) {
  struct Case {
    std::string expression;
    double expected;
  };
  // Balances of 41.1 trace as 50 + 10 + 30 - 5 = 85 after month 3, and 92 with the pending 7. For
  // 41 the sub-accounts are not netted: 41.1 gives the debit side and the -20 of 41.2 gives 20 on
  // the credit side.
  const std::vector<Case> cases = {
      {"AD('41.1')", 10 + 30 + 7},  // month 2 masked, the pending month 4 counted
      {"AK('41.1')", 5},
      {"MD('41.1')", 7},
      {"OD('41.1')", 47},
      {"OD('41.1',3,3)", 30},
      {"OD('41.1',5,3)", 0},  // an empty range takes no pending amount either
      {"OD('41.1',0,99)", 47},
      {"_OD('41.1')", 7},
      {"BA('41.1')", 50},
      {"BA('41.1',1)", 50},
      {"EA('41.1',0)", 50},
      {"EA('41.1',3)", 85},
      {"EA('41.1')", 92},
      {"BA('41.1',4)", 85},
      {"_BA('41.1')", 92},
      {"BD(41)", 50},  // the opening balance of the positive sub-account only
      {"BK(41)", 20},
      {"BD(41,5)", 92},
      {"BK(41,5)", 20},
      {"ED(41,0)", 50},
      {"EK('41.2')", 20},
      {"_BK('41.2')", 20},
      {"AP('41.1',60)", 42},
      {"AP(41,60)", 42},  // the ancestor pair
      {"OP('41.1',60)", 42},
      {"OP('41.1',60,3,3)", 2},
      {"MP('41.1',60)", 0},
      {"_OP('41.1',60)", 0},
      {"AP(60,'41.1')", 0},
      {"_EP(2,41)", 3},  // a parent account is allowed here
      {"EP('41.1',2)", 0},
  };
  const test::AccountRun r = run();
  for (const Case& c : cases) EXPECT_EQ(r.number(c.expression), c.expected) << c.expression;
  // The same calls give 0 at working month 4, which has no amount for the pair; month 2 has 40.
  EXPECT_EQ(run(2).number("MP('41.1',60)"), 40);
  EXPECT_EQ(run(2).number("_OP('41.1',60)"), 40);
}

TEST_F(BalanceTest, Errors) {
  struct Case {
    std::string expression;
    std::string_view message;
  };
  // Syntax errors and run errors share the table, since fails() strips the compile prefix. A first
  // month of 13 is refused, though ValuesByMonth accepts 99 as the last month of a range.
  const std::vector<Case> cases = {
      {"AD('41.1',3)", kBracket},
      {"AP('41.1')", "Должна идти \",\""},
      {"OD('41.1',3)", "Должна идти \",\""},
      {"OD('41.1',13,13)", kMonthAbove},
      {"OD('41.1','1',3)", " Нечисловое значение в аpифметической опеpации"},
      {"BA('41.1',13)", kMonthAbove},
      {"BP('41.1',10)", kParamRange},
      {"BP('41.1',0)", kParamRange},
      {"_EP(10,'41.1')", kParamRange},
      {"BP('41.1',1,-1)", " Номеp месяца меньше 0"},
      {"EP('41.1',1,13)", kMonthAbove},
      {"EP(41)", " Функции BP и EP пpиложимы только к субсчетам"},
      {"AD(77)", " Счет \"77\" отсутствует"},
      {"AP('41.1',77)", " Счет \"77\" отсутствует"},
  };
  const test::AccountRun r = run();
  for (const Case& c : cases) EXPECT_TRUE(r.fails(c.expression, c.message));
}

TEST_F(BalanceTest, WithoutCrossMatrixPairsAreZeroAndWithoutChartAccountsAreMissing) {
  // A missing cross matrix reads as zero amounts, but a missing chart makes every account unknown,
  // which is an error.
  const test::AccountRun no_cross{&tree_, nullptr, 4};
  EXPECT_EQ(no_cross.number("AP('41.1',60)"), 0);
  EXPECT_EQ(no_cross.number("_OP('41.1',60)"), 0);
  const test::AccountRun no_chart{nullptr, &cross_, 4};
  EXPECT_TRUE(no_chart.fails("AD(60)", " Счет \"60\" отсутствует"));
}

TEST_F(BalanceTest, WorkMonthOutsideTheYearDoesNotStop) {
  // Months outside 1 to 12 must still yield some value; which one is left open.
  for (std::uint64_t w : {0u, 13u, 99u}) {
    const test::AccountRun r = run(w);
    EXPECT_TRUE(r.eval("AD('41.1')").has_value()) << w;
    EXPECT_TRUE(r.eval("_BA('41.1')").has_value()) << w;
    EXPECT_TRUE(r.eval("_EP(1,'41.1')").has_value()) << w;
    EXPECT_TRUE(r.eval("_OP('41.1',60)").has_value()) << w;
  }
}

}  // namespace
}  // namespace qor
