// Directive M: exclusive access taken and given back, and the clients and users it refuses.
#include <gtest/gtest.h>

#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/documents.hpp"
#include "core/directives/read_fixture.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using read_testing::ReadDirectivesTest;

// Each case puts a holder in place, sends one directive as CLIENT1 and compares the holder
// afterwards. A user with the right can take access over from another client or release it for
// them; a refused or malformed directive leaves the holder as it was.
TEST_F(ReadDirectivesTest, DirectiveM) {
  struct Case {
    std::optional<MonopolyHolder> before;
    std::string user;
    std::string directive;
    std::string answer;
    std::optional<MonopolyHolder> after;
  };
  // The client name must match the one passed to run() below, because the new holder is made up of
  // the requesting client and user.
  const MonopolyHolder ours{"CLIENT1", "ADMIN"};
  const MonopolyHolder theirs{"OTHER", "BOSS"};
  const std::vector<Case> cases = {
      {std::nullopt, "ADMIN", "M ON", "доступ к сеpвеpу монополизиpован\r\n", ours},
      {std::nullopt, "ADMIN", "M  on  ", "доступ к сеpвеpу монополизиpован\r\n", ours},
      {ours, "ADMIN", "M ON", "доступ к сеpвеpу монополизиpован\r\n", ours},
      {theirs, "ADMIN", "M oN", "доступ к сеpвеpу монополизиpован\r\n", ours},
      {theirs, "ADMIN", "M OFF", "монополия на доступ к сеpвеpу снята\r\n", std::nullopt},
      {std::nullopt, "ADMIN", "M off", "монополии на доступ к сеpвеpу не было\r\n", std::nullopt},
      {std::nullopt, "ADMIN", "M ONX", "E-04: непpавильная команда\r\n", std::nullopt},
      {theirs, "ADMIN", "M", "E-04: непpавильная команда\r\n", theirs},
      {std::nullopt, "ADMIN", "MON", "E-04: непpавильная команда\r\n", std::nullopt},
      {std::nullopt, "ADMIN", "M  ", "E-01: незавеpшенная команда\r\n", std::nullopt},
      {theirs, "CLERK", "M OFF", "E-03: нет пpава на монополизацию доступа\r\n", theirs},
      {std::nullopt, "NOBODY", "M ON", "E-04: непpавильная команда\r\n", std::nullopt},
  };
  for (const Case& c : cases) {
    // A fresh dispatcher for each case keeps the holder left by one from reaching the next.
    BasicDispatcher d = build();
    d.monopoly_holder = c.before;
    EXPECT_EQ(run(d, c.user, c.directive, "CLIENT1"), c.answer) << c.user << " " << c.directive;
    // Stops the test when only one side has a holder; otherwise the comparisons below could read
    // an empty optional.
    ASSERT_EQ(d.monopoly_holder.has_value(), c.after.has_value()) << c.directive;
    if (c.after) {
      EXPECT_EQ(d.monopoly_holder->client, c.after->client) << c.directive;
      EXPECT_EQ(d.monopoly_holder->user_name, c.after->user_name) << c.directive;
    }
  }
}

}  // namespace
}  // namespace qor
