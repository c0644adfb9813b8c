// What R and G share: the checks before a run, how its printed lines, errors and questions
// become the answer, and the account functions a run may call.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/form_fixture.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/response_cache.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using form_testing::FormDirectivesTest;

using Lines = std::vector<std::string>;

TEST_F(FormDirectivesTest, ChecksBeforeTheRun) {
  BasicDispatcher d = build();
  struct Case {
    std::string user, key, directive;
    Lines lines;
  };
  const std::vector<Case> cases = {
      {"ADMIN", "K1", "R", {"E-04: непpавильная команда"}},
      {"ADMIN", "K1", "RABC", {"E-04: непpавильная команда"}},
      {"ADMIN", "K1", "R   ", {"E-01: незавеpшенная команда"}},
      {"ADMIN", "K1", "G  ", {"E-01: незавеpшенная команда"}},
      {"NOBODY", "K1", "R ABC", {"E-04: непpавильная команда"}},
      {"ADMIN", "K9", "R ABC", {"E-04: непpавильная команда"}},
      {"CLERK", "K2", "R ABC extra", {"отчет ABC"}},
      {"CLERK", "K2", "R abc", {"E-03: нет пpава на запуск фоpмы abc"}},
      {"CLERK", "K2", "R ABD", {"E-03: нет пpава на запуск фоpмы ABD"}},
      {"CLERK", "K2", "G ·", {"E-03: нет пpава на использование диpективы G"}},
      {"SMALL", "K3", "G ·", {"E-03: нет пpава на использование диpективы G"}},
      {"SMALL", "K3", "R ABC", {"E-03: нет пpава на запуск фоpмы ABC"}},
      {"ADMIN", "K1", "r abc", {"отчет ABC"}},
      {"ADMIN", "K1", "R ERR", {"E-27: 3:1  Не найдена метка nowhere"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run(d, c.user, c.key, c.directive), c.lines) << c.directive;
  }
}

// What a form printed keeps its place: before the error that ended its run, and around a line
// of its own that reads as an error line (which stops the request).
TEST_F(FormDirectivesTest, PrintedLinesKeepTheirPlace) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "R LATE"),
            (Lines{"первая", "вторая", "E-27: 4:1  Не найдена метка nowhere"}));
  const DirectiveAnswer own = answer(d, request(d, "ADMIN", "K1", "R OWN"));
  EXPECT_EQ(answer_text_lines(own), (Lines{"до", "E-5 свой текст", "после"}));
  EXPECT_EQ(answer_error_line(own), "E-5 свой текст");
}

TEST_F(FormDirectivesTest, AccountFunctionsOfFormsNeedNoERight) {
  // The E right widens directive E only: a form or program of a user without it still reads
  // the balances, while the same user's E is refused them.
  write("BAL.RPT", "* остаток\r\nx = [ea 50] + 7\r\nостаток ^^^x\r\n");
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "R BAL"), Lines{"остаток    7"});
  DirectiveRequest g = request(d, "ADMIN", "K1", "G ·");
  g.header.program_lines =
      std::vector<Bytes>{to_cp866_bytes("x = [ea 50] + 7"), to_cp866_bytes("остаток ^^^x")};
  EXPECT_EQ(answer_text_lines(answer(d, g)), Lines{"остаток    7"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "E [EA(50)]"), Lines{"E-03: нет пpава на вызов функции EA"});
}

TEST_F(FormDirectivesTest, AKeptRebuildErrorRefusesEveryRun) {
  BasicDispatcher d = build();
  ASSERT_TRUE(rebuild_balance_for_request(d));
  d.marks.rebuild_error = "плохо";
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ABC"), Lines{"E-02: ошибка постpоения баланса - плохо"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "G ·"), Lines{"E-02: ошибка постpоения баланса - плохо"});
}

TEST_F(FormDirectivesTest, QuestionsAreTheWholeAnswer) {
  BasicDispatcher d = build();
  const DirectiveAnswer asked = answer(d, request(d, "ADMIN", "K1", "R ASK"));
  EXPECT_TRUE(asked.replaced);
  EXPECT_EQ(asked.lines, Lines{"Q-?: Сумма?"});
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ASK ·12·"), Lines{"сумма    12"});
}

}  // namespace
}  // namespace qor
