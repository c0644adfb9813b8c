#include "core/dispatcher/request_run.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "shared/lang/run/run_limits.hpp"
#include "shared/work_meter.hpp"

namespace qor {
namespace {

// The clock of the requests below, moved by the tests.
std::int64_t now_ns = 1'000'000'000;
std::int64_t test_clock() { return now_ns; }

constexpr std::int64_t kSecond = 1'000'000'000;

RunEnvironment bounded(double seconds) {
  RunEnvironment env;
  env.policy.limits = RunLimits{};
  env.policy.limits->seconds = seconds;
  return env;
}

RequestRun request_run(double program_seconds, double request_seconds) {
  return RequestRun{RequestClock(program_seconds, request_seconds, &test_clock),
                    RequestStop({}, {}, {}, &test_clock), nullptr, std::nullopt};
}

// The lines of client programs share one bound: each begins with what the earlier ones left,
// the time of lines that change the base by a right is not taken from it, and once the bound is
// used up a line begins spent, its run ending at once.
TEST(RequestRun, ProgramLinesShareOneBound) {
  struct Step {
    std::int64_t gap_ns;    // before the line, spent on lines that change the base by a right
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
  RequestRun run = request_run(2, 600);
  for (std::size_t k = 0; k < steps.size(); ++k) {
    SCOPED_TRACE(k);
    run.clock.line_begins();
    now_ns += steps[k].gap_ns;
    run.clock.line_ends(true);
    run.clock.line_begins();
    const std::int64_t start = now_ns;
    RunEnvironment env = bounded(2);
    EXPECT_EQ(keep_program_to_request(&run, true, &env).spent, steps[k].spent);
    EXPECT_EQ(env.policy.limits->ends_by_ns - start, steps[k].ends_by);
    EXPECT_EQ(env.policy.limits->seconds, 2);
    EXPECT_TRUE(env.hooks.cancel_check);
    now_ns += steps[k].takes_ns;
    run.clock.line_ends(false);
  }
  // A run without limits (a stored form under no --bound-forms) is given none.
  run.clock.line_begins();
  RunEnvironment env;
  (void)keep_program_to_request(&run, true, &env);
  EXPECT_FALSE(env.policy.limits);
  // Without a request nothing is spent and nothing lent.
  RunEnvironment alone = bounded(2);
  EXPECT_FALSE(keep_program_to_request(nullptr, true, &alone).spent);
  EXPECT_EQ(alone.policy.limits->ends_by_ns, 0);
}

// Every line takes its whole time from the request's time, whoever sent it; a line that did not
// change the base by a right (a reading line, a refused or needless change) takes it from the
// reading time too: the program seconds for a requester without the U right, the request time
// for an administrator. A client's run ends by whichever of the request's bounds and the program
// seconds leaves least, and its error names that bound.
TEST(RequestRun, EveryLineCountsTowardATime) {
  RequestRun run = request_run(2, 5);
  const auto line = [&](bool rightful, std::int64_t takes_ns) {
    run.clock.line_begins();
    now_ns += takes_ns;
    run.clock.line_ends(rightful);
  };
  line(true, 3 * kSecond);  // a change by a right: the reading lines keep their time
  EXPECT_FALSE(run.clock.spent(false));
  EXPECT_FALSE(run.clock.spent(true));
  line(false, kSecond);  // a reading line
  EXPECT_FALSE(run.clock.spent(false));
  line(false, kSecond);
  EXPECT_EQ(run.clock.spent(false), std::optional<double>(2));  // the clerk's reading time
  EXPECT_EQ(run.clock.spent(true), std::optional<double>(5));   // the request's whole time

  RequestRun changes = request_run(2, 5);
  const auto change = [&](bool rightful, std::int64_t takes_ns) {
    changes.clock.line_begins();
    now_ns += takes_ns;
    changes.clock.line_ends(rightful);
  };
  // A client's program of an administrator: 2 s of program time against 5 s of the request's.
  changes.clock.line_begins();
  RequestClock::ProgramTime time = changes.clock.program_line(true);
  EXPECT_EQ(time.ends_by_ns - now_ns, 2 * kSecond);
  EXPECT_EQ(time.seconds, 2);
  now_ns += kSecond / 2;
  changes.clock.line_ends(false);
  change(true, 7 * kSecond / 2);  // 4 s of the request's whole time used
  for (const bool admin : {true, false}) {
    SCOPED_TRACE(admin);
    changes.clock.line_begins();
    time = changes.clock.program_line(admin);
    EXPECT_EQ(time.ends_by_ns - now_ns, kSecond);
    EXPECT_EQ(time.seconds, 5);
    changes.clock.line_ends(false);
  }
  RunEnvironment env = bounded(2);
  changes.clock.line_begins();
  (void)keep_program_to_request(&changes, false, &env);
  EXPECT_EQ(env.policy.limits->seconds, 5);
  now_ns += kSecond;
  changes.clock.line_ends(false);
  EXPECT_EQ(changes.clock.spent(false), std::optional<double>(5));
  EXPECT_EQ(changes.clock.spent(true), std::optional<double>(5));
  changes.clock.line_begins();
  EXPECT_TRUE(changes.clock.program_line(false).spent);
  changes.clock.line_ends(false);
}

// B ends the work it finds only when it was raised after that work began: a run's check scans
// the box every time it is asked, a walk's at most every half interval. A stop of the server
// ends every work from then on, begun before it or after.
TEST(RequestRun, BEndsTheWorkItFindsAndAStopEveryWork) {
  auto interrupt = std::make_shared<Interrupt>();
  interrupt->raise();  // before the request: not for its work
  int scans = 0;
  bool scan_finds_b = false;
  bool stopping = false;
  RequestStop stop(
      interrupt, [&] { return stopping; },
      [&] {
        ++scans;
        if (scan_finds_b) interrupt->raise();
      },
      &test_clock);
  const std::int64_t half = kCancelIntervalNs / 2;
  CancelCheck first_run = stop.work_check();
  EXPECT_FALSE(first_run());
  EXPECT_FALSE(first_run());
  EXPECT_EQ(scans, 2);
  RequestStop::Work walk = stop.begin_work();
  EXPECT_FALSE(walk.ends(true));
  EXPECT_EQ(scans, 2);  // a scan came right before it
  now_ns += half;
  EXPECT_FALSE(walk.ends(true));
  EXPECT_EQ(scans, 3);
  // A B the scan answers ends the work it finds, and what the line's work did is noted.
  stop.line_begins();
  scan_finds_b = true;
  EXPECT_TRUE(first_run());
  EXPECT_TRUE(stop.ended_work());
  scan_finds_b = false;
  // The next line's work began after that B: it goes on.
  stop.line_begins();
  EXPECT_FALSE(stop.ended_work());
  CancelCheck second_run = stop.work_check();
  EXPECT_FALSE(second_run());
  EXPECT_FALSE(stop.ended_work());
  // A stop ends it, and whatever work begins after it.
  stopping = true;
  EXPECT_TRUE(second_run());
  EXPECT_TRUE(stop.work_check()());
  EXPECT_TRUE(stop.begin_work().ends(true));
}

// A request that has changed something is carried on for kStopGraceNs from when it first found
// the server stopping; its posting programs share the request time from its beginning, and end
// once that grace is over. Without a request a line's programs get its own request time.
TEST(RequestRun, AfterAStopTheRequestIsCarriedOnForItsGrace) {
  bool stopping = false;
  RequestRun run{RequestClock(60, 30, &test_clock),
                 RequestStop(
                     {}, [&] { return stopping; }, {}, &test_clock),
                 nullptr, std::nullopt};
  const std::int64_t began = now_ns;
  now_ns += 5 * kSecond;
  const PostingBound bound = posting_bound(&run, 30);
  EXPECT_EQ(bound.ends_by_ns, began + 30 * kSecond);
  EXPECT_EQ(bound.seconds, 30);
  ASSERT_TRUE(bound.stop);
  EXPECT_FALSE(bound.stop());
  EXPECT_FALSE(run.stop.stopping());
  stopping = true;
  now_ns += kSecond;
  EXPECT_TRUE(run.stop.stopping());  // seen now: the grace counts from here
  now_ns += kStopGraceNs - 1;
  EXPECT_FALSE(run.stop.grace_over());
  EXPECT_FALSE(bound.stop());
  now_ns += 1;
  EXPECT_TRUE(run.stop.grace_over());
  EXPECT_TRUE(bound.stop());

  const std::int64_t before = platform::monotonic_ns();
  const PostingBound alone = posting_bound(nullptr, 2);
  EXPECT_GE(alone.ends_by_ns, before + 2 * kSecond);
  EXPECT_EQ(alone.seconds, 2);
  EXPECT_FALSE(alone.stop);
}

// The meter of a line's walk gives up once B raised after it began or a stop came, or once its
// answer can grow no more; the next line goes on either way.
TEST(RequestRun, AWalksMeterEndsWithItsStopOrItsAnswer) {
  struct Case {
    std::string what;
    bool stopping;
    bool b_after;  // a B raised after the walk began
    bool refused;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"nothing", false, false, false, false},
      {"a stop", true, false, false, true},
      {"a B", false, true, false, true},
      {"an answer past the reserve", false, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const AnswerRoom refuse_all = [](std::uint64_t) { return std::optional<std::string>("E-96"); };
    AnswerSpool answer({}, kAnswerBeforeReserve + 100, c.refused ? refuse_all : AnswerRoom{});
    (void)answer.append(Bytes(kAnswerBeforeReserve + 1, 'x'));
    (void)answer.ask_room();
    auto interrupt = std::make_shared<Interrupt>();
    RequestRun run{RequestClock(60, 600, &test_clock),
                   RequestStop(
                       interrupt, [&] { return c.stopping; }, {}, &test_clock),
                   &answer, std::nullopt};
    RequestWalk walk(run);
    if (c.b_after) interrupt->raise();
    WorkMeter meter(&RequestWalk::meter_look_up, &walk, 10);
    bool going = true;
    for (int k = 0; k < 100 && going; ++k) going = meter.charge(1);
    EXPECT_EQ(meter.ended(), c.ends);
    EXPECT_EQ(run.stop.ended_work(), c.stopping || c.b_after);
  }
}

// The box's disk as a run of the request read it at its end serves the answer's one look, once:
// not after another run began, nor for a line that follows it.
TEST(RequestRun, TheBoxsDiskAsARunReadItServesOneLook) {
  RequestRun run = request_run(60, 600);
  RunEnvironment env;
  lend_request_stop(&run, env);
  ASSERT_TRUE(env.hooks.box_space_seen);
  const platform::DiskSpace read{5, 10};
  env.hooks.box_space_seen(read);
  ASSERT_TRUE(run.box_space);
  EXPECT_EQ(run.box_space->free_bytes, 5u);
  env.hooks.box_space_seen(std::nullopt);  // another run began
  EXPECT_FALSE(run.box_space);
}

}  // namespace
}  // namespace qor
