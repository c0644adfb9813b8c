// The process's profiler: a registry of profile records and the worker thread "QOR form
// profiler" that wakes every millisecond and charges the time passed since its previous pass to
// whatever each registered record says is current (phase, instruction, built-in, file, region).
// While every record is quiet (idle, no instruction current, outside a region) there is nothing
// to charge: the worker sleeps until a record leaves that state (profiler_wake) and charges
// nothing for the time it slept.
//
// The worker is started by the first registration and never joined. The registry it reads is
// made once and never destroyed, so the worker never touches freed memory while the process
// ends; it keeps only weak references and holds a strong one to a record only during a pass.
// Nothing is registered, and so no thread exists, while profiling is off.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "shared/profiler/profile_data.hpp"

namespace qor {

inline constexpr std::string_view kProfilerThreadName = "QOR form profiler";

class ProfilerRegistry {
 public:
  void add(const std::shared_ptr<ProfileData>& data);
  // Strong references to the records that exist and are not retired, in registry order.
  std::vector<std::shared_ptr<ProfileData>> live();
  // Forgets records that are gone or retired.
  void prune();
  std::size_t size();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<ProfileData>> records_;
};

// Whole milliseconds out of clock readings: microseconds are measured (the sub-microsecond part
// dropped, a clock that went back counts 0) and the part below a millisecond is carried on.
class TickCarry {
 public:
  explicit TickCarry(std::int64_t start_ns) : previous_ns_(start_ns) {}
  std::uint64_t take_ms(std::int64_t now_ns);
  // Counting starts again at `now_ns`; the part below a millisecond is kept.
  void restart(std::int64_t now_ns) { previous_ns_ = now_ns; }

 private:
  std::int64_t previous_ns_;
  std::uint64_t carry_us_ = 0;  // below 1000, so a sum with any elapsed time fits
};

// Charges `ms` into one record as its current state says.
void profiler_charge(ProfileData& data, std::uint64_t ms);
// True when a charge would change nothing: idle phase, no current instruction, no region.
bool profile_quiet(const ProfileData& data);

// One pass of the worker over a registry with a clock of its own; the thread runs it in a loop,
// tests drive it pass by pass.
class ProfilerPass {
 public:
  using Clock = std::function<std::int64_t()>;  // monotonic nanoseconds
  ProfilerPass(ProfilerRegistry& registry, Clock clock);
  // True when a live record has something to charge after the pass.
  bool run_once();
  // After a wait while every record was quiet: the time waited is charged to nothing.
  void resume();

 private:
  ProfilerRegistry& registry_;
  Clock clock_;
  TickCarry carry_;
};

// The process-wide registry; the first call makes it.
ProfilerRegistry& profiler_registry();
// Adds the record; the first call in the process starts the worker thread.
void profiler_register(const std::shared_ptr<ProfileData>& data);
// Whether the worker thread has been started.
bool profiler_running();
// Whether the worker thread sleeps until a record has something to charge.
bool profiler_waiting();

}  // namespace qor
