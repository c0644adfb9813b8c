// The profile record of one owner (ProfileData), the owner's handle, and the operations the
// engine thread performs on a record: counting instruction runs and program-file runs, the
// lookups of the reports, reset, snapshot and restore. The profiler thread (profiler.hpp) charges
// elapsed milliseconds into the same record, so every counter both threads write is atomic, the
// words one thread writes and the other reads are relaxed atomics, and each map has its own
// mutex that guards only that map. Nothing here fails.
//
// Phases, in `phase` and `phase_ms`: 0 idle (never charged), 1 rebuild work outside the record
// loop, 2 mimic panel, 3 and 4 initialisation, 5 reading a journal record, 6 analysing it, 7
// posting lines, 8 a line's own program, 9 a named program (coefficient file), 10 a document
// program, 11 document descriptors. Only phase 9 charges the per-command, per-file and run times.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/profiler/instruction_profile.hpp"

namespace qor {

inline constexpr std::size_t kProfileCodes = 256;
inline constexpr std::size_t kPhaseCount = 12;

inline constexpr std::uint64_t kPhaseIdle = 0;
inline constexpr std::uint64_t kPhaseOutsideLoop = 1;
inline constexpr std::uint64_t kPhaseReadRecord = 5;
inline constexpr std::uint64_t kPhaseAnalyse = 6;
inline constexpr std::uint64_t kPhasePosting = 7;
inline constexpr std::uint64_t kPhaseLineProgram = 8;
inline constexpr std::uint64_t kPhaseCoefficientFile = 9;
inline constexpr std::uint64_t kPhaseDocumentProgram = 10;

using CounterTable = std::array<std::atomic<std::uint64_t>, kProfileCodes>;
using PhaseTable = std::array<std::atomic<std::uint64_t>, kPhaseCount>;

// (file, line, code, library) of an instruction that has a source file.
using SavedTimeKey = std::tuple<std::string, std::uint64_t, std::uint64_t, bool>;
// (time_total, time_run).
using SavedTimes = std::pair<std::uint64_t, std::uint64_t>;

struct ProfileData {
  CounterTable instruction_counts{};
  CounterTable builtin_counts{};
  CounterTable instruction_ms{};
  CounterTable builtin_ms{};
  PhaseTable phase_ms{};
  std::atomic<std::uint64_t> region_ms{0};
  std::atomic<std::uint64_t> region_entries{0};
  std::atomic<std::uint64_t> region_exits{0};
  std::atomic<std::uint64_t> operations_recounted{0};
  std::atomic<std::uint64_t> phase{kPhaseIdle};
  std::atomic<std::uint64_t> current_builtin{0};
  // Points into `instructions`, which keeps it alive as long as the record.
  std::atomic<InstructionProfile*> current_instruction{nullptr};
  std::atomic<bool> in_region{false};
  std::atomic<bool> retired{false};
  // Set once by the owner's handle before the record is shared; the runs read it.
  bool enabled = false;

  std::mutex current_file_mutex;
  std::string current_file;  // upper-cased; empty when no program file runs
  std::mutex instructions_mutex;
  std::vector<std::shared_ptr<InstructionProfile>> instructions;
  std::mutex saved_times_mutex;
  std::map<SavedTimeKey, SavedTimes> saved_instruction_times;
  std::mutex file_runs_mutex;
  std::unordered_map<std::string, std::uint64_t> file_runs;
  std::mutex file_ms_mutex;
  std::unordered_map<std::string, std::uint64_t> file_ms;
  std::mutex file_library_ms_mutex;
  std::unordered_map<std::string, std::uint64_t> file_library_ms;
};

std::shared_ptr<ProfileData> new_profile_data();

// The owner's reference to a record. Dropping it (or moving another over it) retires the record:
// the profiler thread stops charging it and forgets it at its next pass.
class ProfileHandle {
 public:
  ProfileHandle() = default;
  ProfileHandle(std::shared_ptr<ProfileData> data, bool enabled);
  ~ProfileHandle();
  ProfileHandle(ProfileHandle&& other) noexcept;
  ProfileHandle& operator=(ProfileHandle&& other) noexcept;
  ProfileHandle(const ProfileHandle&) = delete;
  ProfileHandle& operator=(const ProfileHandle&) = delete;

  bool enabled() const { return data && data->enabled; }

  std::shared_ptr<ProfileData> data;

 private:
  void retire();
};

// One instruction-time entry of a snapshot; id 0 for the saved times of instructions not compiled.
struct InstructionTimeEntry {
  std::uint64_t id = 0;
  std::string file;
  std::uint64_t line = 0;
  std::uint64_t code = 0;
  bool library = false;
  std::uint64_t time_total = 0;
  std::uint64_t time_run = 0;

  bool operator==(const InstructionTimeEntry&) const = default;
};

// A detached copy of a record's counters, in the order the base image keeps them.
struct ProfilerSnapshot {
  std::uint64_t region_ms = 0;
  std::uint64_t region_entries = 0;
  std::uint64_t region_exits = 0;
  std::uint64_t operations_recounted = 0;
  std::vector<std::uint64_t> instruction_counts;
  std::vector<std::uint64_t> builtin_counts;
  std::vector<std::uint64_t> instruction_ms;
  std::vector<std::uint64_t> builtin_ms;
  std::vector<std::uint64_t> phase_ms;
  std::map<std::string, std::uint64_t> file_runs;
  std::map<std::string, std::uint64_t> file_ms;
  std::map<std::string, std::uint64_t> file_library_ms;
  std::vector<InstructionTimeEntry> instruction_times;

  bool operator==(const ProfilerSnapshot&) const = default;
};

// ASCII a..z to A..Z; every other byte kept.
std::string profile_upper(std::string_view name);

// Wakes the profiler thread when it sleeps because no record had anything to charge; to be
// called after a record leaves that state (defined with the thread, in profiler.cpp).
void profiler_wake();

// Adds one to a counter only the engine thread writes (the execution counts): a plain load and
// store keep the worker's reads whole without the cost of a locked add on every instruction.
inline void profile_bump(std::atomic<std::uint64_t>& counter) {
  counter.store(counter.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

// The first execution of an instruction in a record: enters it in `instructions` and gives it
// the times saved under its key.
void profile_first_run(ProfileData& data, const std::shared_ptr<InstructionProfile>& profile);

// Before every instruction of a run that has a record: registers the instruction on its first
// execution, counts it when `counting` is set and makes it current. Nothing when not enabled.
// Inline: the interpreter calls it for every instruction.
inline void profile_register_run(ProfileData& data,
                                 const std::shared_ptr<InstructionProfile>& profile,
                                 bool counting) {
  if (!data.enabled) return;
  InstructionProfile& p = *profile;
  if (!p.registered.load(std::memory_order_relaxed) && !p.registered.exchange(true)) {
    profile_first_run(data, profile);
  }
  if (counting) profile_bump(data.instruction_counts[p.code % kProfileCodes]);
  // Built-ins reset their slot on return, so it is almost always 0 here already.
  if (data.current_builtin.load(std::memory_order_relaxed) != 0) {
    data.current_builtin.store(0, std::memory_order_relaxed);
  }
  const bool first_of_idle_run =
      data.current_instruction.load(std::memory_order_relaxed) == nullptr &&
      data.phase.load(std::memory_order_relaxed) == kPhaseIdle;
  data.current_instruction.store(&p, std::memory_order_relaxed);
  if (first_of_idle_run) profiler_wake();
}
// Before a run: one run of the named program file, which becomes the current file.
void profile_count_file_run(ProfileData& data, std::string_view name);
// After a run, whatever its outcome.
void profile_end_run(ProfileData& data);
// The profile-area statements "*{{{" (open) and "*}}}"; counted also when not enabled.
void profile_area(ProfileData& data, bool open);

// The per-file maps by upper-cased name; 0 when absent.
std::uint64_t profile_file_runs(ProfileData& data, std::string_view name);
std::uint64_t profile_file_ms(ProfileData& data, std::string_view name);
std::uint64_t profile_file_library_ms(ProfileData& data, std::string_view name);

void profiler_reset(ProfileData& data);
ProfilerSnapshot profiler_snapshot(ProfileData& data);
void profiler_restore(ProfileData& data, const ProfilerSnapshot& snapshot);

// Single steps of the rebuild and the posting engine. Only the step out of idle can wake the
// profiler thread, so the steps inside a rebuild cost one more load.
inline void profile_set_phase(ProfileData* data, std::uint64_t phase) {
  if (!data) return;
  const bool leaves_idle =
      phase != kPhaseIdle && data->phase.load(std::memory_order_relaxed) == kPhaseIdle;
  data->phase.store(phase, std::memory_order_relaxed);
  if (leaves_idle) profiler_wake();
}
inline void profile_count_operation(ProfileData* data) {
  if (data) profile_bump(data->operations_recounted);
}

}  // namespace qor
