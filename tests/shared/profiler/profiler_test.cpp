// The charging rules of the profiler's passes, driven by a clock the test moves, and the record
// operations the engine thread performs (counting runs, reset, snapshot and restore).
#include "shared/profiler/profiler.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "support/wait.hpp"

namespace qor {
namespace {

// Steps are written as multiples of this, so 1000 * kUs is one millisecond.
constexpr std::int64_t kUs = 1000;  // nanoseconds

// The ids start at 1000 and go up across all tests of the program, so two instructions never share
// one, and none has the id 0 that entries saved by key carry.
std::shared_ptr<InstructionProfile> instruction(std::uint64_t code, std::string file = "",
                                                std::uint64_t line = 0, bool library = false) {
  static std::uint64_t next_id = 1000;
  auto p = std::make_shared<InstructionProfile>();
  p->id = next_id++;
  p->code = code;
  p->file = std::move(file);
  p->line = line;
  p->library = library;
  return p;
}

// A registry of its own, one enabled record in it, and a pass whose clock the test moves.
struct PassFixture {
  // The clock stands before the pass because members are initialised in order and the pass reads
  // the clock through its lambda. The lambda holds this, so the fixture must not be copied or
  // moved.
  std::int64_t now = 5'000'000;
  ProfilerRegistry registry;
  std::shared_ptr<ProfileData> data = new_profile_data();
  ProfileHandle handle{data, true};
  ProfilerPass pass{registry, [this] { return now; }};

  PassFixture() { registry.add(data); }
  // The whole step is charged to the state the record has when the pass runs. A test therefore
  // sets phase, instruction or region first and moves the clock afterwards.
  void advance(std::int64_t ns) {
    now += ns;
    pass.run_once();
  }
};

TEST(TickCarryTest, WholeMillisecondsWithTheRestCarried) {
  struct Case {
    const char* what;
    std::vector<std::int64_t> steps_ns;
    std::vector<std::uint64_t> expected_ms;
  };
  // In the first case the sums run 0.4, 0.8, 1.2 and, after 1 is charged, 0.2 + 0.8 = 1.0, which
  // charges again. In the third, keeping the nanoseconds would reach 1,000,998 at the third step
  // and charge 1. In the last, the earlier time becomes the new start, so the next 1.5 ms count at
  // once and leave 0.5 for the following step.
  const std::vector<Case> cases = {
      {"0.4 three times charges 1 and carries 0.2", {400 * kUs, 400 * kUs, 400 * kUs, 800 * kUs},
       {0, 0, 1, 1}},
      {"whole milliseconds at once", {3000 * kUs, 999 * kUs, 1 * kUs}, {3, 0, 1}},
      {"parts below a microsecond are dropped", {999, 999, 999'000, 999}, {0, 0, 0, 0}},
      {"a clock that goes back counts nothing", {-5000 * kUs, 1500 * kUs, 500 * kUs}, {0, 1, 1}},
  };
  for (const Case& c : cases) {
    std::int64_t now = 1'000'000'000;
    TickCarry carry(now);
    std::vector<std::uint64_t> got;
    for (const std::int64_t step : c.steps_ns) got.push_back(carry.take_ms(now += step));
    EXPECT_EQ(got, c.expected_ms) << c.what;
  }
}

TEST(ProfilerPassTest, PostingPhaseChargesTheInstructionTotalOnly) {
  PassFixture f;
  auto p = instruction(112, "A.RPT", 3);
  // Gives the file a record, so the zeros below show that this phase leaves it alone, not merely
  // that the file is unknown.
  profile_count_file_run(*f.data, "A.RPT");
  profile_register_run(*f.data, p, true);
  f.data->phase = kPhasePosting;
  f.advance(2000 * kUs);
  EXPECT_EQ(p->time_total, 2u);
  EXPECT_EQ(p->time_run, 0u);
  EXPECT_EQ(f.data->instruction_ms[112], 0u);
  EXPECT_EQ(profile_file_ms(*f.data, "A.RPT"), 0u);
  EXPECT_EQ(profile_file_library_ms(*f.data, "A.RPT"), 0u);
  EXPECT_EQ(f.data->phase_ms[kPhasePosting], 2u);
}

TEST(ProfilerPassTest, CoefficientPhaseChargesCommandFileAndRunTime) {
  PassFixture f;
  auto own = instruction(112, "A.RPT", 3);
  auto lib = instruction(99, "X.LIB", 7, true);
  // Counted in lower case and read back in upper case below: file names are matched without regard
  // to case.
  profile_count_file_run(*f.data, "a.rpt");
  f.data->phase = kPhaseCoefficientFile;
  profile_register_run(*f.data, own, true);
  f.advance(3000 * kUs);
  // Registering a run makes this the current instruction, so the next 2 ms go to it and the first
  // one stays at 3.
  profile_register_run(*f.data, lib, true);
  f.advance(2000 * kUs);
  EXPECT_EQ(own->time_total, 3u);
  EXPECT_EQ(own->time_run, 3u);
  EXPECT_EQ(lib->time_run, 2u);
  EXPECT_EQ(f.data->instruction_ms[112], 3u);
  EXPECT_EQ(f.data->instruction_ms[99], 2u);
  // Library time is charged to the file being run, not to X.LIB: 3 + 2 = 5 ms in all, of which 2
  // are library time.
  EXPECT_EQ(profile_file_ms(*f.data, "A.RPT"), 5u);
  EXPECT_EQ(profile_file_library_ms(*f.data, "A.RPT"), 2u);
  EXPECT_EQ(f.data->phase_ms[kPhaseCoefficientFile], 5u);
  EXPECT_EQ(f.data->phase_ms[kPhasePosting], 0u);
}

TEST(ProfilerPassTest, CoefficientPhaseWithoutInstructionChargesFileRegionAndPhase) {
  PassFixture f;
  profile_count_file_run(*f.data, "A.RPT");
  f.data->phase = kPhaseCoefficientFile;
  profile_area(*f.data, true);
  f.advance(4000 * kUs);
  EXPECT_EQ(profile_file_ms(*f.data, "A.RPT"), 4u);
  EXPECT_EQ(f.data->phase_ms[kPhaseCoefficientFile], 4u);
  EXPECT_EQ(f.data->region_ms, 4u);
  ProfilerSnapshot s = profiler_snapshot(*f.data);
  // With no current instruction, none of the command or builtin slots may get a share, so the sum
  // over both tables has to be zero.
  std::uint64_t commands = 0;
  for (std::size_t i = 0; i < kProfileCodes; ++i) commands += s.instruction_ms[i] + s.builtin_ms[i];
  EXPECT_EQ(commands, 0u);
  // Closing the region stops its clock at 4 ms, although the phase is still running during the
  // next step.
  profile_area(*f.data, false);
  f.advance(1000 * kUs);
  EXPECT_EQ(f.data->region_ms, 4u);
  EXPECT_EQ(f.data->region_entries, 1u);
  EXPECT_EQ(f.data->region_exits, 1u);
}

TEST(ProfilerPassTest, BuiltinTimeGoesToItsSlotAndTheCallingInstruction) {
  PassFixture f;
  auto p = instruction(115);
  f.data->phase = kPhaseCoefficientFile;
  profile_register_run(*f.data, p, true);
  // While a builtin is current, its slot takes the time that would otherwise go to the table entry
  // for code 115. The instruction's own total and run times still grow.
  f.data->current_builtin = 5;
  f.advance(2000 * kUs);
  EXPECT_EQ(f.data->builtin_ms[5], 2u);
  EXPECT_EQ(f.data->instruction_ms[115], 0u);
  EXPECT_EQ(p->time_total, 2u);
  EXPECT_EQ(p->time_run, 2u);
}

TEST(ProfilerPassTest, IdlePhaseIsNeverChargedToThePhaseTable) {
  PassFixture f;
  auto p = instruction(112);
  // The phase is left at its initial idle value. The instruction still gets its 2 ms, but slot 0
  // of the phase table stays empty.
  profile_register_run(*f.data, p, true);
  f.advance(2000 * kUs);
  EXPECT_EQ(f.data->phase_ms[0], 0u);
  EXPECT_EQ(p->time_total, 2u);
}

TEST(ProfilerPassTest, RetiredRecordIsNeitherChargedNorKept) {
  PassFixture f;
  auto other = new_profile_data();
  ProfileHandle other_handle(other, true);
  f.registry.add(other);
  other->phase = kPhasePosting;
  f.data->phase = kPhasePosting;
  // Letting the handle go retires the record at once and sets its phase to idle, even though this
  // test still holds the data. The next pass must then drop it from the registry.
  other_handle = ProfileHandle();  // the owner lets it go
  EXPECT_EQ(other->phase, kPhaseIdle);
  f.advance(1000 * kUs);
  EXPECT_EQ(other->phase_ms[kPhasePosting], 0u);
  EXPECT_EQ(f.data->phase_ms[kPhasePosting], 1u);
  EXPECT_EQ(f.registry.size(), 1u);
  {
    // This record never had a handle, and its last owner here disappears with the block. The
    // registry must not keep it alive.
    auto gone = new_profile_data();
    f.registry.add(gone);
  }
  // No time passes; running the pass is enough to remove the dead entry.
  f.advance(0);
  EXPECT_EQ(f.registry.size(), 1u);
}

TEST(ProfilerPassTest, ReportsWhetherAnyLiveRecordHasSomethingToCharge) {
  struct Case {
    const char* what;
    std::function<void(ProfileData&, ProfileHandle&)> set;
    bool busy;
  };
  // One instruction serves several cases in turn, each with a record of its own.
  const auto p = instruction(112);
  // An active phase, a current instruction or an open region is enough to make a record busy, and
  // all three have to end before it is quiet again. A retired record does not count, whatever it
  // was doing.
  const std::vector<Case> cases = {
      {"a new record", [](ProfileData&, ProfileHandle&) {}, false},
      {"a rebuild phase", [](ProfileData& d, ProfileHandle&) { profile_set_phase(&d, kPhasePosting); },
       true},
      {"an instruction outside a rebuild",
       [&p](ProfileData& d, ProfileHandle&) { profile_register_run(d, p, true); }, true},
      {"an open region", [](ProfileData& d, ProfileHandle&) { profile_area(d, true); }, true},
      {"everything ended again",
       [&p](ProfileData& d, ProfileHandle&) {
         profile_set_phase(&d, kPhasePosting);
         profile_register_run(d, p, true);
         profile_area(d, true);
         profile_area(d, false);
         profile_end_run(d);
         profile_set_phase(&d, kPhaseIdle);
       },
       false},
      {"a busy record retired",
       [](ProfileData& d, ProfileHandle& h) {
         profile_set_phase(&d, kPhasePosting);
         h = ProfileHandle();
       },
       false},
  };
  for (const Case& c : cases) {
    PassFixture f;
    c.set(*f.data, f.handle);
    // Moves the clock by hand because advance() would discard the result of run_once, which is
    // what is checked here.
    f.now += 1000 * kUs;
    EXPECT_EQ(f.pass.run_once(), c.busy) << c.what;
  }
}

// The worker sleeps while everything is quiet: that time belongs to nothing.
TEST(ProfilerPassTest, TimeWaitedWhileQuietIsChargedToNothing) {
  PassFixture f;
  f.advance(1000 * kUs);
  f.now += 500'000 * kUs;
  // Restarts the measurement at the present time. Without it the next pass would also charge the
  // half second of waiting, 503 ms in place of 3.
  f.pass.resume();
  profile_set_phase(f.data.get(), kPhasePosting);
  f.advance(3000 * kUs);
  EXPECT_EQ(f.data->phase_ms[kPhasePosting], 3u);
}

// The real worker: it goes to sleep once the record is quiet and must be woken by every way out
// of it, or the time that follows is never charged.
TEST(ProfilerWorkerTest, WakesWhenARecordLeavesTheQuietState) {
  auto data = new_profile_data();
  ProfileHandle handle(data, true);
  profiler_register(data);
  const auto p = instruction(112);
  const std::vector<std::pair<const char*, std::function<void()>>> ways_out = {
      {"a rebuild phase", [&] { profile_set_phase(data.get(), kPhasePosting); }},
      {"an instruction", [&] { profile_register_run(*data, p, true); }},
      {"a region", [&] { profile_area(*data, true); }},
  };
  // Several rounds, because the worker has to fall asleep again after each wake-up and be woken by
  // the next change too.
  for (int round = 0; round < 3; ++round) {
    for (const auto& [what, leave] : ways_out) {
      SCOPED_TRACE(what);
      // Waits until the worker really sleeps. Otherwise leave() could meet a worker that is still
      // running, and a missing wake-up would go unnoticed.
      ASSERT_TRUE(testing::wait_for([] { return profiler_waiting(); }));
      // Adds up the three counters that the ways out can raise, so one condition fits them all. It
      // is read while the worker sleeps and before leave(), so any growth comes from the new
      // state.
      const std::uint64_t before = data->region_ms + data->phase_ms[kPhasePosting] + p->time_total;
      leave();
      EXPECT_TRUE(testing::wait_for([&] {
        return data->region_ms + data->phase_ms[kPhasePosting] + p->time_total > before;
      }));
      // Ends all three states whichever one was entered; the record must be quiet before the next
      // wait can succeed.
      profile_area(*data, false);
      profile_end_run(*data);
      profile_set_phase(data.get(), kPhaseIdle);
    }
  }
}

TEST(ProfileDataTest, CountsRunsAndRegistersEachInstructionOnce) {
  auto data = new_profile_data();
  ProfileHandle handle(data, true);
  auto p = instruction(33);
  profile_register_run(*data, p, true);
  profile_register_run(*data, p, true);
  // With false the run is not counted, so the count stays at 2, and the instruction is still
  // listed once.
  profile_register_run(*data, p, false);
  EXPECT_EQ(data->instruction_counts[33], 2u);
  EXPECT_EQ(data->instructions.size(), 1u);
  EXPECT_EQ(data->current_instruction, p.get());
  profile_count_file_run(*data, "a.rpt");
  profile_count_file_run(*data, "A.RPT");
  // An empty name is ignored: the current file stays A.RPT and no run is added.
  profile_count_file_run(*data, "");
  EXPECT_EQ(profile_file_runs(*data, "A.rpt"), 2u);
  EXPECT_EQ(data->current_file, "A.RPT");
  EXPECT_EQ(profile_file_runs(*data, "B.RPT"), 0u);
  profile_end_run(*data);
  EXPECT_EQ(data->current_instruction, nullptr);
  EXPECT_EQ(data->current_file, "");
}

TEST(ProfileDataTest, DisabledRecordCountsOnlyRegions) {
  auto data = new_profile_data();
  // False leaves the record disabled. Instruction and file runs then change nothing, not even the
  // current instruction or the registered flag, but region entries are still counted.
  ProfileHandle handle(data, false);
  auto p = instruction(33, "A.RPT", 1);
  profile_register_run(*data, p, true);
  profile_count_file_run(*data, "A.RPT");
  profile_area(*data, true);
  EXPECT_EQ(data->instruction_counts[33], 0u);
  EXPECT_FALSE(p->registered);
  EXPECT_EQ(data->current_instruction, nullptr);
  EXPECT_EQ(profile_file_runs(*data, "A.RPT"), 0u);
  EXPECT_EQ(data->region_entries, 1u);
}

TEST(ProfileDataTest, ResetZeroesCountersButKeepsTheInstructions) {
  auto data = new_profile_data();
  ProfileHandle handle(data, true);
  auto p = instruction(33, "A.RPT", 2);
  profile_register_run(*data, p, true);
  // Times are written directly, as no pass runs in this test.
  p->time_total = 9;
  p->time_run = 4;
  data->phase_ms[5] = 7;
  data->region_ms = 3;
  data->operations_recounted = 8;
  profile_count_file_run(*data, "A.RPT");
  data->phase = kPhaseAnalyse;
  profiler_reset(*data);
  const ProfilerSnapshot s = profiler_snapshot(*data);
  EXPECT_EQ(s.phase_ms, std::vector<std::uint64_t>(kPhaseCount, 0));
  EXPECT_EQ(s.instruction_counts, std::vector<std::uint64_t>(kProfileCodes, 0));
  EXPECT_EQ(s.region_ms + s.operations_recounted, 0u);
  EXPECT_TRUE(s.file_runs.empty());
  // The instruction stays listed with both times at 0, whereas the file runs are removed
  // altogether. Its registered flag and the current phase also survive, so a reset in the middle
  // of a phase does not end it.
  ASSERT_EQ(s.instruction_times.size(), 1u);
  EXPECT_EQ(s.instruction_times[0], (InstructionTimeEntry{p->id, "A.RPT", 2, 33, false, 0, 0}));
  EXPECT_EQ(data->phase, kPhaseAnalyse);
  EXPECT_TRUE(p->registered);
}

TEST(ProfileDataTest, RestorePutsEveryCounterBackAndSavesTimesForLaterPrograms) {
  auto data = new_profile_data();
  ProfileHandle handle(data, true);
  auto with_file = instruction(33, "A.RPT", 2);
  auto without = instruction(112);
  profile_register_run(*data, with_file, true);
  profile_register_run(*data, without, true);
  with_file->time_total = 10;
  without->time_run = 6;
  data->phase_ms[9] = 40;
  profile_count_file_run(*data, "A.RPT");
  // Holds two instruction entries at this point; everything changed after it must be undone by the
  // restore.
  ProfilerSnapshot s = profiler_snapshot(*data);

  with_file->time_total = 99;
  without->time_run = 99;
  data->phase_ms[9] = 99;
  data->builtin_counts[4] = 1;
  profile_count_file_run(*data, "B.RPT");
  profiler_restore(*data, s);
  // The restore also keeps the times by key for programs compiled later: one more entry.
  ProfilerSnapshot after = profiler_snapshot(*data);
  // The third entry has id 0 and is found by file, line, code and library flag. The instruction
  // without a file name has no such key and gets no extra entry.
  ASSERT_EQ(after.instruction_times.size(), 3u);
  EXPECT_EQ(after.instruction_times[2], (InstructionTimeEntry{0, "A.RPT", 2, 33, false, 10, 0}));
  after.instruction_times.pop_back();
  // Equality over the whole snapshot also shows that the builtin count and the run of B.RPT are
  // gone again.
  EXPECT_EQ(after, s);
  EXPECT_EQ(with_file->time_total, 10u);
  EXPECT_EQ(without->time_run, 6u);

  // The same key again later in the list wins; a program compiled afterwards finds its times.
  s.instruction_times.push_back({0, "A.RPT", 2, 33, false, 21, 20});
  // No registered instruction matches this entry, so its times have to wait until one with the
  // same key turns up.
  s.instruction_times.push_back({0, "C.RPT", 5, 70, false, 8, 7});
  profiler_restore(*data, s);
  // The list now gives this key 10 by id and then 21 by key; the later entry decides.
  EXPECT_EQ(with_file->time_total, 21u);
  // Has a new id, so only file, line and code can link it to the saved 8 and 7. It picks them up
  // on registration, even with a run that is not counted.
  auto recompiled = instruction(70, "C.RPT", 5);
  profile_register_run(*data, recompiled, false);
  EXPECT_EQ(recompiled->time_total, 8u);
  EXPECT_EQ(recompiled->time_run, 7u);
}

}  // namespace
}  // namespace qor
