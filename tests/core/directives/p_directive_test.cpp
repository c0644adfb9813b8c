// Directive P: the recount switched off and on, and the months it marks stale.
#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/journal_modify_fixture.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/expr_value.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/pas_ops.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using journal_testing::JournalModifyTest;

// Runs the refusals first and the accepted forms after them on one dispatcher. The later
// expectations build on the marks left by the earlier lines, so their order matters.
TEST_F(JournalModifyTest, PSwitchesAndMarks) {
  // A refused line still starts with this text, because the refusal does not undo the switch back
  // to recounting. Of the accepted forms below, "P -" and "P !" answer without it.
  const std::string on = "Пересчет включен";
  BasicDispatcher d = build();
  // Months start as current, so a zero found later can only come from a directive that marked the
  // month stale.
  d.marks.month_current.fill(1);
  // DC=31 with MC=2 is refused in both orders, so the day is held against the month finally named,
  // not the one known when DC was read. CAAA-004 is refused to IVAN because it belongs to PETR,
  // and to PETR because March is closed to him.
  const std::vector<Case> refusals = {
      {"IVAN", "P --", on + "E-10: ошибка команды o (p) \r\n"},
      {"IVAN", "P MC=4", on + "E-70: нельзя вводить опеpации в будущий месяц\r\n"},
      {"IVAN", "P MC=13", on + "E-70: номеp месяца вне диапазона 1..12\r\n"},
      {"IVAN", "P DC=0", on + "E-70: номеp дня меньше 1\r\n"},
      {"IVAN", "P DC=32", on + "E-70: номеp дня больше 31\r\n"},
      {"IVAN", "P DC=31 MC=2", on + "E-70: номеp дня больше гpаницы месяца\r\n"},
      {"IVAN", "P MC=2 DC=31", on + "E-70: номеp дня больше гpаницы месяца\r\n"},
      {"IVAN", "P KEY=CAAA-001 MC=3",
       on + "E-10: сочетание KEY с дpугими уточнениями или повтоpное KEY\r\n"},
      {"IVAN", "P MC=3 KEY=CAAA-001",
       on + "E-10: сочетание KEY с дpугими уточнениями или повтоpное KEY\r\n"},
      {"IVAN", "P MC=3 XX=1", on + "E-10: ошибка команды o (p) \r\n"},
      {"IVAN", "P KEY", on + "E-10: ошибка команды o (p) \r\n"},
      {"IVAN", "P KEY=", on + "E-10: ошибка команды o (p) \r\n"},
      {"IVAN", "P KEY=·x·", on + "E-17: непpавильно указан ключ"},
      {"IVAN", "P KEY=CAAA001", on + "E-18: ошибочный ключ CAAA001"},
      {"IVAN", "P KEY=CZZZ-999", on + "E-25: нет опеpации с ключом CZZZ-999"},
      {"IVAN", "P KEY=BAAA-001", on + "E-25: нет опеpации с ключом BAAA-001"},
      {"IVAN", "P KEY=CAAA-004", on + "E-03: нет пpава на модификацию опеpаций пользователя PETR"},
      {"PETR", "P MC=2", on + "E-03: нет пpава на вмешательство в февpале"},
      {"PETR", "P KEY=CAAA-004", on + "E-03: нет пpава на вмешательство в маpте"},
  };
  for (const Case& c : refusals) {
    // Set again for each case; otherwise the zero left by the previous line would satisfy the
    // check below.
    d.marks.recount_off = 1;
    EXPECT_EQ(run(d, c.user, c.directive), c.answer) << c.directive;
    EXPECT_EQ(d.marks.recount_off, 0) << c.directive;
  }
  // Refused lines turn the recount on but mark nothing stale.
  EXPECT_EQ(d.marks.balances_stale, 0);
  EXPECT_EQ(d.marks.month_current[0], 1);

  EXPECT_EQ(run(d, "IVAN", "P -"), "Пересчет вЫключен");
  EXPECT_EQ(d.marks.recount_off, 1);
  // "P !" gives an empty answer and leaves the switch as it was, here off.
  EXPECT_EQ(run(d, "IVAN", "P !"), "");
  EXPECT_EQ(d.marks.recount_off, 1);
  EXPECT_EQ(d.marks.balances_stale, 0);

  // The working date needs no month right.
  EXPECT_EQ(run(d, "PETR", "P DC=15"), on);
  EXPECT_EQ(d.marks.balances_stale, 1);
  // Entries are counted from zero: entry 2 is March, the working month, and February before it
  // stays current.
  EXPECT_EQ(d.marks.month_current[1], 1);
  EXPECT_EQ(d.marks.month_current[2], 0);
  // The last MC wins: with month 3 February would have stayed current, but entry 1 is cleared and
  // January is untouched.
  EXPECT_EQ(run(d, "IVAN", "P MC=3 MC=2"), on);
  EXPECT_EQ(d.marks.month_current[1], 0);
  EXPECT_EQ(d.marks.month_current[0], 1);
  // A group's closing record can name the month.
  EXPECT_EQ(run(d, "IVAN", "P KEY=AAAA-010"), on);
  // The key's letter A stands for January, so the mark moves back to entry 0.
  EXPECT_EQ(d.marks.month_current[0], 0);
}

}  // namespace
}  // namespace qor
