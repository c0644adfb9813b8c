/*
 * Posts journal records through small charts and kind trees built in memory, then checks
 * turnovers, cross matrix cells, variables, document files and exact error texts. The usual path
 * is build, which reads and compiles the kinds and makes a context over the fixture's own accounts
 * and state, then run_operation, whose effects are read back from those members. Since build
 * replaces the context, variables, bounds and hooks must be set after it. The first tests work on
 * account months without any kinds, and the last group runs document programs that write below the
 * test's own folder.
 */
#include "shared/posting/posting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/cross_matrix.hpp"

namespace qor {
namespace {

// These three texts are compared whole, so the leading blank of the next two matters. Some letters
// that look Cyrillic are a Latin p, and a retyped text would no longer be equal.
constexpr std::string_view kNoLines = "Ошибка: Нет описаний пpоводок для этой опеpации";
constexpr std::string_view kBadKind = " Непpавильно указан вид опеpации";
// Returned when the answer to an "@" reference is refused; a path that leads to no kind gives the
// text above instead.
constexpr std::string_view kBadLevel = " Ошибка: непpавильно указан вид опеpации";

// Root "" with 41 (41.1, 41.2, 41.3), 60 (60.1, 60.2), 62 (62.1) and 90 without sub-accounts.
AccountTree sample_chart(std::string root_code = "") {
  std::vector<AccountNode> nodes;
  // Nodes are addressed by index because push_back may move the vector, which would leave a
  // reference to a parent dangling.
  const auto add = [&](std::size_t parent, std::string code) {
    AccountNode n;
    n.parent = parent;
    n.code = std::move(code);
    n.record.store_code(n.code);
    const std::size_t index = nodes.size();
    nodes.push_back(std::move(n));
    // The root has index 0 and names itself as parent. It must not become its own child, or a walk
    // down the tree would never end.
    if (index != 0) nodes[parent].children.push_back(index);
    return index;
  };
  add(0, std::move(root_code));
  const std::size_t a41 = add(0, "41");
  add(a41, "41.1");
  add(a41, "41.2");
  add(a41, "41.3");
  const std::size_t a60 = add(0, "60");
  add(a60, "60.1");
  add(a60, "60.2");
  const std::size_t a62 = add(0, "62");
  add(a62, "62.1");
  add(0, "90");
  return AccountTree(std::move(nodes));
}

const AccountNode& account(const AccountTree& tree, std::string_view code) {
  // The result of find_account is used unchecked, so the code has to exist in the chart.
  return tree.node(*find_account(tree, code));
}

// A record of the path `levels`, with the amount and day given.
JournalRecord operation(const std::vector<std::string>& levels, double amount, int day = 5) {
  JournalRecord r;
  r.set_day(static_cast<Byte>(day));
  r.set_amount(amount);
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // Record levels count from 1 while the vector counts from 0: levels[0] is the top of the path.
    r.store_cas_level(static_cast<int>(i + 1), levels[i]);
  }
  return r;
}

// The answer of an "@" reference as O stores it: byte 0x00, the chosen code, a blank and the
// account's name.
std::string at_answer(std::string_view code, std::string_view name = "Счет") {
  // The zero byte is built by count because a string made from a literal that begins with it would
  // be empty. For 60.2 the level is 0x00, then "60.2 Счет".
  return std::string(1, '\0') + std::string(code) + " " + std::string(name);
}

// A question level written byte by byte: "?" and the question (at most 10 bytes counted), the
// two-character code at bytes 11..12, the answer's length at 13 and the answer from 14.
JournalRecord with_question_level(const JournalRecord& record, int level, std::string_view label,
                                  std::string_view code, std::string_view answer) {
  Bytes bytes(record.bytes());
  // Levels are 26 bytes apart and level 1 starts at byte 68, so level 2 starts at 94. The answer
  // begins 14 bytes in, which leaves it 12 bytes before the next level.
  const std::size_t at = 68 + 26 * static_cast<std::size_t>(level - 1);
  // The length byte counts CP866 bytes, one for each letter, so "?Цена" is 5 here although its
  // UTF-8 text is longer.
  const Bytes l = to_cp866_bytes(label);
  bytes[at] = static_cast<Byte>(l.size());
  std::copy(l.begin(), l.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 1));
  bytes[at + 11] = static_cast<Byte>(code[0]);
  bytes[at + 12] = static_cast<Byte>(code[1]);
  const Bytes a = to_cp866_bytes(answer);
  bytes[at + 13] = static_cast<Byte>(a.size());
  std::copy(a.begin(), a.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 14));
  return JournalRecord::from_bytes(bytes);
}

class PostingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The seed and the test name keep the folders of different tests apart, and removing the
    // folder first clears what an aborted run left behind.
    dir_ = std::filesystem::temp_directory_path() /
           ("posting_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    index_.data_dir = dir_;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The chart, the kinds (children of the root) compiled, a fresh state, every account opened
  // for month 1 as a rebuild from January does.
  void build(const std::vector<TestCasNode>& kinds, AccountTree chart = sample_chart()) {
    accounts_ = std::move(chart);
    auto tree = read_cas_tree(cas_file_bytes(kinds));
    // A failed ASSERT returns from build alone. The calling test goes on, with the context it had
    // before.
    ASSERT_TRUE(tree) << tree.error().message;
    kinds_ = std::move(*tree);
    // The lines must be compiled before anything is posted, and the program files they name must
    // already be in dir_ at this point.
    CasTreeCompiler compiler;
    compiler.data_dir = dir_;
    compile_tree(compiler, kinds_, 0);
    EXPECT_FALSE(compiler.error) << *compiler.error;
    state_ = new_accounting_state();
    // The context works on these members themselves, which is why the tests can read accounts_ and
    // state_ after a post. They are filled before the context is made.
    context_ = new_posting_context(accounts_, index_, kinds_, state_, 1, 15,
                                   server_fixed_date(2024, 1, 15));
    for (std::size_t i : list_accounts(accounts_)) switch_account_month(accounts_, i, 1);
  }
  void build_kind(const std::vector<std::string>& lines) { build({cas_kind("K", lines)}); }

  std::optional<std::string> post(double amount, std::uint64_t month = 1) {
    // The path is the one level K, so this serves kinds made by build_kind, and "@" answers or
    // deeper paths need run_operation directly.
    return run_operation(context_, operation({"K"}, amount), month);
  }
  // Reads the pending turnover of the open month, not the month slots, which are filled when the
  // account switches to another month.
  double debit(std::string_view code) { return account(accounts_, code).record.pending_debit(); }
  double credit(std::string_view code) { return account(accounts_, code).record.pending_credit(); }
  void write(std::string_view name, std::string_view text) {
    ASSERT_TRUE(platform::write_file(dir_ / name, text));
  }

  std::filesystem::path dir_;
  OperationIndex index_;
  AccountTree accounts_;
  CasTree kinds_;
  AccountingState state_ = new_accounting_state();
  PostingContext context_;
};

// --- Context and account months -------------------------------------------------------------

TEST(PostingContextTest, DateVariablesAndFreeAt) {
  struct Case {
    YearMonthDay date;
    double weekday;
  };
  const std::vector<Case> cases = {
      {{2024, 1, 14}, 0},  // a Sunday
      {{2024, 1, 15}, 1},  // a Monday
      {{2024, 1, 20}, 6},  // a Saturday
  };
  AccountTree accounts = sample_chart();
  CasTree kinds;
  AccountingState state = new_accounting_state();
  OperationIndex index;
  index.data_dir = std::filesystem::temp_directory_path() / "posting_context_free_at";
  std::filesystem::create_directories(index.data_dir);
  // A marker left in the shared temporary folder by an earlier run would turn free_at on and fail
  // the first checks.
  std::filesystem::remove(index.data_dir / "free-at");
  for (const Case& c : cases) {
    PostingContext context =
        new_posting_context(accounts, index, kinds, state, 1, 3,
                            server_fixed_date(c.date.year, c.date.month, c.date.day));
    EXPECT_EQ(var_get(context.variables, 'W', 'R').number(), c.weekday) << c.date.day;
    EXPECT_EQ(var_get(context.variables, 'D', 'R').number(), c.date.day);
    EXPECT_EQ(var_get(context.variables, 'Y', 'R').number(), 2024);
    EXPECT_FALSE(context.free_at);
  }
  // The marker is empty: that the file exists is enough, its content does not matter.
  ASSERT_TRUE(platform::write_file(index.data_dir / "free-at", std::string_view("")));
  EXPECT_TRUE(
      new_posting_context(accounts, index, kinds, state, 1, 3, server_fixed_date(2024, 1, 15))
          .free_at);
  std::filesystem::remove_all(index.data_dir);
}

TEST(AccountMonthTest, SwitchMovesPendingIntoItsMonth) {
  AccountTree tree = sample_chart();
  const std::size_t i = *find_account(tree, "90");
  AccountRecord& r = account_node_mut(tree, i).record;
  r.set_pending_month(2);
  r.set_pending_debit(100);
  // 0x1FFE sets bits 1 to 12, one for each month, so every month starts out masked and the switch
  // has to clear the bits it needs.
  r.set_debit_mask(0x1FFE);
  r.set_credit_mask(0x1FFE);
  r.rest.set_month_credit(2, 7);  // an old slot value, masked: must stay masked
  // The pending debit of 100 goes to slot 2 and unmasks it. The pending credit is zero, so its
  // month stays masked and the old 7 never reaches the turnover.
  switch_account_month(tree, i, 3);
  const AccountRecord& after = tree.node(i).record;
  EXPECT_EQ(after.rest.month_debit(2), 100);
  EXPECT_FALSE(month_masked(after.debit_mask(), 2));
  EXPECT_TRUE(month_masked(after.credit_mask(), 2));
  EXPECT_TRUE(month_masked(after.debit_mask(), 3));
  EXPECT_TRUE(month_masked(after.credit_mask(), 3));
  for (int k = 1; k <= 9; ++k) EXPECT_TRUE(month_masked(after.extra_mask(k), 3)) << k;
  EXPECT_EQ(after.pending_debit(), 0);
  EXPECT_EQ(after.pending_credit(), 0);
  EXPECT_EQ(after.pending_month(), 3);
  EXPECT_EQ(debit_turnover(tree.node(i), 1, 12), 100);
  EXPECT_EQ(credit_turnover(tree.node(i), 1, 12), 0);
}

TEST(AccountMonthTest, SwitchToThePendingMonthDropsItsTurnovers) {
  // Posting a month again from the journal must not count its earlier postings twice.
  AccountTree tree = sample_chart();
  const std::size_t i = *find_account(tree, "90");
  switch_account_month(tree, i, 4);
  add_debit_turnover(tree, i, 30);
  add_credit_turnover(tree, i, 5);
  // Opening month 4 a second time discards the pending 30 and 5 instead of storing them. The next
  // 30 then gives 30 and not 60, and the credit is back at 0.
  switch_account_month(tree, i, 4);
  add_debit_turnover(tree, i, 30);
  EXPECT_EQ(debit_turnover(tree.node(i), 4, 4), 30);
  EXPECT_EQ(credit_turnover(tree.node(i), 4, 4), 0);
  EXPECT_EQ(tree.node(i).record.pending_month(), 4);
}

// A rebuild that begins at a later month opens months whose slots an earlier run filled: what
// they held is cleared, so the record is the one a rebuild from January makes.
TEST(AccountMonthTest, TheMonthOpenedStartsWithEmptySlots) {
  AccountTree tree = sample_chart();
  const std::size_t i = *find_account(tree, "90");
  AccountRecord& r = account_node_mut(tree, i).record;
  // Pending month 3 moves forward into month 4, and pending month 4 opens the same month again.
  // Both ways must clear the debit, credit and extra slots of month 4.
  for (const std::uint64_t pending : {std::uint64_t{3}, std::uint64_t{4}}) {
    SCOPED_TRACE(pending);
    r.set_pending_month(static_cast<Byte>(pending));
    r.rest.set_month_debit(4, 60);
    r.rest.set_month_credit(4, 6);
    r.rest.set_extra_month_value(2, 4, 9);
    switch_account_month(tree, i, 4);
    const AccountRecord& after = tree.node(i).record;
    EXPECT_EQ(after.rest.month_debit(4), 0);
    EXPECT_EQ(after.rest.month_credit(4), 0);
    EXPECT_EQ(after.rest.extra_month_value(2, 4), 0);
  }
}

TEST(AccountMonthTest, NaNPendingIsStoredAndZeroIsNot) {
  AccountTree tree = sample_chart();
  const std::size_t i = *find_account(tree, "90");
  switch_account_month(tree, i, 1);
  // NaN compares unequal to zero, so it counts as a turnover and is stored unmasked, while the
  // untouched credit of zero stays masked.
  add_debit_turnover(tree, i, std::nan(""));
  switch_account_month(tree, i, 2);
  const AccountRecord& r = tree.node(i).record;
  EXPECT_FALSE(month_masked(r.debit_mask(), 1));
  EXPECT_TRUE(std::isnan(r.rest.month_debit(1)));
  EXPECT_TRUE(month_masked(r.credit_mask(), 1));
}

TEST(AccountMonthTest, TurnoverReachesEveryAncestorAndLeavesSnapshotsAlone) {
  AccountTree tree = sample_chart();
  // The copy is taken before the postings and must still show zero afterwards, whatever the two
  // trees share until one of them is changed.
  const AccountTree snapshot = tree;
  // The debit climbs from 41.2 to 41 to the root and touches neither the sibling 41.1 nor account
  // 60, which gets only the credit.
  add_debit_turnover(tree, *find_account(tree, "41.2"), 25);
  add_credit_turnover(tree, *find_account(tree, "60.1"), 25);
  EXPECT_EQ(account(tree, "41.2").record.pending_debit(), 25);
  EXPECT_EQ(account(tree, "41").record.pending_debit(), 25);
  EXPECT_EQ(tree.node(0).record.pending_debit(), 25);
  EXPECT_EQ(tree.node(0).record.pending_credit(), 25);
  EXPECT_EQ(account(tree, "41.1").record.pending_debit(), 0);
  EXPECT_EQ(account(tree, "60").record.pending_debit(), 0);
  EXPECT_EQ(snapshot.node(0).record.pending_debit(), 0);
}

TEST_F(PostingTest, CaptureTakesThePendingTurnoversAndFinalExtraValues) {
  build_kind({"41.1 60.1"});
  ASSERT_EQ(post(40), std::nullopt);
  AccountRecord& r = account_node_mut(accounts_, *find_account(accounts_, "41.1")).record;
  // Opening month 1 masked the extra values, so parameter 2 is unmasked below to count as final.
  // Parameter 3 keeps its mask and is captured as 0 despite the 8 in its slot.
  r.rest.set_extra_month_value(2, 1, 9);
  r.set_extra_mask(2, 0);
  r.rest.set_extra_month_value(3, 1, 8);  // masked: captured as 0
  capture_working_day_balances(context_);
  EXPECT_TRUE(context_.captured);
  const AccountRecord& after = account(accounts_, "41.1").record;
  EXPECT_EQ(after.day_pending_debit(), 40);
  EXPECT_EQ(account(accounts_, "60").record.day_pending_credit(), 40);
  EXPECT_EQ(after.rest.extra_day_value(2), 9);
  EXPECT_EQ(after.rest.extra_day_value(3), 0);
}

// --- Posting lines ----------------------------------------------------------------------------

TEST_F(PostingTest, PlainLinePostsBothSidesTheirAncestorsAndTheCrossMatrix) {
  build_kind({"41.1 60.2"});
  ASSERT_EQ(post(100), std::nullopt);
  EXPECT_EQ(debit("41.1"), 100);
  EXPECT_EQ(debit("41"), 100);
  EXPECT_EQ(credit("60.2"), 100);
  EXPECT_EQ(credit("60"), 100);
  EXPECT_EQ(accounts_.node(0).record.pending_debit(), 100);
  EXPECT_EQ(cross_cell_sum(state_.cross, "41.1", "60.2", 1, 1), 100);
  // The pair of parent accounts has a cell of its own with the same amount. Cells are ordered
  // debit first, so the reversed pair below stays at 0.
  EXPECT_EQ(cross_cell_sum(state_.cross, "41", "60", 1, 1), 100);
  EXPECT_EQ(cross_cell_sum(state_.cross, "60.2", "41.1", 1, 1), 0);
}

TEST_F(PostingTest, AmountForms) {
  write("PROG.RPT", "x=3\r\n$=5\r\n");
  struct Case {
    std::string line;
    double expected;
  };
  // On an amount of 100, the factor 0.18 gives 18. On day 5 the expression gives 5*2+1 = 11, which
  // is the amount itself and is not multiplied by the document's.
  const std::vector<Case> cases = {
      {"90 62.1 0.18", 18},          // a constant factor of the document amount
      {"90 62.1 (DC*2+1)", 11},      // the program's value; DC is the day
      {"90 62.1 ('x')", kNoNumber},  // a text value: the no-number marker
      {"90 62.1 PROG", 5},           // a named program: "$" (the cell A@) after the run
  };
  for (const Case& c : cases) {
    build_kind({c.line});
    ASSERT_EQ(post(100), std::nullopt) << c.line;
    EXPECT_EQ(debit("90"), c.expected) << c.line;
  }
}

TEST_F(PostingTest, ProgramErrorEndsTheOperationWithItsText) {
  // The failing line comes first, so the zero debit of 41.1 shows that the lines after an error
  // are not run.
  build_kind({"90 62.1 ([SQRT(-1)])", "41.1 60.1"});
  const std::optional<std::string> error = post(100);
  ASSERT_TRUE(error);
  // The message is searched for inside the error, which may carry more text around it.
  EXPECT_NE(error->find("Коpень из отpицательного числа"), std::string::npos) << *error;
  EXPECT_EQ(debit("41.1"), 0);
}

// A posting program keeps to its bound alone: its time, past which it stops at its next look-up
// with the time bound's error, and its stop, asked as a run's cancel check, which ends it with
// the interrupt error; either ends its operation. A program that ends keeps its result however
// long it runs, whatever the stop would say after its end.
TEST_F(PostingTest, ItsBoundEndsEndlessProgramsOnly) {
  write("LOOP.RPT", "while 1\r\nendwhile\r\n");
  write("LONG.RPT", "while i < 40000\r\ni = i + 1\r\nendwhile\r\n$ = 7\r\n");
  const std::string time_bound = "Пpогpамма пpевысила вpемя исполнения (0.5 с)";
  struct Case {
    std::string program;
    int stop_after;  // calls of the stop answered false before it says true; -1: no stop
    bool time_up;    // the time of the bound has passed when the program begins
    std::optional<std::string> error;  // a part of the error
    double debit;
  };
  // LONG ends by itself and keeps its 7 even with a stop set, while LOOP can end only by its
  // bound. With the time already up LONG fails too, as it is still running at the next look at the
  // clock.
  const std::vector<Case> cases = {
      {"LONG", -1, false, std::nullopt, 7},
      {"LONG", 1000, false, std::nullopt, 7},
      {"LOOP", 3, false, std::string(kProgramInterrupted), 0},
      {"LOOP", 0, false, std::string(kProgramInterrupted), 0},
      {"LOOP", -1, true, time_bound, 0},
      {"LONG", -1, true, time_bound, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program + " " + std::to_string(c.stop_after) + (c.time_up ? " late" : ""));
    build_kind({"90 62.1 " + c.program});
    int asked = 0;
    context_.bound = PostingBound{};
    // The stop refers to locals of this turn, so it must not outlive it; the next turn's
    // build_kind replaces the context that holds it.
    if (c.stop_after >= 0) context_.bound.stop = [&] { return asked++ >= c.stop_after; };
    // The first field is the moment the time runs out, here now, so the program starts late. The
    // 0.5 is the figure that appears in the error text.
    if (c.time_up) context_.bound = PostingBound{platform::monotonic_ns(), 0.5, {}};
    const std::optional<std::string> error = run_operation(context_, operation({"K"}, 100), 1);
    EXPECT_EQ(error.has_value(), c.error.has_value()) << error.value_or("");
    if (c.error && error) {
      EXPECT_NE(error->find(*c.error), std::string::npos) << *error;
    }
    EXPECT_EQ(debit("90"), c.debit);
    if (c.stop_after >= 0) {
      EXPECT_GE(asked, 1) << "asked while it ran";
    }
  }
}

TEST_F(PostingTest, LoopControlLines) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> error;
    double posted;  // debit of 90
  };
  const std::string none = "";
  // A condition holds when it is a number that rounds to 1: 0.6 and 1.4 end the lines, 1.5 rounds
  // to 2 and does not, and a text '1' does not count. A break that holds is a success even as the
  // sole line, whereas a lone continue that holds leaves the operation without lines.
  const std::vector<Case> cases = {
      {{"выход если (0.6)", "90 62.1"}, std::nullopt, 0},
      {{"break if (1.4)", "90 62.1"}, std::nullopt, 0},
      {{"break if (1.5)", "90 62.1"}, std::nullopt, 100},
      {{"break if ('1')", "90 62.1"}, std::nullopt, 100},
      {{"continue if (1)", "90 62.1"}, std::nullopt, 100},
      {{"следующий если (1)"}, std::string(kNoLines), 0},
      {{"break if (1)"}, std::nullopt, 0},
      {{"continue if (0)"}, " Неизвестный дебетуемый счет continue", 0},
  };
  for (const Case& c : cases) {
    build_kind(c.lines);
    EXPECT_EQ(post(100), c.error) << c.lines[0];
    EXPECT_EQ(debit("90"), c.posted) << c.lines[0];
  }
}

TEST_F(PostingTest, ExtraParameterLineSetsTheValueAsOfTheMonth) {
  build_kind({"41.1 ="});
  AccountRecord& r = account_node_mut(accounts_, *find_account(accounts_, "41.1")).record;
  r.rest.set_extra_base(1, 10);
  r.rest.set_extra_month_value(1, 1, 5);
  r.rest.set_extra_month_value(1, 2, 5);
  // 0x1FF8 sets bits 3 to 12, so only months 1 and 2 are unmasked and counted.
  r.set_extra_mask(1, 0x1FF8);  // months 1 and 2 final
  ASSERT_EQ(post(100, 3), std::nullopt);
  const AccountRecord& after = account(accounts_, "41.1").record;
  // The amount is the value wanted at month 3, and the slot holds only the change: 100 - (10 + 5 +
  // 5) = 80.
  EXPECT_EQ(after.rest.extra_month_value(1, 3), 80);
  EXPECT_FALSE(month_masked(after.extra_mask(1), 3));
  EXPECT_EQ(extra_param_value(&accounts_, "41.1", 3, 1), 100);
  EXPECT_EQ(debit("41.1"), 0);  // no turnover
  EXPECT_EQ(state_.cross.cell_count(), 0u);
}

TEST_F(PostingTest, ExtraParameterNumbers) {
  struct Case {
    std::string credit;
    int param;  // 0: nothing is set
  };
  // A digit from 1 to 9 names the parameter. Repeated signs count one less than their number, so
  // "===" is 2 and "====" is 3, while a single sign is 1 as well. The other forms set nothing and
  // still give no error.
  const std::vector<Case> cases = {
      {"=", 1},   {"==", 1},   {"=1", 1}, {"=2", 2}, {"=9", 9},
      {"===", 2}, {"====", 3}, {"=0", 0}, {"=A", 0}, {"=====", 0},
  };
  for (const Case& c : cases) {
    build_kind({"41.2 " + c.credit});
    ASSERT_EQ(post(50), std::nullopt) << c.credit;
    for (int k = 1; k <= 9; ++k) {
      EXPECT_EQ(extra_param_value(&accounts_, "41.2", 1, k), k == c.param ? 50 : 0)
          << c.credit << " " << k;
    }
  }
}

TEST_F(PostingTest, ExtraParameterLineErrors) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"77 =", " Субсчет 77 отсутствует"},
      {"41 =", " Счет 41 не является субсчетом, его паpаметpы нельзя изменять"},
  };
  // Account 77 does not exist, and 41 has sub-accounts, whose parameters alone may be set.
  for (const Case& c : cases) {
    build_kind({c.line});
    EXPECT_EQ(post(1), c.error) << c.line;
  }
}

TEST_F(PostingTest, AccountErrors) {
  struct Case {
    std::string line;
    std::string error;
    double debit_90;  // the debit stays when the credit side fails
  };
  // The debit is posted before the credit account is looked up and is not taken back, so "90 77"
  // leaves 10 on account 90. The variable in the third case was never set and reads as the number
  // 0, hence the account "0" in the text.
  const std::vector<Case> cases = {
      {"77 60.1", " Неизвестный дебетуемый счет 77", 0},
      {"90 77", " Неизвестный кpедитуемый счет 77", 10},
      {"*XX 90", " Неизвестный дебетуемый счет 0", 0},
      {"62.1 @90", " @-обpащение к кpедитуемому счету 90 без субсчетов", 0},
  };
  for (const Case& c : cases) {
    build_kind({c.line});
    EXPECT_EQ(post(10), c.error) << c.line;
    EXPECT_EQ(debit("90"), c.debit_90) << c.line;
  }
}

TEST_F(PostingTest, ParentAccountDirectlyIsPostedThroughAReferenceIsRefused) {
  // Written out in the line, an account with sub-accounts is accepted. The same 41 reached through
  // a variable is refused further down.
  build_kind({"41 90"});
  ASSERT_EQ(post(10), std::nullopt);
  EXPECT_EQ(debit("41"), 10);

  build_kind({"*AB 90"});
  var_set_text(context_.variables, 'A', 'B', "41");
  // Each operation starts by restoring the fresh variables. Without this call the text just set
  // would be gone before the line reads it.
  keep_fresh_variables(context_);
  EXPECT_EQ(post(10), " Дебетуемый счет 41 состоит из субсчетов");
}

TEST_F(PostingTest, RootAccountInALineIsAnErrorOfTheOperation) {
  // The root gets a code here so that a line can name it at all. It is refused on either side, and
  // nothing reaches its turnover.
  build({cas_kind("K", {"BAL 90"})}, sample_chart("BAL"));
  EXPECT_EQ(post(10), " Дебетуемый счет BAL состоит из субсчетов");
  EXPECT_EQ(accounts_.node(0).record.pending_debit(), 0);
  build({cas_kind("K", {"90 BAL"})}, sample_chart("BAL"));
  EXPECT_EQ(post(10), " Кpедитуемый счет BAL состоит из субсчетов");
}

TEST_F(PostingTest, RememberedCellIsReusedForTheSamePair) {
  build_kind({"41.1 60.1"});
  ASSERT_EQ(post(10), std::nullopt);
  const std::size_t cells = state_.cross.cell_count();
  // Node 0 is the root and node 1 the kind K, whose first child is the posting line. The first
  // post has left the cell of the pair in the compiled line.
  const auto* line = kinds_.node(kinds_.node(1).children[0].index).compiled.get();
  ASSERT_TRUE(line->pair_cell);
  ASSERT_EQ(post(5), std::nullopt);
  // The second post adds to the remembered cells, 10 + 5 = 15 for the pair and for its parents,
  // and creates none.
  EXPECT_EQ(state_.cross.cell_count(), cells);
  EXPECT_EQ(cross_cell_sum(state_.cross, "41.1", "60.1", 1, 1), 15);
  EXPECT_EQ(cross_cell_sum(state_.cross, "41", "60", 1, 1), 15);
}

TEST_F(PostingTest, RememberedCellOfAnotherPairIsNotUsed) {
  // A branch loop posts 41.1, 41.2, 41.3 through one line: three cells.
  build({cas_group("G", {cas_kind("# 41", {"# 90"})})});
  // One compiled line serves three debit accounts in turn, so the cell it remembers belongs to the
  // pass before and must be dropped when the code changes. The parent cell gathers 3 * 7 = 21.
  ASSERT_EQ(run_operation(context_, operation({"G", "# 41"}, 7), 1), std::nullopt);
  for (std::string code : {"41.1", "41.2", "41.3"}) {
    EXPECT_EQ(cross_cell_sum(state_.cross, code, "90", 1, 1), 7) << code;
    EXPECT_EQ(debit(code), 7) << code;
  }
  EXPECT_EQ(cross_cell_sum(state_.cross, "41", "90", 1, 1), 21);
  EXPECT_EQ(credit("90"), 21);
}

TEST_F(PostingTest, CompiledLinesSharedWithASnapshotStayUnchanged) {
  build_kind({"41.1 60.1"});
  // The copy shares its compiled lines with kinds_. Remembering a cell must therefore go into a
  // line of kinds_ alone, or the snapshot would change with it.
  const CasTree snapshot = kinds_;
  ASSERT_EQ(post(10), std::nullopt);
  const std::size_t line = kinds_.node(1).children[0].index;
  EXPECT_TRUE(kinds_.node(line).compiled->pair_cell);
  EXPECT_FALSE(snapshot.node(line).compiled->pair_cell);
}

TEST_F(PostingTest, PostingTextsAreThoseOfTheLineBeingPosted) {
  write("PROG.RPT", "$=1\r\n");
  // The word after the program name is its parameter, which ends up as the third text of the
  // posting.
  build_kind({"41.1 60.1 PROG THIRD"});
  ASSERT_EQ(post(10), std::nullopt);
  EXPECT_EQ(state_.posting.debit_text, "41.1");
  EXPECT_EQ(state_.posting.credit_text, "60.1");
  EXPECT_EQ(state_.posting.third_text, "THIRD");
  EXPECT_TRUE(state_.posting_program);
  // The flag is down again once the operation has ended, while the texts of the last line stay
  // readable.
  EXPECT_FALSE(state_.in_posting);
  EXPECT_EQ(state_.posting.month, 1u);
  EXPECT_EQ(var_get(context_.variables, 'M', 'C').number(), 1);
}

// What an operation's programs and questions set is gone when the next operation of the same
// context starts: each starts from the variables of a fresh context, MC its month.
TEST_F(PostingTest, EveryOperationStartsFromTheVariablesOfAFreshContext) {
  struct Case {
    std::string program;
    double debit;  // of three operations of 10, month 2
  };
  // Each sum is three times one fresh run. The FOR case makes N = 1+2+3 = 6, so 3 * 60 = 180; the
  // WHILE case leaves N at 2, adds 1 and gives 3 * 30 = 90. A value carried over would raise or
  // lower the later runs.
  const std::vector<Case> cases = {
      {"N=N+1\r\n$=$*N\r\n", 30},    // a counter starts at 0 every time
      {"$=YR-2023\r\nYR=0\r\n", 3},  // a preset overwritten comes back
      {"$=MC*$\r\nMC=0\r\n", 60},    // MC is the month again
      {"$=AA+1\r\nAA='x'\r\n", 3},   // a text left in a cell is gone
      // The number steps of a loop, which write the run's own columns, are put back too.
      {"FOR I=1 TO 3\r\nN=N+I\r\nENDFOR\r\n$=$*N\r\n", 180},
      {"WHILE N<2\r\nN=N+1\r\nENDWHILE\r\nN=N+1\r\n$=$*N\r\n", 90},
  };
  for (const Case& c : cases) {
    // The file is read while build_kind compiles the line, so it has to be written first.
    write("CNT.RPT", c.program);
    build_kind({"41.1 60.1 CNT"});
    for (int i = 0; i < 3; ++i) ASSERT_EQ(post(10, 2), std::nullopt) << c.program;
    EXPECT_EQ(debit("41.1"), c.debit) << c.program;
  }
  // An answer of one operation is not seen by the next, of a kind that asks nothing.
  build({cas_group("G", {cas_group("?SA Цена", {cas_kind("K", {"90 62.1 (SA)"})}),
                         cas_kind("L", {"41.1 60.1 (SA+1)"})})});
  // Level 2 is left empty in the path because the question's bytes are written over it.
  const JournalRecord asked =
      with_question_level(operation({"G", "", "K"}, 1), 2, "?Цена", "SA", "7");
  ASSERT_EQ(run_operation(context_, asked, 1), std::nullopt);
  ASSERT_EQ(run_operation(context_, operation({"G", "L"}, 1), 1), std::nullopt);
  EXPECT_EQ(debit("90"), 7);
  // With SA back at 0 the expression gives 1; an answer carried over would make it 8.
  EXPECT_EQ(debit("41.1"), 1);
}

// --- Account references -----------------------------------------------------------------------

TEST_F(PostingTest, HashWithoutBranchLoopStaysAndFailsAsAnAccount) {
  // Outside a branch loop there is no account to put in place of "#", so it is looked up as a code
  // like any other.
  build_kind({"# 90"});
  EXPECT_EQ(post(1), " Неизвестный дебетуемый счет #");
}

TEST_F(PostingTest, HashWithSuffixInABranchLoop) {
  build({cas_kind("# 41", {"#1 90"})});
  EXPECT_EQ(run_operation(context_, operation({"# 41"}, 1), 1),
            "Ошибка: после знака # может идти только пpобел или конец стpоки");
}

TEST_F(PostingTest, VariableReferences) {
  struct Case {
    std::string line;
    std::optional<ExprValue> value;  // of S?
    std::string account;             // debited
  };
  // A one-letter name stands for the cell with "?" as its second character, and its case does not
  // matter. A text beginning with "@" is resolved further as a reference, which takes its account
  // from level 2 of the record.
  const std::vector<Case> cases = {
      {"*S 60.1", ExprValue(89.5), "90"},                    // rounded half away: 90
      {"*s 60.1", ExprValue::of_text(" 4 1 . 2 "), "41.2"},  // blanks removed
      {"*S 60.1", ExprValue::of_text("@60"), "60.2"},        // a reference to 60
  };
  for (const Case& c : cases) {
    build_kind({c.line});
    if (c.value->is_number()) {
      var_set_number(context_.variables, 'S', '?', c.value->number());
    } else {
      var_set_text(context_.variables, 'S', '?', c.value->text());
    }
    keep_fresh_variables(context_);
    ASSERT_EQ(run_operation(context_, operation({"K", at_answer("60.2")}, 3), 1), std::nullopt)
        << c.line;
    EXPECT_EQ(debit(c.account), 3) << c.line;
  }
}

TEST_F(PostingTest, AtReferencesConsumeOneLevelPerCode) {
  build_kind({"41.1 @60", "41.2 @60", "41.3 @62"});
  // The first @60 takes level 2 and the second reuses that answer, so 60.2 gets 4 + 4 = 8. The @62
  // takes level 3, which leaves level 4 as the next.
  const JournalRecord r = operation({"K", at_answer("60.2"), at_answer("62.1")}, 4);
  ASSERT_EQ(run_operation(context_, r, 1), std::nullopt);
  EXPECT_EQ(credit("60.2"), 8);
  EXPECT_EQ(credit("62.1"), 4);
  EXPECT_EQ(context_.next_level, 4u);
  EXPECT_EQ(find_at_reference(state_, "60"), "60.2");
}

TEST_F(PostingTest, AtReferenceChecks) {
  struct Case {
    std::string level;
    bool free_at;
    std::optional<std::string> error;
  };
  // An answer needs the zero byte, then a code that ends at a blank or at the end of the level.
  // Normally it must be a sub-account of 60 or a top-level account. With free_at 41.1 passes as
  // well, but the unknown 77 never does.
  const std::vector<Case> cases = {
      {at_answer("60.1"), false, std::nullopt},
      {at_answer("60.1", "ООО 60.2 Альфа"), false, std::nullopt},  // the code ends at a blank
      {std::string(1, '\0') + "60.1", false, std::nullopt},        // or at the end
      {std::string(1, '\0') + "60.1Альфа", false, std::string(kBadLevel)},
      {std::string(1, '\0') + " 60.1", false, std::string(kBadLevel)},
      {at_answer("90"), false, std::nullopt},  // a top-level account passes the check
      {at_answer("41.1"), false, std::string(kBadLevel)},
      {at_answer("41.1"), true, std::nullopt},
      {at_answer("77"), true, std::string(kBadLevel)},
      {"60.1", false, std::string(kBadLevel)},  // no 0x00 in front
      {"", false, std::string(kBadLevel)},
  };
  for (const Case& c : cases) {
    build_kind({"@60 62.1"});
    // The flag is set after build_kind, since that makes a new context and would reset it.
    context_.free_at = c.free_at;
    const JournalRecord record = operation({"K", c.level}, 1);
    EXPECT_EQ(run_operation(context_, record, 1), c.error) << c.level << " " << c.free_at;
    // Entry judges the level before the operation is kept, as the posting does.
    const KindPlace place{kinds_.node(0).children.front().index, 2, ""};
    // Runs the same check from the kind's node and level 2 without posting, and must give the same
    // answer as run_operation for each case.
    EXPECT_EQ(refused_at_level(accounts_, kinds_, place, record, [&c] { return c.free_at; }),
              c.error)
        << c.level << " " << c.free_at;
  }
}

// What entry judges of the "@" levels follows the posting through the lines: one level per new
// code, a parent account refused as a side, and nothing judged past a variable's word.
TEST_F(PostingTest, EntryJudgesTheLevelsAsThePostingMeetsThem) {
  struct Case {
    std::vector<std::string> lines;
    std::vector<std::string> levels;  // the answers after the kind
    std::optional<std::string> error;
  };
  // In the second case 60.2 is offered where a sub-account of 62 is due. In the fourth, 60 passes
  // as a top-level answer but is refused as a side because it has sub-accounts. In the last, *AB
  // ends the judging, so the wrong 41.1 on the next line is not reported.
  const std::vector<Case> cases = {
      {{"41.1 @60", "41.2 @60", "@62 90"}, {at_answer("60.1"), at_answer("62.1")}, std::nullopt},
      {{"41.1 @60", "@62 90"}, {at_answer("60.1"), at_answer("60.2")}, std::string(kBadLevel)},
      {{"@62 41.1"}, {at_answer("90")}, std::nullopt},  // a top-level account of its own
      {{"41.1 @60"}, {at_answer("60")}, " Кpедитуемый счет 60 состоит из субсчетов"},
      {{"41.1 *AB", "41.1 @60"}, {at_answer("41.1")}, std::nullopt},
  };
  for (const Case& c : cases) {
    build_kind(c.lines);
    std::vector<std::string> path = {"K"};
    path.insert(path.end(), c.levels.begin(), c.levels.end());
    const JournalRecord record = operation(path, 1);
    const KindPlace place{kinds_.node(0).children.front().index, 2, ""};
    EXPECT_EQ(refused_at_level(accounts_, kinds_, place, record, [] { return false; }), c.error)
        << c.lines.front();
    if (c.lines.front() == "41.1 *AB") continue;  // the posting reads a variable entry cannot
    EXPECT_EQ(run_operation(context_, record, 1), c.error) << c.lines.front();
  }
}

// The variables a dispatcher keeps between postings start every context as a fresh one would:
// what the last posting wrote is put back, and a new date makes them anew.
TEST_F(PostingTest, KeptVariablesStartEveryContextFresh) {
  // Each cell checked below is changed by this program after the sum is computed, so a cell that
  // is not put back shows in the next context or in the total.
  write("CNT.RPT", "N=N+1\r\n$=$*N\r\nYR=0\r\nAA='x'\r\n");
  build_kind({"41.1 60.1 CNT"});
  KeptPostingVariables kept;
  for (int i = 0; i < 3; ++i) {
    context_ = new_posting_context(accounts_, index_, kinds_, state_, 1, 15,
                                   server_fixed_date(2024, 1, 15), &kept);
    EXPECT_EQ(var_get(context_.variables, 'N', '?').number(), 0) << i;
    EXPECT_EQ(var_get(context_.variables, 'Y', 'R').number(), 2024) << i;
    EXPECT_FALSE(var_get(context_.variables, 'A', 'A').is_text()) << i;
    ASSERT_EQ(post(10), std::nullopt);
    // Must run before the next context is made from kept, as this hands over what the posting has
    // changed.
    give_back_posting_variables(context_, kept);
  }
  // Three runs with N at 1 each give 3 * 10; a counter kept between them would give 10 + 20 + 30.
  EXPECT_EQ(debit("41.1"), 30);
  context_ = new_posting_context(accounts_, index_, kinds_, state_, 1, 16,
                                 server_fixed_date(2024, 1, 16), &kept);
  // The kept variables were made for the 15th. The new date must win over them, and the counter
  // must be fresh as well.
  EXPECT_EQ(var_get(context_.variables, 'D', 'R').number(), 16);
  EXPECT_EQ(var_get(context_.variables, 'N', '?').number(), 0);
}

TEST_F(PostingTest, AtReferenceErrorsBySide) {
  struct Case {
    std::string line;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"@77 90", " @-обpащение к несуществующему дебетуемому счету 77"},
      {"90 @77", " @-обpащение к несуществующему кpедитуемому счету 77"},
      {"@90 62.1", " @-обpащение к дебетуемому счету 90 без субсчетов"},
  };
  // The reference itself fails before the answer matters: 77 is not in the chart, and 90 has no
  // sub-accounts to choose from.
  for (const Case& c : cases) {
    build_kind({c.line});
    EXPECT_EQ(run_operation(context_, operation({"K", at_answer("60.1")}, 1), 1), c.error);
  }
  // Past the twelfth level there is no answer to take.
  build({cas_group(
      "1",
      {cas_group(
          "2",
          {cas_group(
              "3",
              {cas_group(
                  "4",
                  {cas_group(
                      "5",
                      {cas_group(
                          "6",
                          {cas_group(
                              "7",
                              {cas_group(
                                  "8",
                                  {cas_group(
                                      "9",
                                      {cas_group(
                                          "10",
                                          {cas_group(
                                              "11",
                                              {cas_kind("12", {"@60 90"})})})})})})})})})})})})});
  // The path uses up all twelve levels, so the reference in the line would need a thirteenth.
  const JournalRecord deep =
      operation({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12"}, 1);
  EXPECT_EQ(run_operation(context_, deep, 1), kBadKind);
}

// --- Running an operation ---------------------------------------------------------------------

TEST_F(PostingTest, PathToTheKind) {
  struct Case {
    std::vector<std::string> levels;
    std::optional<std::string> error;
  };
  // The second path names a posting line by its text. It is found among the children but has no
  // lines below it, which is another error than a name that is not found or an empty path.
  const std::vector<Case> cases = {
      {{"G", "k"}, std::nullopt},                 // names compared the folding way
      {{"G", "90 62.1"}, std::string(kNoLines)},  // a posting line itself: no lines
      {{"G", "X"}, std::string(kBadKind)},
      {{}, std::string(kBadKind)},
  };
  for (const Case& c : cases) {
    build({cas_group("G", {cas_kind("K", {"90 62.1"}), cas_line("90 62.1")})});
    EXPECT_EQ(run_operation(context_, operation(c.levels, 2), 1), c.error)
        << (c.levels.empty() ? "" : c.levels.back());
  }
}

TEST_F(PostingTest, ThirteenLevelsDeepIsABadKind) {
  TestCasNode node = cas_kind("13", {"90 62.1"});
  // The tree is wrapped from the inside out, so the last group made, "1", is the outermost and the
  // kind "13" lies below group "12".
  for (int i = 12; i >= 1; --i) node = cas_group(std::to_string(i), {node});
  build({node});
  std::vector<std::string> levels;
  for (int i = 1; i <= 12; ++i) levels.push_back(std::to_string(i));
  // Twelve levels lead only to group "12", and the record has no level left to name the kind below
  // it.
  EXPECT_EQ(run_operation(context_, operation(levels, 1), 1), kBadKind);
}

TEST_F(PostingTest, SixCharacterCodes) {
  struct Case {
    std::string level;
    bool found;
  };
  // After "<" the first six characters decide, with a blank in front of them skipped and the text
  // behind them ignored. A shorter code, another digit or another sign finds nothing.
  const std::vector<Case> cases = {
      {"<123456", true},  {"< 123456 more", true}, {"<12345", false},
      {">123456", false}, {"<123457", false},
  };
  for (const Case& c : cases) {
    build({cas_group("G", {cas_kind("<123456 text", {"90 62.1"})})});
    const auto error = run_operation(context_, operation({"G", c.level}, 1), 1);
    EXPECT_EQ(!error, c.found) << c.level << " " << error.value_or("");
  }
}

TEST_F(PostingTest, QuestionAnswers) {
  struct Case {
    std::string question;  // name of the question node
    std::optional<std::string> text;
    std::string code;  // bytes 11..12 of the level
    std::string answer;
    std::optional<ExprValue> stored;  // in S? or SA; none: the level does not match
  };
  // A one-letter name is stored with "?" as its second character, so "S?" matches and "S " does
  // not. An answer that reads as a number becomes one: 12.5 does, 12,5 stays text. The type given
  // in the node's text keeps even 12.5 as text. Blanks after the question mark are skipped and the
  // name is folded to capitals.
  const std::vector<Case> cases = {
      {"?S Цена", std::nullopt, "S?", "12.5", ExprValue(12.5)},
      {"?S Цена", std::nullopt, "S ", "12.5", std::nullopt},
      {"?S Цена", std::nullopt, "S?", "12,5", ExprValue::of_text("12,5")},
      {"?S Цена", "тип·s", "S?", "12.5", ExprValue::of_text("12.5")},
      {"? sa Цена", std::nullopt, "SA", "7", ExprValue(7.0)},
  };
  for (const Case& c : cases) {
    TestCasNode question = cas_group(c.question, {cas_kind("K", {"90 62.1"})});
    question.text = c.text;
    build({cas_group("G", {question, cas_line("90 60.1")})});
    const JournalRecord r =
        with_question_level(operation({"G", "", "K"}, 1), 2, "?Цена", c.code, c.answer);
    const auto error = run_operation(context_, r, 1);
    if (!c.stored) {
      EXPECT_EQ(error, kBadKind) << c.code;
      continue;
    }
    ASSERT_EQ(error, std::nullopt) << c.question << " " << c.answer;
    // The two bytes written into the level are also the name of the cell that holds the answer.
    EXPECT_EQ(var_get(context_.variables, c.code[0], c.code[1]), *c.stored) << c.answer;
  }
}

TEST_F(PostingTest, MalformedQuestionNames) {
  struct Case {
    std::string question;
    std::string error;
  };
  // The name after "?" has one or two characters, a Latin letter first and then a letter or digit,
  // and a blank must follow. Each case breaks one of these rules, and the first has no name at
  // all.
  const std::vector<Case> cases = {
      {"?   ", " Пустая стpока вопpоса"},
      {"?1A Цена", " После ? должно идти имя пеpеменной (с латинской буквы)"},
      {"?S- Цена", " Втоpой символ пеpеменной должен быть латинской буквой или цифpой"},
      {"?SAB Цена", " После имени пеpеменной должен идти пpобел"},
  };
  for (const Case& c : cases) {
    build({cas_group("G",
                     {cas_group(c.question, {cas_kind("K", {"90 62.1"})}), cas_line("90 60.1")})});
    const JournalRecord r =
        with_question_level(operation({"G", "", "K"}, 1), 2, "?Цена", "S?", "1");
    EXPECT_EQ(run_operation(context_, r, 1), c.error) << c.question;
  }
}

TEST_F(PostingTest, BranchLoopPassesEachStartWithAnEmptyTextMap) {
  // Each pass resolves @60 again, from the next level.
  build({cas_kind("# 41", {"# @60"})});
  // Account 41 has three sub-accounts, so three passes take levels 2, 3 and 4 and leave 5 as the
  // next. Reusing the first answer, as lines of one pass do, would put all 30 on 60.1 instead of
  // 20 and 10.
  const JournalRecord r =
      operation({"# 41", at_answer("60.1"), at_answer("60.2"), at_answer("60.1")}, 10);
  ASSERT_EQ(run_operation(context_, r, 1), std::nullopt);
  EXPECT_EQ(credit("60.1"), 20);
  EXPECT_EQ(credit("60.2"), 10);
  EXPECT_EQ(context_.next_level, 5u);
  // The index counts from 0, so after the third and last pass it is 2.
  EXPECT_EQ(context_.branch_index, 2u);
}

TEST_F(PostingTest, BranchLoopErrors) {
  struct Case {
    std::vector<TestCasNode> kinds;
    std::vector<std::string> levels;
    std::string error;
  };
  // A loop needs a top-level account that exists and has sub-accounts, and its name must follow
  // the "#". The last case nests one loop in another, which is refused on the way down the path.
  const std::vector<Case> cases = {
      {{cas_kind("# 41.1", {"# 90"})},
       {"# 41.1"},
       "Ошибка: в ветви-цикле упомянут не счет, а субсчет 41.1"},
      {{cas_kind("# 90", {"# 62.1"})},
       {"# 90"},
       "Ошибка: упомянутый в ветви-цикле счет 90 не имеет субсчетов"},
      {{cas_kind("# 77", {"# 90"})},
       {"# 77"},
       "Ошибка: отсутствует упомянутый в ветви-цикле счет 77"},
      {{cas_kind("#  ", {"# 90"})},
       {"#  "},
       "Ошибка: в описании ветви-цикла после знака # нет имени счета"},
      {{cas_group("# 41", {cas_kind("# 60", {"# 90"})})},
       {"# 41", "# 60"},
       "Ошибка: ветвь-цикл встpечается в этом виде опеpации более одного pаза"},
  };
  for (const Case& c : cases) {
    build(c.kinds);
    EXPECT_EQ(run_operation(context_, operation(c.levels, 1), 1), c.error) << c.levels[0];
  }
}

// --- Primary documents ------------------------------------------------------------------------

class DocumentTest : public PostingTest {
 protected:
  void SetUp() override {
    // The base part comes first because it empties and creates dir_, where the programs and the
    // folder below are then put.
    PostingTest::SetUp();
    write("ORDER.RPT", "x=1\r\n");
    write("BAD.RPT", "x=[SQRT(-1)]\r\n");
    // The tests post in month 3, and the files of document CAAB-007 are expected in this folder.
    std::filesystem::create_directories(dir_ / "TXA" / "C-MAR");
  }
  // An operation whose text carries the stamp and the number AAB-007.
  JournalRecord stamped(std::string_view stamp) {
    std::string text = "Счет·Иванов";
    // Pads by characters, not bytes, because Cyrillic letters take two bytes in UTF-8. The stamp
    // then fills characters 38 to 47 and the document number follows it.
    text += std::string(36 - utf8_length(text), ' ');
    text += "·" + std::string(stamp) + "·CAAB-007";
    JournalRecord r = operation({"K"}, 100);
    r.store_text(text);
    return r;
  }
  std::string file(std::string_view ext) {
    auto bytes = platform::read_file(dir_ / "TXA" / "C-MAR" / ("CAAB-007." + std::string(ext)));
    // A missing file gives a marker text, so that it can be told from a file that exists and is
    // empty.
    return bytes ? cp866_to_string(*bytes) : "<none>";
  }
  const std::string stars_ = std::string(40, '*');
};

TEST_F(DocumentTest, FirstDocumentThenTheSameStampThenANewOne) {
  build_kind({"создать документ ORDER", "90 62.1"});
  ASSERT_EQ(run_operation(context_, stamped("0103101500"), 3), std::nullopt);
  // The history starts with the stamp, closed by a line of 40 stars. The program prints nothing,
  // so the document is empty, and the temporary file is gone.
  EXPECT_EQ(file("DES"), "0103101500\r\n" + stars_ + "\r\n");
  EXPECT_EQ(file("TXA"), "");
  EXPECT_EQ(file("TMP"), "<none>");
  EXPECT_EQ(debit("90"), 100);  // the document line counts and the next line follows

  // A user edit of the document survives a posting with the same stamp.
  write("TXA/C-MAR/CAAB-007.TXA", "line 1\r\nline 2");
  ASSERT_EQ(run_operation(context_, stamped("0103101500"), 3), std::nullopt);
  EXPECT_EQ(file("TXA"), "line 1\r\nline 2");

  ASSERT_EQ(run_operation(context_, stamped("0203111500"), 3), std::nullopt);
  EXPECT_EQ(file("DES"),
            "0203111500\r\n" + stars_ + "\r\n0103101500\r\nline 1\r\nline 2\r\n" + stars_ + "\r\n");
  EXPECT_EQ(file("TXA"), "");
}

// Every file a document changes is handed to the hook before it changes; a hook that fails
// ends the operation with its message and nothing is written.
TEST_F(DocumentTest, FilesGoToTheHookBeforeTheyChange) {
  struct Case {
    bool hook_fails;
    std::string stamp;  // a new one each time: a known stamp makes no document
    std::optional<std::string> error;
    std::string des;
  };
  // The failing case expects no history file at all, because the hook is asked before the first
  // write and its message becomes the operation's error.
  const std::vector<Case> cases = {
      {false, "0103101500", std::nullopt, "0103101500\r\n" + stars_ + "\r\n"},
      {true, "0203101500", "копия не сделана", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hook_fails);
    // Files left by the first case would add " was there" to the names handed over in the second
    // and give it a history to read.
    std::filesystem::remove(dir_ / "TXA" / "C-MAR" / "CAAB-007.DES");
    std::filesystem::remove(dir_ / "TXA" / "C-MAR" / "CAAB-007.TXA");
    build_kind({"создать документ ORDER", "90 62.1"});
    std::vector<std::string> handed;
    context_.before_write = [&](const std::filesystem::path& path) -> Status {
      // Checking for the file here proves the order: the expected names carry no suffix, so each
      // was handed over before it was created.
      handed.push_back(path.filename().string() + (platform::exists(path) ? " was there" : ""));
      if (c.hook_fails) return fail(std::string("копия не сделана"));
      return {};
    };
    EXPECT_EQ(run_operation(context_, stamped(c.stamp), 3), c.error);
    EXPECT_EQ(file("DES"), c.des);
    // After the refusal of the history file the other two are never offered. Otherwise the order
    // is history, document, temporary file.
    const std::vector<std::string> expected =
        c.hook_fails ? std::vector<std::string>{"CAAB-007.DES"}
                     : std::vector<std::string>{"CAAB-007.DES", "CAAB-007.TXA", "CAAB-007.TMP"};
    EXPECT_EQ(handed, expected);
  }
}

TEST_F(DocumentTest, StampKnownFromTheHistoryFileMakesNoNewDocument) {
  build_kind({"create document ORDER"});
  // The history is written by hand and the context is new, so the stamp can be recognised only by
  // reading this file.
  write("TXA/C-MAR/CAAB-007.DES", "0103101500\r\n");
  write("TXA/C-MAR/CAAB-007.TXA", "kept");
  ASSERT_EQ(run_operation(context_, stamped("0103101500"), 3), std::nullopt);
  EXPECT_EQ(file("TXA"), "kept");
  EXPECT_EQ(file("DES"), "0103101500\r\n");
}

TEST_F(DocumentTest, FailingProgramLeavesItsErrorAtTheEnd) {
  build_kind({"create document BAD"});
  // A failing document program does not fail the operation; its error text goes into the document
  // after whatever the program had printed, here nothing.
  ASSERT_EQ(run_operation(context_, stamped("0103101500"), 3), std::nullopt);
  const std::string txa = file("TXA");
  ASSERT_TRUE(txa.starts_with("\r\n* * * ")) << txa;
  EXPECT_NE(txa.find("Коpень из отpицательного числа\r\n"), std::string::npos) << txa;
  EXPECT_TRUE(state_.posting_program);  // restored after the document program
}

// A document program that its bound ends ends its operation, where any other error of it only
// marks the document.
TEST_F(DocumentTest, ABoundThatEndsItsProgramEndsTheOperation) {
  write("ENDLESS.RPT", "while 1\r\nendwhile\r\n");
  build_kind({"create document ENDLESS", "90 62.1"});
  // The time is up when the document program starts, so the endless loop stops at its first look
  // at the clock.
  context_.bound = PostingBound{platform::monotonic_ns(), 0.5, {}};
  const std::optional<std::string> error = run_operation(context_, stamped("0103101500"), 3);
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("Пpогpамма пpевысила вpемя исполнения (0.5 с)"), std::string::npos)
      << *error;
  // The posting line after the document must not run, unlike after an ordinary program error.
  EXPECT_EQ(debit("90"), 0);
}

TEST_F(DocumentTest, TextWithoutATenCharacterStampMakesNoDocument) {
  build_kind({"create document ORDER"});
  // One stamp of nine characters and one of eleven, either side of the ten that are required.
  for (std::string stamp : {"010310150", "01031015000"}) {
    std::string text = "Счет·Иванов";
    // The padding shrinks as the stamp grows, so it ends at character 47 in both cases, as in
    // stamped. Only its length differs from a text that makes a document.
    text += std::string(47 - utf8_length(text) - utf8_length(stamp) - 1, ' ');
    JournalRecord r = operation({"K"}, 1);
    r.store_text(text + "·" + stamp + "·CAAB-007");
    ASSERT_EQ(run_operation(context_, r, 3), std::nullopt);
  }
  // The operations succeed without a message, so the empty folder is what shows that no file was
  // written.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "TXA" / "C-MAR"));
}

}  // namespace
}  // namespace qor
