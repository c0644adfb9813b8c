// Directive I: who the requester is, the date and time, and what he may do.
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

TEST_F(DispatcherTest, DirectiveI) {
  BasicDispatcher d = build();
  d.settings.label = "Фирма ";
  d.knowledge.users[1].branches = {{"ALL", "", ""}};
  d.knowledge.users[1].has_p = 1;
  d.knowledge.users[1].forms = {"F1", "all", "ALL"};
  platform::DateTime sunday;
  sunday.year = 2026;
  sunday.month = 3;
  sunday.day = 1;
  // Weekday 7 is answered as 0, the sixth line of the answer.
  sunday.weekday = 7;
  sunday.hour = 9;
  sunday.minute = 5;
  sunday.second = 3;

  // Calls the directive directly, because the dispatcher's way in takes no moment.
  const auto run_i = [&](std::string name, std::string key) {
    const DirectiveRequest r = testing::test_request(d, std::move(name), std::move(key), "I");
    DirectiveAnswer answer;
    DirectiveCall call{d, r, r.requester, "", answer};
    i_directive_at(call, sunday);
    return answer.lines;
  };
  // Only the ALL entries among the forms give a line, in either case and as spelled; F1 gives
  // none.
  EXPECT_EQ(run_i("CLERK", "K2"), (Lines{"YES", "Фирма ", "2026", "3", "1", "0", "9", "5", "3", "T",
                                         "P", "all Список фоpм", "ALL Список фоpм"}));

  d.knowledge.users[0].forms = {"F1"};
  d.knowledge.users[0].branches = {{"", "x", ""}};
  EXPECT_EQ(run_i("ADMIN", "K1"),
            (Lines{"YES", "Фирма ", "2026", "3", "1", "0", "9", "5", "3", "-", "-"}));

  // The case of the key counts: k1 is not K1.
  EXPECT_EQ(run(d, "ADMIN", "k1", "I"), Lines{"NO"});
}

}  // namespace
}  // namespace qor
