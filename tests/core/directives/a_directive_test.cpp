// Directive A: the creating and the editing form, their checks in order, the data disk's reserve
// for a sub-account that needs no right, and the operation kinds compiled again after a change of
// the chart (as for a line dispatched alone).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/stop_flag.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/state_files.hpp"
#include "support/modify_fixture.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using modify_testing::ModifyTest;
using modify_testing::RightsCase;

namespace fs = std::filesystem;

TEST_F(ModifyTest, CreateFormChecksInOrder) {
  // The form is ·parent·code·name·. A parent or code may have up to 10 characters: ten letters
  // pass as a parent and fail only because no such account exists, eleven are refused as
  // malformed. ВСЕ as the parent asks for a first-level account. That, and the first sub-account
  // of an account without any, needs both the right and FREEACNT, so each is refused with either
  // one missing. A sub-account such as 601 cannot be a parent.
  const std::vector<RightsCase> cases = {
      {"60", true, true, "E-11: ошибка команды a"},
      {"Ж", true, true, "E-11: ошибка команды a"},
      {"·60·", true, true, "E-11: ошибка команды A"},
      {"··1·", true, true, "E-11: ошибка команды A"},
      {"··1·Имя·", true, true, "E-12: непpавильно указан пpедок субсчета"},
      {"·   ·1·Имя·", true, true, "E-12: непpавильно указан пpедок субсчета"},
      {"·ABCDEFGHIJK·1·Имя·", true, true, "E-12: непpавильно указан пpедок субсчета"},
      {"·ABCDEFGHIJ·1·Имя·", true, true, "E-14: нет счета ABCDEFGHIJ"},
      {"·60·ЖЖЖЖЖЖЖЖЖЖЖ·Имя·", true, true, "E-13: непpавильно указано обозначение субсчета"},
      {"·60·   ·Имя·", true, true, "E-13: непpавильно указано обозначение субсчета"},
      {"·ВСЕ·80·Имя·", true, false,
       "E-15: нельзя создать счет пеpвого уpовня: нет пpава U или нет FREEACNT"},
      {"·ВСЕ·80·Имя·", false, true,
       "E-15: нельзя создать счет пеpвого уpовня: нет пpава U или нет FREEACNT"},
      {"·601·1·Имя·", true, true, "E-15: счет 601 является субсчетом"},
      {"·50·1·Имя·", false, true,
       "E-15: у счета 50 нет ни одного субсчета; или нет пpава U или нет FREEACNT"},
      {"·50·1·Имя·", true, false,
       "E-15: у счета 50 нет ни одного субсчета; или нет пpава U или нет FREEACNT"},
      {"·60·6 01·Имя·", false, false, "E-16: счет 601 уже есть"},
      {"·60·70a·Имя·", false, false, "E-16: счет 70a уже есть"},
  };
  // The right is passed along with each call.
  expect_refusals(cases, [this](std::string_view args, bool u) { return run_a(args, u); });
}

TEST_F(ModifyTest, CreateFormAddsAccounts) {
  struct Case {
    RightsCase run;
    std::string code;    // of the new account
    std::string parent;  // its parent's
  };
  // The rows run against one chart and build on each other: the second is refused because the
  // first has created 12.
  const std::vector<Case> cases = {
      // A further sub-account needs no right; the blanks inside the code go.
      {{"·60·1 2·Касса·", false, false, "субсчет 12 создан"}, "12", "60"},
      {{"·60·1 2·Касса·", false, false, "E-16: счет 12 уже есть"}, "12", "60"},
      {{"·50·ЖЖЖЖЖЖЖЖЖЖ·Длинный·", true, true, "субсчет ЖЖЖЖЖЖЖЖЖЖ создан"}, "ЖЖЖЖЖЖЖЖЖЖ", "50"},
      {{"·ВСЕ·80·Новый·", true, true, "субсчет 80 создан"}, "80", "ВСЕ"},
  };
  const std::size_t count = count_accounts(tree());
  // The permission file is removed before each row, or one made for an earlier row would still
  // count for a later one.
  for (const Case& c : cases) {
    (void)platform::remove_file(dir() / "freeacnt");
    if (c.run.freeacnt) allow_first_levels();
    EXPECT_EQ(run_a(c.run.args, c.run.u_right), c.run.answer) << c.run.args;
    // This holds for the refused row too: the account it names is there from the row before, under
    // the same parent.
    const auto index = find_account(tree(), c.code);
    ASSERT_TRUE(index) << c.code;
    EXPECT_EQ(tree().node(*index).parent, find_account(tree(), c.parent)) << c.code;
  }
  // A mark, not a count: three accounts were created and it is still 1.
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
  EXPECT_EQ(d_->marks.account_count, count_accounts(tree()));
  // Four rows, of which one is refused.
  EXPECT_EQ(d_->marks.account_count, count + 3);
  EXPECT_EQ(record("12").rest.name(), "Касса");
}

// What a requester without the permission adds to the chart is held to the data disk's reserve:
// a further sub-account is refused once the chart its next save writes would take it (before
// anything changes); one who holds the permission is not held back.
TEST_F(ModifyTest, ASubAccountThatNeedsNoRightIsHeldToTheDataDisksReserve) {
  // More than a disk can have free, so the reserve is always short. In the answer it is given in
  // units of 2^20 bytes: 2^62 / 2^20 = 2^42 = 4398046511104.
  d_->settings.program_limits.disk_reserve = std::uint64_t{1} << 62;
  const AccountTree before = tree();
  EXPECT_EQ(run_a("·60·603·Три·", false),
            "E-96: план счетов занял бы запас свободного места на диске (4398046511104 Мбайт)");
  // Still sharing its nodes with the copy taken before the call shows that the chart was not
  // touched, which the answer alone would not.
  EXPECT_TRUE(tree().shares_nodes_with(before));
  EXPECT_EQ(d_->marks.acnt_dirty, 0);
  // The reserve stays as it is; only the permission and the right are added, and the same command
  // now passes.
  allow_first_levels();
  EXPECT_EQ(run_a("·60·603·Три·", true), "субсчет 603 создан");
}

TEST_F(ModifyTest, ChangesRecompileTheOperationKinds) {
  // Holding the old tree keeps it alive, so a new one cannot get the same address and comparing
  // the pointers really tells whether it was compiled again.
  const std::shared_ptr<CasTree> first = d_->knowledge.cas_tree;
  EXPECT_EQ(run_a("E ·601·BP1=2"), "A E: ·601· BP1=2");
  ASSERT_NE(d_->knowledge.cas_tree, first);

  // A program of a posting line that no longer compiles: A fails, the tree in use stays.
  folder_.write("RATE.RPT", "if a\r\n");
  const std::shared_ptr<CasTree> kept = d_->knowledge.cas_tree;
  const std::string answer = run_a("·60·603·Три·");
  // Only the start of the answer is fixed here; the reason that follows is left open.
  EXPECT_TRUE(answer.starts_with("<failure: ")) << answer;
  EXPECT_EQ(d_->knowledge.cas_tree, kept);
}

TEST_F(ModifyTest, EditFormRefusals) {
  // An empty detail is a command refused for its form alone, with nothing said after the
  // arguments.
  const std::string prefix = "E-11: ошибка команды A E ";
  // Extra parameters are numbered 1 to 9, so NP0 and NP10 are not items at all. Names must stand
  // between separators and numbers must not. A balance can be set only on an account without
  // sub-accounts. AA is rounded before its range is checked: -1.6 becomes -2 and is refused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"E", ""},
      {"E 60", ""},
      {"E ··", ""},
      {"E ·99·N2=·x·", ": счет 99 отсутствует"},
      {"E ·60·", ""},
      {"E ·60·   ", ""},
      {"E ·60·N", ""},
      {"E ·60·XX=1", ""},
      {"E ·60·NP0=·x·", ""},
      {"E ·60·NP10=·x·", ""},
      {"E ·60·NP=·x·", ""},
      {"E ·60·N2 ·x·", ""},
      {"E ·60·N2=", ""},
      {"E ·60·N2=5", ": для N2 должно идти наименование счета, обрамленное ·"},
      {"E ·60·NP3=5", ": для NPn должно идти наименование параметра, обрамленное ·"},
      {"E ·60·N2=·x", ": для N2 должно идти наименование счета, обрамленное ·"},
      {"E ·60·BA=5", ": счет имеет субсчета; нельзя редактировать его остаток"},
      {"E ·601·BA=·5·", ": для BA должно идти число"},
      {"E ·601·AA=·1·", ": для AA должно идти число"},
      {"E ·601·AA=3", ": для AA допустимы только такие числа -1,0,1,2"},
      {"E ·601·AA=-1.6", ": для AA допустимы только такие числа -1,0,1,2"},
      {"E ·601·BP1=·1·", ": для BPn должно идти число"},
  };
  for (const auto& [args, detail] : cases) {
    // Copied anew for each row, so that a change is pinned to the row that made it.
    const AccountTree before = tree();
    EXPECT_EQ(run_a(args), prefix + detail + "\r\n") << args;
    EXPECT_TRUE(tree().shares_nodes_with(before)) << args;
  }
  EXPECT_EQ(d_->marks.acnt_dirty, 0);
}

TEST_F(ModifyTest, EditFormChangesOneItem) {
  EXPECT_EQ(run_a("E ·601·BA=+150.5"), "A E: ·601· BA=+150.5");
  EXPECT_EQ(record("601").opening_balance(), 150.5);
  // The parent moves by the difference: 601 goes from 100 to 150.5, and 60 from 120 to 170.5.
  EXPECT_EQ(record("60").opening_balance(), 170.5);  // 120 + 150.5 - 100
  const double root = tree().node(0).record.opening_balance();
  EXPECT_EQ(run_a("E ·50·BA=7"), "A E: ·50· BA=7");
  EXPECT_EQ(record("50").opening_balance(), 7.0);
  // A first-level account's new balance is not carried on into node 0, the root of the chart.
  EXPECT_EQ(tree().node(0).record.opening_balance(), root);

  EXPECT_EQ(run_a("E ·60·NP9=·Вес·"), "A E: ·60· NP9=Вес");
  EXPECT_EQ(extra_param_name(record("60").rest, 9), "Вес");
  // The item may be written in lower case and with a leading zero: np03 is parameter 3, and the
  // answer repeats it in capitals, zero included. The answer also leaves out the separators around
  // the value.
  EXPECT_EQ(run_a("E ·60·np03=·Цена·"), "A E: ·60· NP03=Цена");
  EXPECT_EQ(extra_param_name(record("60").rest, 3), "Цена");
  EXPECT_EQ(run_a("E ·601·BP2=3.25"), "A E: ·601· BP2=3.25");
  EXPECT_EQ(record("601").rest.extra_base(2), 3.25);
  EXPECT_EQ(run_a("E ·60·N2=·Новое имя·"), "A E: ·60· N2=Новое имя");
  EXPECT_EQ(record("60").rest.name(), "Новое имя");
  // The length is in characters, 5 + 1 + 3; in UTF-8 the name takes 17 bytes.
  EXPECT_EQ(record("60").name_length(), 9);
  // Two separators with nothing between them clear the name, while "N2=" with nothing after it is
  // refused.
  EXPECT_EQ(run_a("E ·60·N2=··"), "A E: ·60· N2=");
  EXPECT_EQ(record("60").rest.name(), "");
  EXPECT_EQ(record("60").name_length(), 0);

  // Halves are rounded to the even neighbour: 1.5 and 2.5 both give 2, 0.5 and -0.5 both give 0.
  // The answer shows the rounded number, and shows -0.5 as "0" without a sign.
  const std::vector<std::tuple<std::string, std::string, Byte>> attributes = {
      {"1.5", "2", kAttributeNew},     {"2.5", "2", kAttributeNew},  {"0.5", "0", kAttributeDebit},
      {"-1", "-1", kAttributePassive}, {"1", "1", kAttributeActive}, {"-0.5", "0", kAttributeDebit},
  };
  for (const auto& [value, shown, byte] : attributes) {
    EXPECT_EQ(run_a("E ·602·AA=" + value), "A E: ·602· AA=" + shown) << value;
    // The number is stored as an attribute byte, so the record is checked as well as the answer.
    // The rows change the same account in turn, each overwriting the attribute the last one set.
    EXPECT_EQ(record("602").attribute(), byte) << value;
  }
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
}

}  // namespace
}  // namespace qor
