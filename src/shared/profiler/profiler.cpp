/*
 * Measures by sampling: a detached thread, about once a millisecond, charges the whole time since
 * its last look to whatever each live record names as current. ProfilerPass::run_once takes strong
 * references from the registry, lets TickCarry turn the clock into milliseconds, has
 * profiler_charge spread them over the counters, then prunes. When all records are quiet the
 * worker sleeps until an owner that has already changed its record calls profiler_wake. resume
 * must follow that sleep, or the time slept would be charged to whatever runs next.
 */
#include "shared/profiler/profiler.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread.hpp"
#include "platform/time.hpp"
#include "shared/error.hpp"

namespace qor {

namespace {

// The state fields are read one by one with no order between them, so a pass may pair an old phase
// with a new instruction.
constexpr auto kProfilerRelaxed = std::memory_order_relaxed;

void add_to(std::mutex& mutex, std::unordered_map<std::string, std::uint64_t>& map,
            const std::string& key, std::uint64_t ms) {
  // operator[] starts a missing key at 0 and may rehash the map, so readers must take the same
  // mutex.
  std::lock_guard lock(mutex);
  map[key] += ms;
}

std::atomic<bool> worker_started{false};

// Where the worker sleeps while no record has anything to charge. Never destroyed, like the
// registry, since the worker may wait on it while the process ends.
struct Wakeup {
  std::mutex mutex;
  std::condition_variable changed;
  // Atomic because profiler_wake reads it without the mutex.
  std::atomic<bool> waiting{false};
  // Guarded by the mutex; it tells a real wake-up from a spurious one.
  bool woken = false;
};

Wakeup& wakeup() {
  static Wakeup* const w = new Wakeup();
  return *w;
}

bool any_busy(ProfilerRegistry& registry) {
  const auto records = registry.live();
  return std::any_of(records.begin(), records.end(),
                     [](const auto& record) { return !profile_quiet(*record); });
}

// Returns once a record may have something to charge. The flag is raised before the records are
// looked at again, and a record is changed before its owner looks at the flag, so a change made
// while the worker goes to sleep is seen by one of the two.
void wait_until_busy(ProfilerRegistry& registry) {
  Wakeup& w = wakeup();
  std::unique_lock lock(w.mutex);
  w.waiting.store(true);
  // Pairs with the fence in profiler_wake. Without both, each side could miss the other's write
  // and the worker would sleep beside a busy record.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!any_busy(registry)) w.changed.wait(lock, [&w] { return w.woken; });
  // A waker that saw the flag may get the mutex only after this function returns. woken then stays
  // true and ends the next wait at once, at the cost of one extra pass.
  w.woken = false;
  w.waiting.store(false, kProfilerRelaxed);
}

[[noreturn]] void profiler_worker() {
  platform::set_current_thread_name(kProfilerThreadName);
  ProfilerRegistry& registry = profiler_registry();
  ProfilerPass pass(registry, [] { return platform::monotonic_ns(); });
  while (true) {
    if (pass.run_once()) {
      // The sleep need not be exact: the next pass measures the time that really went by.
      platform::sleep_ns(1'000'000);
      continue;
    }
    // Nothing would be charged until a record changes: an idle server, and the start-up before
    // its rebuild, cost no wake-ups.
    wait_until_busy(registry);
    pass.resume();
  }
}

}  // namespace

void ProfilerRegistry::add(const std::shared_ptr<ProfileData>& data) {
  std::lock_guard lock(mutex_);
  records_.push_back(data);
}

std::vector<std::shared_ptr<ProfileData>> ProfilerRegistry::live() {
  std::vector<std::shared_ptr<ProfileData>> out;
  std::lock_guard lock(mutex_);
  out.reserve(records_.size());
  for (const auto& weak : records_) {
    auto strong = weak.lock();
    if (strong && !strong->retired.load(kProfilerRelaxed)) out.push_back(std::move(strong));
  }
  return out;
}

void ProfilerRegistry::prune() {
  std::lock_guard lock(mutex_);
  std::erase_if(records_, [](const std::weak_ptr<ProfileData>& weak) {
    // This may briefly be the last reference, and the record is then destroyed under mutex_, so
    // its destructor must not call the registry.
    const auto strong = weak.lock();
    return !strong || strong->retired.load(kProfilerRelaxed);
  });
}

std::size_t ProfilerRegistry::size() {
  std::lock_guard lock(mutex_);
  return records_.size();
}

// With 700 µs carried, 1,600,900 ns count as 1600 µs: the sum 2300 returns 2 and carries 300.
std::uint64_t TickCarry::take_ms(std::int64_t now_ns) {
  const std::int64_t elapsed_ns = now_ns - previous_ns_;
  previous_ns_ = now_ns;
  const std::uint64_t elapsed_us = elapsed_ns > 0 ? static_cast<std::uint64_t>(elapsed_ns) / 1000 : 0;
  const std::uint64_t sum = carry_us_ + elapsed_us;
  carry_us_ = sum % 1000;
  return sum / 1000;
}

void profiler_charge(ProfileData& r, std::uint64_t ms) {
  if (ms == 0) return;
  const std::uint64_t phase = r.phase.load(kProfilerRelaxed);
  InstructionProfile* p = r.current_instruction.load(kProfilerRelaxed);
  if (phase != kPhaseCoefficientFile) {
    // Outside the coefficient-file phase an instruction gains total time only, not run time.
    if (p) p->time_total.fetch_add(ms, kProfilerRelaxed);
  } else {
    std::string file;
    {
      // The name is copied so that this mutex is released before a map's mutex is taken.
      std::lock_guard lock(r.current_file_mutex);
      file = r.current_file;
    }
    if (!file.empty()) add_to(r.file_ms_mutex, r.file_ms, file, ms);
    if (p) {
      p->time_total.fetch_add(ms, kProfilerRelaxed);
      p->time_run.fetch_add(ms, kProfilerRelaxed);
      const std::uint64_t builtin = r.current_builtin.load(kProfilerRelaxed);
      // 0 means that no built-in is current. The remainder keeps the index inside the array.
      if (builtin != 0) {
        r.builtin_ms[builtin % kProfileCodes].fetch_add(ms, kProfilerRelaxed);
      } else {
        r.instruction_ms[p->code % kProfileCodes].fetch_add(ms, kProfilerRelaxed);
      }
      // Library time is also part of the file's own entry above, so the two must not be added
      // together.
      if (!file.empty() && p->library) add_to(r.file_library_ms_mutex, r.file_library_ms, file, ms);
    }
  }
  if (r.in_region.load(kProfilerRelaxed)) r.region_ms.fetch_add(ms, kProfilerRelaxed);
  // The range test protects the array from a phase number beyond it.
  if (phase != kPhaseIdle && phase < kPhaseCount) r.phase_ms[phase].fetch_add(ms, kProfilerRelaxed);
}

// clock_ must stay declared before carry_, since members are initialized in that order and carry_
// calls it.
ProfilerPass::ProfilerPass(ProfilerRegistry& registry, Clock clock)
    : registry_(registry), clock_(std::move(clock)), carry_(clock_()) {}

bool ProfilerPass::run_once() {
  bool busy = false;
  {
    auto records = registry_.live();
    // One reading serves the whole pass, so all records are charged the same time.
    const std::uint64_t ms = carry_.take_ms(clock_());
    for (const auto& record : records) {
      if (ms > 0) profiler_charge(*record, ms);
      busy = busy || !profile_quiet(*record);
    }
  }
  // Runs after the block has dropped its strong references, so a record kept alive only by this
  // pass is forgotten now.
  registry_.prune();
  return busy;
}

void ProfilerPass::resume() { carry_.restart(clock_()); }

// All three tests are needed: even in the idle phase a current instruction or an open region would
// be charged.
bool profile_quiet(const ProfileData& data) {
  return data.phase.load(kProfilerRelaxed) == kPhaseIdle &&
         data.current_instruction.load(kProfilerRelaxed) == nullptr && !data.in_region.load(kProfilerRelaxed);
}

void profiler_wake() {
  Wakeup& w = wakeup();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  // While the worker is awake a call costs a fence and a load, with no lock.
  if (!w.waiting.load(kProfilerRelaxed)) return;
  {
    std::lock_guard lock(w.mutex);
    // Set under the mutex, so it cannot fall between the worker's check and its sleep.
    w.woken = true;
  }
  w.changed.notify_one();
}

ProfilerRegistry& profiler_registry() {
  // Never destroyed: the detached worker may still read it while the process ends.
  static ProfilerRegistry* const registry = new ProfilerRegistry();
  return *registry;
}

void profiler_register(const std::shared_ptr<ProfileData>& data) {
  profiler_registry().add(data);
  // The record is added first, so the new worker can find it on its first pass; exchange lets only
  // one of several concurrent callers start the thread.
  if (worker_started.exchange(true)) return;
  try {
    std::thread(profiler_worker).detach();
  } catch (const std::system_error& e) {
    panic(std::string("the profiler thread cannot be started: ") + e.what());
  }
}

bool profiler_running() { return worker_started.load(); }

bool profiler_waiting() {
  Wakeup& w = wakeup();
  std::lock_guard lock(w.mutex);
  // A worker already told to wake no longer counts as waiting, even if it has not run yet.
  return w.waiting.load(kProfilerRelaxed) && !w.woken;
}

}  // namespace qor
