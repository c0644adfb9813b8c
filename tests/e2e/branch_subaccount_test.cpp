// A sub-account under an account that a kind's branch loop walks with lines that take "@"
// answers, through a real box: an operation of such a kind keeps one pass's answers for each
// sub-account the account had when it was entered, and a pass for a new one would find no level
// and stop every balance of every user at every rebuild. A refuses the sub-account only while
// the journal keeps such an operation, for the clerk who needs no right for it and for the
// administrator alike; every other A is taken as before, and after the refusal and a restart
// every balance is answered. K, in the same way, keeps a sub-account the loop walks before
// another, whose removal would move each later pass onto the answers of the pass before it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/levels_server.hpp"
#include "support/report_text.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using testing::account_level;
using testing::account_reference;

// The loop over 41 whose line credits a sub-account of 60 chosen at entry, one for each pass.
const TestOperation kLoopWithLevels{
    1, 10, {"Loops", "# 41", account_level("60.1"), account_level("60.2")}, 5.0, "цикл", "ADMIN"};
// A loop over 41 whose line takes no answer: a new pass posts 41.3 against 50.
const TestOperation kLoopWithoutLevels{1, 10, {"Plain", "# 41"}, 3.0, "пpосто", "ADMIN"};
// The same loop a group above its kind.
const TestOperation kLoopAboveItsKind{
    1,   10,     {"Outer", "# 41", "Deep", account_level("60.1"), account_level("60.2")},
    4.0, "выше", "ADMIN"};
// A kind without a loop that takes "@" answers.
const TestOperation kNoLoop{
    1, 12, {"Loops", "At", account_level("41.1"), account_level("60.1")}, 2.0, "без", "ADMIN"};

TestOperation in_month(int month, TestOperation operation) {
  operation.month = month;
  return operation;
}

std::string refusal_for(std::string_view key) {
  return fmt::format(
      "E-15: по субсчетам счета 41 идет ветвь-цикл с @-обpащением опеpации {}, и для нового "
      "субсчета в ней нет выбоpа счета; сначала удалите опеpации этого вида (D {}), затем "
      "создайте субсчет и введите их снова",
      key, key);
}

class BranchSubaccount : public testing::LevelsServerTest {
 protected:
  void make_base(std::vector<TestOperation> operations) {
    write_levels_base(
        {cas_group("Loops", {cas_kind("At", {"@41 @60"}), cas_kind("# 41", {"# @60"})}),
         cas_group("Plain", {cas_kind("# 41", {"# 50"})}),
         cas_group("Outer", {cas_group("# 41", {cas_kind("Deep", {"# @60"})})})},
        std::move(operations));
  }

  // Every user's balance and the administrator's report, none of them an error, and no rebuild
  // of the starts so far stopped.
  void expect_every_balance_answered() {
    LevelsServerTest::expect_every_balance_answered();
    const std::string logs = testing::read_logs(data_);
    EXPECT_EQ(logs.find("Ошибка построения баланса"), std::string::npos) << logs;
  }

  // A base and a box of their own for each case.
  void next_case() {
    stop();
    ++case_;
    data_ = folder_.path() / fmt::format("data{}", case_);
    box_ = folder_.path() / fmt::format("box{}", case_);
    asker_ = testing::ReportAsker(box_, "ADMIN", "K1");
  }

  int case_ = 0;
};

// The refusal is about the journal, not the right: the clerk and the administrator each meet
// it exactly when an operation of a loop over the parent that takes answers is kept.
TEST_F(BranchSubaccount, ASubaccountIsRefusedOnlyWhileAnOperationOfALoopThatTakesLevelsIsKept) {
  struct Case {
    std::string_view what;
    std::vector<TestOperation> journal;
    std::string_view added;  // the A directive
    std::string refusal;     // empty: taken
  };
  const std::vector<Case> cases = {
      {"a loop's operation is kept",
       {kLoopWithLevels, kNoLoop},
       "A ·41·41.3·Новый·",
       refusal_for("AAAA-001")},
      {"a later one among others",
       {kNoLoop, kLoopWithoutLevels, kLoopWithLevels},
       "A ·41·41.3·Новый·",
       refusal_for("AAAA-003")},
      {"kept in a later month",
       {kNoLoop, in_month(2, kLoopWithLevels)},
       "A ·41·41.3·Новый·",
       refusal_for("BAAA-002")},
      {"a loop above its kind",
       {kNoLoop, kLoopAboveItsKind},
       "A ·41·41.3·Новый·",
       refusal_for("AAAA-002")},
      {"no operation of the loop's kind", {kNoLoop}, "A ·41·41.3·Новый·", ""},
      {"the kept loop takes no levels", {kLoopWithoutLevels, kNoLoop}, "A ·41·41.3·Новый·", ""},
      {"another account", {kLoopWithLevels}, "A ·60·60.3·Новый·", ""},
  };
  for (const Case& c : cases) {
    for (const auto& [user, key] : {std::pair{"CLERK", "K2"}, std::pair{"ADMIN", "K1"}}) {
      SCOPED_TRACE(fmt::format("{}, {}", c.what, user));
      next_case();
      make_base(c.journal);
      start();
      const std::string code = c.added == "A ·60·60.3·Новый·" ? "60.3" : "41.3";
      EXPECT_EQ(asker_.ask_as(user, key, c.added),
                c.refusal.empty() ? fmt::format("субсчет {} создан", code) : c.refusal);
      start();
      expect_every_balance_answered();
    }
  }
}

// What an administrator does instead: the operation goes first, then the sub-account, then the
// operation again with an answer for the new pass.
TEST_F(BranchSubaccount, TheOperationDeletedTheSubaccountIsTakenAndTheOperationEnteredAgain) {
  make_base({kLoopWithLevels});
  start();
  EXPECT_EQ(asker_.ask("A ·41·41.3·Новый·"), refusal_for("AAAA-001"));
  EXPECT_EQ(asker_.ask("D AAAA-001"), "удалено");
  EXPECT_EQ(asker_.ask("A ·41·41.3·Новый·"), "субсчет 41.3 создан");
  const std::string entered = asker_.ask(
      fmt::format("O MC=1 DC=10 5 ·Loops·# 41·{}·{}·{}···цикл·", account_reference("60.1"),
                  account_reference("60.2"), account_reference("60.1")));
  EXPECT_TRUE(entered.starts_with("AAAA-") && entered.ends_with(' ')) << entered;
  start();
  expect_every_balance_answered();
  // The passes over 41.1 and the new 41.3 both credit 60.1.
  EXPECT_EQ(asker_.number("[OK('60.1',1,3)]"), 10.0);
  EXPECT_EQ(asker_.number("[OD('41.3',1,3)]"), 5.0);
}

// The look sees what the same request wrote before it: an O of the loop's kind and then the A in
// one request is refused and undoes the O with it; the A first and then an O with an answer for
// each of the three passes is taken whole.
TEST_F(BranchSubaccount, AnOperationEnteredEarlierInTheRequestIsSeen) {
  make_base({kNoLoop});
  start();
  const std::string loop = fmt::format("O MC=1 DC=10 5 ·Loops·# 41·{}·{}···цикл·",
                                       account_reference("60.1"), account_reference("60.2"));
  const auto ask = [&](const std::vector<std::string>& lines, std::string_view name) {
    Bytes request;
    for (const std::string& line : lines) request += testing::request_line("ADMIN", "K1", line);
    const std::optional<Bytes> answer = testing::ask_box(box_, name, request);
    return answer ? cp866_to_string(*answer) : std::string("<no answer>");
  };
  const std::string refused = ask({loop, "A ·41·41.3·Новый·"}, "LOOPFIRST");
  EXPECT_NE(refused.find(refusal_for("AAAA-002")), std::string::npos) << refused;
  // The request's O went with the refusal.
  EXPECT_TRUE(asker_.ask("J KEY=AAAA-002").starts_with("E-25: нет опеpации с ключом AAAA-002"));
  const std::string taken =
      ask({"A ·41·41.3·Новый·",
           fmt::format("O MC=1 DC=10 5 ·Loops·# 41·{}·{}·{}···цикл·", account_reference("60.1"),
                       account_reference("60.2"), account_reference("60.2"))},
          "AFIRST");
  EXPECT_NE(taken.find("субсчет 41.3 создан"), std::string::npos) << taken;
  EXPECT_EQ(taken.find("E-"), std::string::npos) << taken;
  start();
  expect_every_balance_answered();
  EXPECT_EQ(asker_.number("[OD('41.3',1,3)]"), 5.0);
}

std::string removal_refusal_for(std::string_view code, std::string_view key) {
  return fmt::format(
      "E-14: по субсчетам счета 41 идет ветвь-цикл с @-обpащением опеpации {}, и без субсчета "
      "{} ее выбоp счетов сместится; сначала удалите опеpации этого вида (D {}), затем удалите "
      "субсчет и введите их снова",
      key, code, key);
}

// K of a sub-account the loop walks before another would have each later pass take the answers
// kept for the pass before it; it is refused while the journal keeps such an operation. Taking
// out the last one moves no pass, and is taken.
TEST_F(BranchSubaccount, ASubaccountBeforeAnotherIsKeptWhileAnOperationOfALoopThatTakesLevelsIs) {
  struct Case {
    std::string_view what;
    std::vector<TestOperation> journal;
    std::string_view removed;
    std::string refusal;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"a loop's operation is kept", {kLoopWithLevels}, "41.1", removal_refusal_for("41.1", "AAAA-001")},
      {"kept in a later month",
       {kLoopWithoutLevels, in_month(2, kLoopWithLevels)},
       "41.1",
       removal_refusal_for("41.1", "BAAA-002")},
      {"the last sub-account", {kLoopWithLevels}, "41.2", ""},
      {"the kept loop takes no levels", {kLoopWithoutLevels}, "41.1", ""},
      {"no operation kept", {}, "41.1", ""},
      {"an account no loop walks", {kLoopWithoutLevels}, "60.1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    next_case();
    make_base(c.journal);
    ASSERT_TRUE(platform::write_file(data_ / "freeacnt", std::string_view()));
    start();
    EXPECT_EQ(asker_.ask(fmt::format("K {}", c.removed)),
              c.refusal.empty() ? fmt::format("субсчет {} удален", c.removed) : c.refusal);
    start();
    expect_every_balance_answered();
    // Each pass of a kept loop still credits the account its own answer chose.
    if (!c.refusal.empty()) {
      EXPECT_EQ(asker_.number("[OK('60.2',1,3)]"), 5.0);
    }
  }
}

// What an administrator does instead: the operation goes first, then the sub-account, then the
// operation again with an answer for each pass left.
TEST_F(BranchSubaccount, TheOperationDeletedTheSubaccountIsRemovedAndTheOperationEnteredAgain) {
  make_base({kLoopWithLevels});
  ASSERT_TRUE(platform::write_file(data_ / "freeacnt", std::string_view()));
  start();
  EXPECT_EQ(asker_.ask("K 41.1"), removal_refusal_for("41.1", "AAAA-001"));
  EXPECT_EQ(asker_.ask("D AAAA-001"), "удалено");
  EXPECT_EQ(asker_.ask("K 41.1"), "субсчет 41.1 удален");
  const std::string entered = asker_.ask(
      fmt::format("O MC=1 DC=10 5 ·Loops·# 41·{}···цикл·", account_reference("60.2")));
  EXPECT_TRUE(entered.starts_with("AAAA-") && entered.ends_with(' ')) << entered;
  start();
  expect_every_balance_answered();
  EXPECT_EQ(asker_.number("[OK('60.1',1,3)]"), 0.0);
  EXPECT_EQ(asker_.number("[OK('60.2',1,3)]"), 5.0);
  EXPECT_EQ(asker_.number("[OD('41.2',1,3)]"), 5.0);
}

}  // namespace
}  // namespace qor
