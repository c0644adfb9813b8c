/*
 * Checks the short names UNICFILE builds from two base-37 counts, the seconds since the start of
 * the year and a tick, first exactly with a fixed clock and then by pattern with real time.
 */
#include <gtest/gtest.h>

#include <regex>

#include "fake_context.hpp"

namespace qor::test {
namespace {

struct UnicCase {
  YearMonthDay today;  // of a fixed clock
  std::uint64_t tick;
  std::string expected;
};

TEST(UnicfileBuiltin, TimeOfYearAndTickInBase37) {
  // The first count is padded to six places with underscores: 5 February is 1 * 31 + 4 = 35 days,
  // or 3024000 seconds, written 1MPXR_. The tick is taken modulo 50000, so 49999 gives -JC and
  // 50000 starts again at 0.
  const std::vector<UnicCase> cases = {
      {{2025, 1, 1}, 0, "0_____0"},
      {{2025, 1, 1}, 36, "0_____-"},
      {{2025, 1, 1}, 37, "0_____10"},
      {{2025, 1, 1}, 50000, "0_____0"},
      {{2025, 1, 1}, 49999, "0_____-JC"},
      // Past the signed 32-bit range the tick stays an unsigned count.
      {{2025, 1, 1}, 2147483648u, "0_____OLF"},
      {{2025, 2, 5}, 1, "1MPXR_1"},
      // A fixed date stands at midnight: 31 December 00:00:00 of a year of 31-day months.
      {{2024, 12, 31}, 10, "H3UH5_A"},
  };
  for (const UnicCase& c : cases) {
    FakeContext context;
    context.run_clock = ServerClock::fixed(c.today);
    context.tick_value = c.tick;
    CallResult r = context.call("UNICFILE");
    EXPECT_TRUE(matches(r, is(c.expected))) << c.expected << ": " << describe(r);
  }
}

TEST(UnicfileBuiltin, SystemTimeAndTickGiveAFileName) {
  FakeContext with_clock;
  with_clock.run_clock = ServerClock::system();
  FakeContext without_clock;
  const std::regex name("[0-9A-Z-]{1,6}_*[0-9A-Z-]{1,3}");
  for (FakeContext* context : {&with_clock, &without_clock}) {
    CallResult r = context->call("UNICFILE");
    ASSERT_TRUE(r.has_value() && r->is_text());
    EXPECT_TRUE(std::regex_match(std::string(r->text()), name)) << r->text();
    // Six padded places plus one to three tick digits.
    EXPECT_GE(r->text().size(), 7u);
    EXPECT_LE(r->text().size(), 9u);
  }
}

TEST(UnicfileBuiltin, TakesNoArguments) {
  FakeContext context;
  EXPECT_TRUE(matches(context.call("UNICFILE", {num(1)}), fails("Должна идти \"]\"")));
}

}  // namespace
}  // namespace qor::test
