// Directive W: the server states it switches, its refusals, and the recompilation of the forms.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/messages.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "support/dispatcher_fixture.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using dispatcher_testing::DispatcherTest;

using Lines = std::vector<std::string>;

// Each row runs on a dispatcher of its own, so marks set by one row cannot leak into the next.
// Both the answer and the state are compared, because a refused directive has to leave the marks
// and the batch as they were.
TEST_F(DispatcherTest, DirectiveW) {
  struct Case {
    std::string user;
    bool w_on_before;
    std::string directive;
    Lines lines;
    Byte w_on, w_off, w_down;
    // A rollback skips a batch that is not touched, so a directive that changes a mark has to set
    // this. Repeating W ON sets it too.
    bool touched;
  };
  const Lines on = {"состояние W ON (сеpвеp ждет W OFF)"};
  const Lines wrong = {"E-04: непpавильная команда"};
  const Lines no_right = {"E-03: нет пpава на использование диpективы W"};
  // Letter case and spacing do not matter, and "WON" works without a space. CLERK lacks the right
  // and gets E-03, while NOBODY gets E-04, as for an unknown command.
  const std::vector<Case> cases = {
      {"ADMIN", false, "W ON", on, 1, 0, 0, true},
      {"ADMIN", true, "W ON", on, 1, 0, 0, true},
      {"ADMIN", false, "w  on  ", on, 1, 0, 0, true},
      {"ADMIN", false, "WON", on, 1, 0, 0, true},
      {"ADMIN", false, "W OFF", {"не было состояния W ON"}, 0, 0, 0, false},
      {"ADMIN", true, "W DOWN", {"сеpвеp пpекpащает pаботу"}, 1, 0, 1, true},
      {"ADMIN", false, "W down", {"сеpвеp пpекpащает pаботу"}, 0, 0, 1, true},
      {"ADMIN", false, "W FOR", wrong, 0, 0, 0, false},
      {"ADMIN", false, "W", wrong, 0, 0, 0, false},
      {"CLERK", false, "W ON", no_right, 0, 0, 0, false},
      {"CLERK", true, "W OFF", no_right, 1, 0, 0, false},
      {"NOBODY", false, "W ON", wrong, 0, 0, 0, false},
  };
  for (const auto& c : cases) {
    BasicDispatcher d = build();
    d.marks.w_on = c.w_on_before ? 1 : 0;
    // A newly built dispatcher has no batch, and the check of touched below would dereference
    // null.
    d.batch = std::make_shared<BatchTransaction>();
    const std::string key = c.user == "ADMIN" ? "K1" : "K2";
    EXPECT_EQ(run(d, c.user, key, c.directive), c.lines) << c.directive;
    EXPECT_EQ(d.marks.w_on, c.w_on) << c.directive;
    EXPECT_EQ(d.marks.w_off_requested, c.w_off) << c.directive;
    EXPECT_EQ(d.marks.w_down_requested, c.w_down) << c.directive;
    EXPECT_EQ(d.batch->touched, c.touched) << c.directive;
  }
}

// Any argument that begins with FORM recompiles; with no form file changed only the closing
// line is answered.
TEST_F(DispatcherTest, FormRecompilationAnswersDone) {
  // Lower case and trailing text are accepted, while "W FOR" in the table above is one letter
  // short and refused.
  for (const std::string text : {"W FORMS", "W form x"}) {
    BasicDispatcher d = build();
    d.batch = std::make_shared<BatchTransaction>();
    EXPECT_EQ(run(d, "ADMIN", "K1", text), Lines{"пеpекомпиляция фоpм завеpшена"}) << text;
    EXPECT_TRUE(d.batch->touched);
    // The request is counted once, under the first user.
    EXPECT_EQ(d.services.statistics.user_stats[0].request_count, 1);
  }
}

}  // namespace
}  // namespace qor
