#include "core/dispatcher/request_budget.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "shared/lang/run/run_limits.hpp"
#include "shared/work_meter.hpp"

namespace qor {
namespace {

// The clock of the budgets below, moved by the tests.
std::int64_t now_ns = 1'000'000'000;
std::int64_t test_clock() { return now_ns; }

constexpr std::int64_t kSecond = 1'000'000'000;

RunLimits seconds(double s) {
  RunLimits limits;
  limits.seconds = s;
  return limits;
}

// The lines of client programs share one bound: each begins with what the earlier ones left,
// the time between them (other lines) is not taken, and once the bound is used up a line
// begins spent, its run ending at once.
TEST(RequestBudget, ProgramLinesShareOneBound) {
  struct Step {
    std::int64_t gap_ns;    // before the line, spent on other lines
    std::int64_t takes_ns;  // the line itself
    std::int64_t ends_by;   // from the line's start, what it was given
    bool spent;             // the bound was used up before the line
  };
  const std::vector<Step> steps = {
      {0, kSecond / 2, 2 * kSecond, false},
      {5 * kSecond, kSecond, 3 * kSecond / 2, false},
      {kSecond, kSecond / 4, kSecond / 2, false},
      {0, kSecond / 2, kSecond / 4, false},
      {0, 0, 0, true},
  };
  RequestBudget budget(seconds(2), {}, {}, nullptr, &test_clock);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    now_ns += steps[k].gap_ns;
    const std::int64_t start = now_ns;
    ProgramLine line(&budget);
    EXPECT_EQ(line.spent(), steps[k].spent);
    RunEnvironment env;
    env.policy.limits = seconds(2);
    line.bound(env);
    EXPECT_EQ(env.policy.limits->ends_by_ns - start, steps[k].ends_by);
    now_ns += steps[k].takes_ns;
  }
  EXPECT_TRUE(budget.program_time_spent());
  // A run without limits (a stored form) is given none.
  ProgramLine line(&budget);
  RunEnvironment env;
  line.bound(env);
  EXPECT_FALSE(env.policy.limits);
}

// A program line's whole time is taken from the bound, what it spends outside its run too (its
// header, its compile set-up, its answer), so that many short lines cannot outlast the bound by
// their overhead; a line without a program takes nothing.
TEST(RequestBudget, AProgramLineTakesItsWholeTime) {
  RequestBudget budget(seconds(2), {}, {}, nullptr, &test_clock);
  const auto line = [&](bool program, std::int64_t around_ns, std::int64_t run_ns) {
    budget.begin_line();
    now_ns += around_ns;
    if (program) {
      ProgramLine run(&budget);
      now_ns += run_ns;
    }
    now_ns += around_ns;
    budget.end_line();
  };
  line(false, kSecond, 0);
  EXPECT_FALSE(budget.program_time_spent());
  line(true, kSecond / 4, kSecond / 4);  // 3/4 s in all
  line(true, kSecond / 4, kSecond / 4);  // 1.5 s
  EXPECT_FALSE(budget.program_time_spent());
  line(true, kSecond / 8, kSecond / 8);  // 1.875 s
  EXPECT_FALSE(budget.program_time_spent());
  line(true, kSecond / 8, 0);  // 2.125 s
  EXPECT_TRUE(budget.program_time_spent());
}

// Between lines the flags are read every time, the box is scanned at most every half interval,
// and a scan inside a run counts as one; what any of them saw ends the request for good.
TEST(RequestBudget, TheBoxIsScannedAtItsPaceAndTheFlagsAtEveryLine) {
  int scans = 0;
  bool scan_finds_b = false;
  bool raised = false;
  RequestBudget budget(
      seconds(60),
      [&] {
        ++scans;
        return scan_finds_b;
      },
      [&] { return raised; }, nullptr, &test_clock);
  const std::int64_t half = kCancelIntervalNs / 2;
  EXPECT_FALSE(budget.stop_between_lines());
  EXPECT_EQ(scans, 0);
  now_ns += half - 1;
  EXPECT_FALSE(budget.stop_between_lines());
  EXPECT_EQ(scans, 0);
  now_ns += 1;
  EXPECT_FALSE(budget.stop_between_lines());
  EXPECT_EQ(scans, 1);
  // A run's own scan: the next one between lines is half an interval after it.
  now_ns += half - 1;
  EXPECT_FALSE(budget.run_cancel_check()());
  EXPECT_EQ(scans, 2);
  now_ns += half - 1;
  EXPECT_FALSE(budget.stop_between_lines());
  EXPECT_EQ(scans, 2);
  raised = true;  // a stop of the server, or a B a scan answered
  EXPECT_TRUE(budget.stop_between_lines());
  EXPECT_EQ(scans, 2);
  raised = false;
  EXPECT_TRUE(budget.stop_between_lines());
  EXPECT_TRUE(budget.interrupted());

  RequestBudget scanned(
      seconds(60), [] { return true; }, {}, nullptr, &test_clock);
  EXPECT_TRUE(scanned.run_cancel_check()());
  EXPECT_TRUE(scanned.stop_between_lines());
}

// The meter of a line's own work (a journal walk) gives up once the request is interrupted or
// its answer can grow no more.
TEST(RequestBudget, ALinesMeterEndsWithItsRequest) {
  struct Case {
    std::string what;
    bool raised;
    bool refused;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, false},
      {"a stop", true, false, true},
      {"an answer past the reserve", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AnswerRoom refuse_all = [](std::uint64_t) { return std::optional<std::string>("E-96"); };
    AnswerSpool answer({}, kAnswerBeforeReserve + 100, c.refused ? refuse_all : AnswerRoom{});
    (void)answer.append(Bytes(kAnswerBeforeReserve + 1, 'x'));
    (void)answer.ask_room();
    RequestBudget budget(
        seconds(60), {}, [&] { return c.raised; }, &answer, &test_clock);
    WorkMeter meter(&RequestBudget::meter_look_up, &budget, 10);
    bool going = true;
    for (int k = 0; k < 100 && going; ++k) going = meter.charge(1);
    EXPECT_EQ(meter.ended(), c.ends);
  }
}

// The box's disk as a run of the request read it at its end serves the answer's one look, once:
// not after another run began, nor for a line that follows it.
TEST(RequestBudget, TheBoxsDiskAsARunReadItServesOneLook) {
  RequestBudget budget(seconds(60), {}, {}, nullptr, &test_clock);
  RunEnvironment env;
  lend_request_cancel(&budget, env);
  ASSERT_TRUE(env.hooks.box_space_seen);
  const platform::DiskSpace read{5, 10};
  env.hooks.box_space_seen(read);
  const std::optional<platform::DiskSpace> taken = budget.take_box_space();
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->free_bytes, 5u);
  EXPECT_FALSE(budget.take_box_space());
  env.hooks.box_space_seen(read);
  env.hooks.box_space_seen(std::nullopt);  // another run began
  EXPECT_FALSE(budget.take_box_space());
  env.hooks.box_space_seen(read);
  budget.forget_box_space();  // the next line
  EXPECT_FALSE(budget.take_box_space());
}

}  // namespace
}  // namespace qor
