// The dispatch of a directive line by the row of its letter: the letters the table knows, the
// checks of the argument, the unknown requester, the batch touched, W ON and the counts.
#include "core/dispatcher/dispatch.hpp"

#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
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

// The dispatch knows the letters of the table it is handed and no others.
TEST_F(DispatcherTest, TheTableHandedInDecidesTheLetters) {
  BasicDispatcher d = build();
  const DirectiveEntry rows[] = {{U'I', v_directive, ArgumentForm::kAsWritten, {}}};
  const auto banner = dispatch_request(d, rows, testing::test_request(d, "ADMIN", "K1", "I"));
  ASSERT_TRUE(banner);
  EXPECT_EQ(banner->lines, Lines{std::string(kServerBanner)});
  const auto unknown = dispatch_request(d, rows, testing::test_request(d, "ADMIN", "K1", "V"));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->lines, Lines{std::string(kWrongCommand)});
}

// A requester the rights table does not know is answered by the row of the letter, after the
// argument's checks and before the handler: a refusal line, H's pending text, I's "NO", or the
// handler's own answer where the row serves him.
TEST_F(DispatcherTest, UnknownRequesterIsAnsweredByTheRow) {
  struct Case {
    std::string directive;
    Lines lines;
    std::optional<std::string> pending;
  };
  const std::string wrong(kWrongCommand);
  // The argument's form is judged first: "L" and "L A1" get the wrong command, but "L " has a
  // blank with nothing after it and is reported as unfinished. The refusals are spelled with a
  // Latin p inside Cyrillic words and have to be typed that way to compare equal.
  const std::vector<Case> cases = {
      {"A 01", {wrong}, {}},
      {"K", {wrong}, {}},
      {"p   ", {"E-01: незавеpшенная команда"}, {}},
      {"B", {"E-03: доступ запpещен"}, {}},
      {"C", {wrong}, {}},
      {"F +", {wrong}, {}},
      {"G", {wrong}, {}},
      {"G  ", {"E-01: незавеpшенная команда"}, {}},
      {"G prog", {wrong}, {}},
      {"R FORM", {wrong}, {}},
      {"H", {}, "E-03: доступ запpещен"},
      {"I", {"NO"}, {}},
      {"J 1", {wrong}, {}},
      {"L", {wrong}, {}},
      {"L ", {"E-01: незавеpшенная команда"}, {}},
      {"L A1", {wrong}, {}},
      {"M ON", {wrong}, {}},
      {"Q", {wrong}, {}},
      {"T", {wrong}, {}},
      {"U", {wrong}, {}},
      {"U:", {"E-03: нет пpава на U:"}, {}},
      {"W ON", {wrong}, {}},
      {"%", {"E-03: нет пpава U"}, {}},
      {"% -", {"E-03: нет пpава U"}, {}},
      {"V", {std::string(kServerBanner)}, {}},
  };
  for (const auto& c : cases) {
    BasicDispatcher d = build();
    const auto answer = dispatch_request(d, directive_table(),
                                         testing::test_request(d, "NOBODY", "X", c.directive));
    ASSERT_TRUE(answer) << c.directive;
    EXPECT_EQ(answer->lines, c.lines) << c.directive;
    // H puts its refusal into the pending text, so the lines alone would show an empty answer.
    EXPECT_EQ(answer->pending, c.pending) << c.directive;
  }
  // E evaluates for him, restricted.
  BasicDispatcher d = build();
  // Comparing with ADMIN's answer keeps the format of the result out of this test.
  EXPECT_EQ(run(d, "NOBODY", "X", "E 2"), run(d, "ADMIN", "K1", "E 2"));
  EXPECT_EQ(run(d, "NOBODY", "X", "E"), Lines{wrong});
}

TEST_F(DispatcherTest, DispatchTable) {
  struct Case {
    std::string user;
    std::string directive;
    Lines lines;
    // True when the line adds one to the user's request count. Refused lines count too, as "Z 1"
    // does; the empty line and the unknown user's line do not.
    bool counted;
    // Index in column_count: here A goes to 2, o to 0 and the other counted lines to 6. It is not
    // looked at when `counted` is false, as in the "D 1" row.
    std::size_t column;
  };
  const std::string banner(kServerBanner);
  const std::vector<Case> cases = {
      {"ADMIN", "", {}, false, 0},
      {"ADMIN", "Z 1", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "N", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "1", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "жук", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "A", {"E-04: непpавильная команда"}, true, 2},
      {"ADMIN", "AB 1", {"E-04: непpавильная команда"}, true, 2},
      {"ADMIN", "A   ", {"E-01: незавеpшенная команда"}, true, 2},
      {"ADMIN", "o", {"E-04: непpавильная команда"}, true, 0},
      {"ADMIN", "K", {"E-04: непpавильная команда"}, true, 6},
      {"ADMIN", "p   ", {"E-01: незавеpшенная команда"}, true, 6},
      {"NOBODY", "D 1", {"E-04: непpавильная команда"}, false, 1},
      {"ADMIN", "v", {banner}, true, 6},
      {"CLERK", "B", {"E-03: доступ запpещен"}, true, 6},
      {"ADMIN", "B stop", {}, true, 6},
  };
  for (const auto& c : cases) {
    // Each case has a dispatcher of its own, so its count is 0 or 1 whatever ran before.
    BasicDispatcher d = build();
    const std::string key = c.user == "ADMIN" ? "K1" : "K2";
    EXPECT_EQ(run(d, c.user, key, c.directive), c.lines) << c.directive;
    // Row 0 is ADMIN's and row 1 CLERK's. NOBODY has no row, so his case looks at ADMIN's and
    // checks that nothing was charged there.
    const std::size_t index = c.user == "CLERK" ? 1 : 0;
    const UserStatistics& stats = d.services.statistics.user_stats[index];
    EXPECT_EQ(stats.request_count, c.counted ? 1 : 0) << c.directive;
    if (c.counted) {
      EXPECT_EQ(stats.column_count[c.column], 1) << c.directive;
    }
  }
}

TEST_F(DispatcherTest, JournalLettersTouchTheBatch) {
  BasicDispatcher d = build();
  d.batch = std::make_shared<BatchTransaction>();
  // A bare "A" fails the check of its argument and is refused before the batch is touched.
  run(d, "ADMIN", "K1", "A");
  EXPECT_FALSE(d.batch->touched);
  // The preamble touches the batch before the handler answers.
  const auto answer =
      dispatch_request(d, directive_table(), testing::test_request(d, "ADMIN", "K1", "A 01"));
  ASSERT_TRUE(answer);
  // The handler's error comes as pending text, and the batch stays touched although the command
  // failed.
  EXPECT_EQ(answer->pending, "E-11: ошибка команды a");
  EXPECT_TRUE(d.batch->touched);
  // Both lines count, the refused bare "A" as well as "A 01".
  EXPECT_EQ(d.services.statistics.user_stats[0].request_count, 2);
}

TEST_F(DispatcherTest, WOnRefusesEveryOtherLetterUncounted) {
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "W ON"), Lines{"состояние W ON (сеpвеp ждет W OFF)"});
  // "Z" is otherwise a wrong command, yet it gets the same E-94 here: the W ON state outranks the
  // check of the letter.
  for (const std::string text : {"V", "S", "?", "%", "I", "Z"}) {
    EXPECT_EQ(run(d, "ADMIN", "K1", text), Lines{"E-94: сеpвеp находится в состоянии W ON"});
  }
  // The one counted line is "W ON" itself; the six refused after it added nothing.
  EXPECT_EQ(d.services.statistics.user_stats[0].request_count, 1);
  EXPECT_EQ(run(d, "ADMIN", "K1", "w off"), Lines{"сеpвеp начал пеpезагpузку"});
  EXPECT_EQ(d.marks.w_off_requested, 1);
  // "w off" is recorded as a request and does not end the state itself: w_on is still 1 after it.
  EXPECT_EQ(d.marks.w_on, 1);
}

}  // namespace
}  // namespace qor
