#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/stores/accounting_state.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

class EvalDirectiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К01"})};
    ASSERT_TRUE(write_test_base(base, folder_.path()));
    auto built = testing::build_test_dispatcher(
        folder_.path(), {.users = RightsTable{testing::test_user("ADMIN", "K1", true)}});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_ = std::make_unique<BasicDispatcher>(std::move(*built));
    ASSERT_TRUE(dispatcher_->knowledge.accounts.has_value());
  }

  void load_accounting_state() {
    dispatcher_->knowledge.accounting_state =
        std::make_shared<AccountingState>(new_accounting_state());
    dispatcher_->marks.balances_stale = 0;
  }

  Result<DirectiveAnswer> run(std::string directive) {
    return dispatch_request(
        *dispatcher_, directive_table(),
        testing::test_request(*dispatcher_, "ADMIN", "K1", std::move(directive)));
  }

  Lines lines(std::string directive) {
    auto answer = run(std::move(directive));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? answer->lines : Lines{"<failure>"};
  }

  testing::TempFolder folder_;
  std::unique_ptr<BasicDispatcher> dispatcher_;
};

const std::string kThree = std::string(9, ' ') + "3." + std::string(22, ' ');
const std::string kTwelveAndAHalf = std::string(8, ' ') + "12.5" + std::string(21, ' ');

TEST_F(EvalDirectiveTest, AnswersOnBothPaths) {
  struct Case {
    std::string directive;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"E 3", {kThree}},
      {"E   12.5", {kTwelveAndAHalf}},
      {"E 'abc'", {"'abc'"}},
      {"e 'a' + 'b'", {"'ab'"}},
      {"E", {"E-04: непpавильная команда"}},
      {"Ex", {"E-04: непpавильная команда"}},
  };
  // Without a chart of accounts the simple host answers; with one, the run context does.
  for (bool full : {false, true}) {
    SetUp();
    if (full) {
      load_accounting_state();
    } else {
      dispatcher_->knowledge.accounts.reset();
    }
    for (const Case& c : cases) {
      EXPECT_EQ(lines(c.directive), c.expected) << c.directive << (full ? " (full)" : " (simple)");
    }
  }
}

// The answer of E leaves the box's disk its reserve as a program's answer does; a reserve larger
// than any disk refuses every answer.
TEST_F(EvalDirectiveTest, AnswersThatWouldTakeTheDisksReserveAreRefused) {
  load_accounting_state();
  dispatcher_->settings.box_dir = folder_.path();
  EXPECT_EQ(lines("E 'abc'"), Lines{"'abc'"});
  dispatcher_->settings.program_limits.disk_reserve = std::uint64_t{1} << 62;
  for (const char* directive : {"E 'abc'", "E 3"}) {
    const Lines answer = lines(directive);
    ASSERT_EQ(answer.size(), 1u) << directive;
    EXPECT_TRUE(answer[0].starts_with("E-27: ")) << answer[0];
    EXPECT_TRUE(answer[0].ends_with(
        "  Пpогpамма заняла бы запас свободного места на диске (4398046511104 Мбайт)"))
        << answer[0];
  }
}

TEST_F(EvalDirectiveTest, FullPathCallsEveryBuiltIn) {
  load_accounting_state();
  EXPECT_EQ(lines("E [abs(-3)]"), Lines{kThree});
  dispatcher_->knowledge.accounts.reset();
  const Lines simple = lines("E [abs(-3)]");
  ASSERT_EQ(simple.size(), 1u);
  EXPECT_NE(simple[0], kThree);
}

TEST_F(EvalDirectiveTest, StoredRebuildErrorStopsTheRequest) {
  load_accounting_state();
  dispatcher_->marks.rebuild_error = "нет файла";
  EXPECT_EQ(lines("E 3"), Lines{"E-02: ошибка постpоения баланса - нет файла"});
}

TEST_F(EvalDirectiveTest, BalancesAreBuiltBeforeTheRunContextIsUsed) {
  // Not loaded yet: the directive rebuilds first, then evaluates over the loaded state.
  EXPECT_EQ(lines("E [abs(-3)]"), Lines{kThree});
  EXPECT_TRUE(dispatcher_->knowledge.accounting_state);
  EXPECT_EQ(dispatcher_->marks.balances_stale, 0);
}

TEST(EvalAnswerTest, QuestionsComeBackAlone) {
  DirectiveAnswer earlier;
  answer_add_line(earlier, "первая");
  DirectiveAnswer menu = earlier;
  add_e_result(std::unexpected(std::string("Q-M: Выбор·один·два")), menu);
  EXPECT_TRUE(menu.lines.empty());
  EXPECT_EQ(menu.pending, "Q-M: Выбор·один·два");
  EXPECT_TRUE(menu.replaced);

  DirectiveAnswer question = earlier;
  add_e_result(std::unexpected(std::string("Q-?: Сколько?")), question);
  EXPECT_EQ(question.lines, Lines{"Q-?: Сколько?"});
  EXPECT_TRUE(question.replaced);

  DirectiveAnswer other = earlier;
  add_e_result(std::unexpected(std::string("0:1 Неожиданный символ")), other);
  EXPECT_EQ(other.lines, (Lines{"первая", "0:1 Неожиданный символ"}));
  EXPECT_FALSE(other.replaced);
}

TEST(EvalAnswerTest, StripTrailingZeros) {
  EXPECT_EQ(strip_trailing_zeros("100.0500"), "100.05  ");
  EXPECT_EQ(strip_trailing_zeros("100"), "1  ");
  EXPECT_EQ(strip_trailing_zeros(""), "");
}

}  // namespace
}  // namespace qor
