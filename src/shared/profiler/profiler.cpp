#include "shared/profiler/profiler.hpp"

#include <atomic>
#include <string>
#include <system_error>
#include <thread>

#include "platform/thread.hpp"
#include "platform/time.hpp"
#include "shared/error.hpp"

namespace qor {

namespace {

constexpr auto kProfilerRelaxed = std::memory_order_relaxed;

void add_to(std::mutex& mutex, std::unordered_map<std::string, std::uint64_t>& map,
            const std::string& key, std::uint64_t ms) {
  std::lock_guard lock(mutex);
  map[key] += ms;
}

std::atomic<bool> worker_started{false};

[[noreturn]] void profiler_worker() {
  platform::set_current_thread_name(kProfilerThreadName);
  ProfilerPass pass(profiler_registry(), [] { return platform::monotonic_ns(); });
  while (true) {
    pass.run_once();
    platform::sleep_ns(1'000'000);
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
    const auto strong = weak.lock();
    return !strong || strong->retired.load(kProfilerRelaxed);
  });
}

std::size_t ProfilerRegistry::size() {
  std::lock_guard lock(mutex_);
  return records_.size();
}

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
    if (p) p->time_total.fetch_add(ms, kProfilerRelaxed);
  } else {
    std::string file;
    {
      std::lock_guard lock(r.current_file_mutex);
      file = r.current_file;
    }
    if (!file.empty()) add_to(r.file_ms_mutex, r.file_ms, file, ms);
    if (p) {
      p->time_total.fetch_add(ms, kProfilerRelaxed);
      p->time_run.fetch_add(ms, kProfilerRelaxed);
      const std::uint64_t builtin = r.current_builtin.load(kProfilerRelaxed);
      if (builtin != 0) {
        r.builtin_ms[builtin % kProfileCodes].fetch_add(ms, kProfilerRelaxed);
      } else {
        r.instruction_ms[p->code % kProfileCodes].fetch_add(ms, kProfilerRelaxed);
      }
      if (!file.empty() && p->library) add_to(r.file_library_ms_mutex, r.file_library_ms, file, ms);
    }
  }
  if (r.in_region.load(kProfilerRelaxed)) r.region_ms.fetch_add(ms, kProfilerRelaxed);
  if (phase != kPhaseIdle && phase < kPhaseCount) r.phase_ms[phase].fetch_add(ms, kProfilerRelaxed);
}

ProfilerPass::ProfilerPass(ProfilerRegistry& registry, Clock clock)
    : registry_(registry), clock_(std::move(clock)), carry_(clock_()) {}

void ProfilerPass::run_once() {
  {
    auto records = registry_.live();
    const std::uint64_t ms = carry_.take_ms(clock_());
    if (ms > 0) {
      for (const auto& record : records) profiler_charge(*record, ms);
    }
  }
  registry_.prune();
}

ProfilerRegistry& profiler_registry() {
  // Never destroyed: the detached worker may still read it while the process ends.
  static ProfilerRegistry* const registry = new ProfilerRegistry();
  return *registry;
}

void profiler_register(const std::shared_ptr<ProfileData>& data) {
  profiler_registry().add(data);
  if (worker_started.exchange(true)) return;
  try {
    std::thread(profiler_worker).detach();
  } catch (const std::system_error& e) {
    panic(std::string("the profiler thread cannot be started: ") + e.what());
  }
}

bool profiler_running() { return worker_started.load(); }

}  // namespace qor
