/*
 * Keeps the books of one profile record on the engine thread's side: it registers instructions,
 * counts file runs, answers lookups, and resets, copies out or reloads the counters. Counters are
 * relaxed atomics and the maps sit behind separate mutexes, so each value is read whole, but a
 * reset or snapshot is not one atomic step against a thread that is still charging. Times reloaded
 * by profiler_restore reach instructions already listed at once, and later ones through
 * profile_first_run, which looks them up by file, line, code and library. Functions that need
 * several mutexes take them in turn, except where profiler_snapshot locks the three file maps
 * together.
 */
#include "shared/profiler/profile_data.hpp"

#include <algorithm>

namespace qor {

namespace {

// Enough because the counters are independent numbers: no reader infers from one of them that
// another has been written.
constexpr auto kRelaxed = std::memory_order_relaxed;

template <std::size_t N>
std::vector<std::uint64_t> copy_table(const std::array<std::atomic<std::uint64_t>, N>& table) {
  std::vector<std::uint64_t> out(N);
  for (std::size_t i = 0; i < N; ++i) out[i] = table[i].load(kRelaxed);
  return out;
}

// The first min(record, snapshot) counters come from the snapshot; further ones stay.
template <std::size_t N>
void restore_table(std::array<std::atomic<std::uint64_t>, N>& table,
                   const std::vector<std::uint64_t>& from) {
  // Bounded by both sizes, as a snapshot's vector may have another length: 300 values fill the 256
  // slots of a counter table, while 200 leave slots 200 to 255 as they were.
  const std::size_t n = std::min(N, from.size());
  for (std::size_t i = 0; i < n; ++i) table[i].store(from[i], kRelaxed);
}

template <std::size_t N>
void zero_table(std::array<std::atomic<std::uint64_t>, N>& table) {
  for (auto& counter : table) counter.store(0, kRelaxed);
}

std::uint64_t lookup(std::mutex& mutex, const std::unordered_map<std::string, std::uint64_t>& map,
                     std::string_view name) {
  // Keys are stored upper-cased by profile_count_file_run, so the name asked for is folded the
  // same way, before the lock to keep it short. find is used because operator[] would insert a
  // zero entry for an unknown name.
  const std::string key = profile_upper(name);
  std::lock_guard lock(mutex);
  const auto it = map.find(key);
  return it == map.end() ? 0 : it->second;
}

std::map<std::string, std::uint64_t> ordered(
    const std::unordered_map<std::string, std::uint64_t>& map) {
  return {map.begin(), map.end()};
}

}  // namespace

std::shared_ptr<ProfileData> new_profile_data() { return std::make_shared<ProfileData>(); }

ProfileHandle::ProfileHandle(std::shared_ptr<ProfileData> d, bool enabled) : data(std::move(d)) {
  // A plain write, so the record must not yet be shared with another thread here.
  if (data) data->enabled = enabled;
}

ProfileHandle::~ProfileHandle() { retire(); }

// The moved-from handle is left null, so its destructor retires nothing.
ProfileHandle::ProfileHandle(ProfileHandle&& other) noexcept : data(std::move(other.data)) {}

ProfileHandle& ProfileHandle::operator=(ProfileHandle&& other) noexcept {
  // Without this test a self-move would retire the record and lose the reference.
  if (this != &other) {
    retire();
    data = std::move(other.data);
  }
  return *this;
}

void ProfileHandle::retire() {
  if (!data) return;
  // The record may outlive the handle through other shared pointers, so it is marked retired and
  // idle first. The reference goes last, since dropping it may destroy the record.
  data->retired.store(true, kRelaxed);
  data->current_instruction.store(nullptr, kRelaxed);
  data->phase.store(kPhaseIdle, kRelaxed);
  data.reset();
}

std::string profile_upper(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    // Works on bytes. UTF-8 letters outside ASCII have no bytes in this range, so they stay
    // intact, but names differing only in the case of such letters remain different keys.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

void profile_first_run(ProfileData& data, const std::shared_ptr<InstructionProfile>& profile) {
  {
    // The inner block releases this mutex before the saved times are locked, so the two are not
    // held together.
    std::lock_guard lock(data.instructions_mutex);
    data.instructions.push_back(profile);
  }
  InstructionProfile& p = *profile;
  // Without a source file there is no key to look up; such instructions get restored times by id
  // in profiler_restore instead.
  if (p.file.empty()) return;
  std::lock_guard lock(data.saved_times_mutex);
  const auto it = data.saved_instruction_times.find({p.file, p.line, p.code, p.library});
  if (it == data.saved_instruction_times.end()) return;
  p.time_total.store(it->second.first, kRelaxed);
  p.time_run.store(it->second.second, kRelaxed);
}

void profile_count_file_run(ProfileData& data, std::string_view name) {
  if (name.empty() || !data.enabled) return;
  std::string key = profile_upper(name);
  {
    std::lock_guard lock(data.file_runs_mutex);
    // A name seen for the first time starts from 0. The map copies the key, which is then moved
    // into current_file as its last use.
    ++data.file_runs[key];
  }
  std::lock_guard lock(data.current_file_mutex);
  data.current_file = std::move(key);
}

void profile_end_run(ProfileData& data) {
  data.current_builtin.store(0, kRelaxed);
  // With the pointer null and the phase idle, the next profile_register_run sees the start of a
  // new run and wakes the profiler thread.
  data.current_instruction.store(nullptr, kRelaxed);
  std::lock_guard lock(data.current_file_mutex);
  data.current_file.clear();
}

void profile_area(ProfileData& data, bool open) {
  if (open) {
    data.region_entries.fetch_add(1, kRelaxed);
    // Set before the wake, so that the woken thread has something to charge. It is a flag and not
    // a depth: after open, open, close it is false, with 2 entries and 1 exit counted.
    data.in_region.store(true, kRelaxed);
    profiler_wake();
  } else {
    data.in_region.store(false, kRelaxed);
    data.region_exits.fetch_add(1, kRelaxed);
  }
}

std::uint64_t profile_file_runs(ProfileData& data, std::string_view name) {
  return lookup(data.file_runs_mutex, data.file_runs, name);
}

std::uint64_t profile_file_ms(ProfileData& data, std::string_view name) {
  return lookup(data.file_ms_mutex, data.file_ms, name);
}

std::uint64_t profile_file_library_ms(ProfileData& data, std::string_view name) {
  return lookup(data.file_library_ms_mutex, data.file_library_ms, name);
}

void profiler_reset(ProfileData& data) {
  data.region_ms.store(0, kRelaxed);
  data.region_entries.store(0, kRelaxed);
  data.region_exits.store(0, kRelaxed);
  data.operations_recounted.store(0, kRelaxed);
  zero_table(data.instruction_counts);
  zero_table(data.builtin_counts);
  zero_table(data.instruction_ms);
  zero_table(data.builtin_ms);
  zero_table(data.phase_ms);
  {
    std::lock_guard lock(data.file_runs_mutex);
    data.file_runs.clear();
  }
  {
    std::lock_guard lock(data.file_ms_mutex);
    data.file_ms.clear();
  }
  {
    std::lock_guard lock(data.file_library_ms_mutex);
    data.file_library_ms.clear();
  }
  {
    // Saved times go too; otherwise an instruction first run after the reset would get its old
    // times back.
    std::lock_guard lock(data.saved_times_mutex);
    data.saved_instruction_times.clear();
  }
  std::lock_guard lock(data.instructions_mutex);
  // The list itself stays. Its instructions have their registered flag set, so profile_first_run
  // would not enter them again.
  for (const auto& p : data.instructions) {
    p->time_total.store(0, kRelaxed);
    p->time_run.store(0, kRelaxed);
  }
}

ProfilerSnapshot profiler_snapshot(ProfileData& data) {
  ProfilerSnapshot s;
  {
    std::lock_guard lock(data.instructions_mutex);
    s.instruction_times.reserve(data.instructions.size());
    for (const auto& p : data.instructions) {
      s.instruction_times.push_back({p->id, p->file, p->line, p->code, p->library,
                                     p->time_total.load(kRelaxed), p->time_run.load(kRelaxed)});
    }
  }
  {
    std::lock_guard lock(data.saved_times_mutex);
    for (const auto& [key, times] : data.saved_instruction_times) {
      const auto& [file, line, code, library] = key;
      s.instruction_times.push_back({0, file, line, code, library, times.first, times.second});
    }
  }
  s.instruction_counts = copy_table(data.instruction_counts);
  s.builtin_counts = copy_table(data.builtin_counts);
  s.instruction_ms = copy_table(data.instruction_ms);
  s.builtin_ms = copy_table(data.builtin_ms);
  s.phase_ms = copy_table(data.phase_ms);
  s.region_ms = data.region_ms.load(kRelaxed);
  s.region_entries = data.region_entries.load(kRelaxed);
  s.region_exits = data.region_exits.load(kRelaxed);
  s.operations_recounted = data.operations_recounted.load(kRelaxed);
  // scoped_lock takes the three mutexes with deadlock avoidance, so their order here does not
  // matter.
  std::scoped_lock lock(data.file_runs_mutex, data.file_ms_mutex, data.file_library_ms_mutex);
  s.file_runs = ordered(data.file_runs);
  s.file_ms = ordered(data.file_ms);
  s.file_library_ms = ordered(data.file_library_ms);
  return s;
}

void profiler_restore(ProfileData& data, const ProfilerSnapshot& s) {
  data.region_ms.store(s.region_ms, kRelaxed);
  data.region_entries.store(s.region_entries, kRelaxed);
  data.region_exits.store(s.region_exits, kRelaxed);
  data.operations_recounted.store(s.operations_recounted, kRelaxed);
  restore_table(data.instruction_counts, s.instruction_counts);
  restore_table(data.builtin_counts, s.builtin_counts);
  restore_table(data.instruction_ms, s.instruction_ms);
  restore_table(data.builtin_ms, s.builtin_ms);
  restore_table(data.phase_ms, s.phase_ms);
  {
    std::lock_guard lock(data.file_runs_mutex);
    // Unlike the tables, the file maps are replaced whole. Keys are taken as they stand, so they
    // must already be upper-cased for the lookups to find them.
    data.file_runs = {s.file_runs.begin(), s.file_runs.end()};
  }
  {
    std::lock_guard lock(data.file_ms_mutex);
    data.file_ms = {s.file_ms.begin(), s.file_ms.end()};
  }
  {
    std::lock_guard lock(data.file_library_ms_mutex);
    data.file_library_ms = {s.file_library_ms.begin(), s.file_library_ms.end()};
  }
  // Entries with a file are matched by source position, the others by id alone.
  std::map<SavedTimeKey, SavedTimes> by_key;
  std::unordered_map<std::uint64_t, SavedTimes> by_id;
  for (const InstructionTimeEntry& e : s.instruction_times) {
    if (!e.file.empty()) {
      by_key[{e.file, e.line, e.code, e.library}] = {e.time_total, e.time_run};
    } else {
      by_id[e.id] = {e.time_total, e.time_run};
    }
  }
  {
    std::lock_guard lock(data.instructions_mutex);
    for (const auto& p : data.instructions) {
      std::optional<SavedTimes> times;
      if (!p->file.empty()) {
        const auto it = by_key.find({p->file, p->line, p->code, p->library});
        if (it != by_key.end()) times = it->second;
      }
      if (!times) {
        const auto it = by_id.find(p->id);
        if (it != by_id.end()) {
          times = it->second;
          // An id entry is used up by the first instruction that takes it. Key entries stay,
          // because the whole map becomes the saved times below.
          by_id.erase(it);
        }
      }
      // An instruction without a match keeps its current times.
      if (!times) continue;
      p->time_total.store(times->first, kRelaxed);
      p->time_run.store(times->second, kRelaxed);
    }
  }
  std::lock_guard lock(data.saved_times_mutex);
  // Moved only now, since the loop above still searches the map.
  data.saved_instruction_times = std::move(by_key);
}

}  // namespace qor
