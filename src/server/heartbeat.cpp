/*
 * Keeps the status file current from a separate thread, fed by two maps that the engine swaps in.
 * heartbeat_set_state replaces the state map and wakes the thread when its signature moved;
 * heartbeat_publish replaces the dispatcher snapshot without waking it. Each turn copies both maps
 * under the mutex, then compares, formats and writes outside it, so a hand-over does not wait for
 * the disk. The pending count travels apart from the maps, in an atomic.
 */
#include "server/heartbeat.hpp"

#include <fmt/format.h>

#include "platform/time.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

constexpr std::int64_t kTurnMs = 50;
constexpr std::int64_t kRecentRequestMs = 8000;
constexpr std::int64_t kRecentColumnMs = 4000;

template <class T, std::size_t N>
std::string join(const std::array<T, N>& values) {
  return fmt::format("{}", fmt::join(values, ","));
}

// The turn's wait, cut short when the engine hands over a state whose signature changed.
void wait_turn(Heartbeat::Shared& shared) {
  std::unique_lock lock(shared.mutex);
  // The predicate also covers a change or stop that came before the wait began, for example during
  // a write: the wait then ends at once.
  shared.turn.wait_for(lock, std::chrono::milliseconds(kTurnMs),
                       [&] { return shared.state_changed || shared.stop.load(); });
  // Cleared under the mutex that also guards the swap, so the copy made in the next turn includes
  // the change this flag announced.
  shared.state_changed = false;
}

void heartbeat_loop(std::shared_ptr<Heartbeat::Shared> shared, std::filesystem::path datadir) {
  std::optional<std::int64_t> last_write_ns;
  std::string last_signature;
  for (;;) {
    shared->turns.fetch_add(1);
    // Read before the maps are copied, so the last write contains the states handed over before
    // the stop was set. A stop set after this line is handled in the next turn.
    const bool stopping = shared->stop.load();
    StatusMap state;
    StatusMap snapshot;
    std::optional<std::int64_t> age;
    {
      std::lock_guard lock(shared->mutex);
      state = shared->state.state;
      snapshot = shared->state.snapshot;
      age = shared->state.recent_request_age_ms;
    }
    std::string signature = heartbeat_signature(state);
    // The first and the stopping turn write unconditionally. Otherwise a turn 300 ms after the
    // last write, with an interval of 700 ms and an equal signature, just waits again.
    if (!stopping && last_write_ns) {
      const std::int64_t since = platform::monotonic_ns() - *last_write_ns;
      const std::int64_t interval_ns =
          std::chrono::nanoseconds(heartbeat_interval(state, age)).count();
      if (since < interval_ns && signature == last_signature) {
        wait_turn(*shared);
        continue;
      }
    }
    // The live counter replaces the count handed over with the state, which may be older by now.
    state["pending_requests"] = fmt::format("{}", shared->pending.load());
    write_heartbeat_status(datadir, std::move(state), snapshot);
    if (stopping) return;
    last_write_ns = platform::monotonic_ns();
    last_signature = std::move(signature);
    wait_turn(*shared);
  }
}

}  // namespace

Heartbeat::Heartbeat(const ServerOptions& options, const platform::DateTime& start_local,
                     std::chrono::nanoseconds uptime)
    : shared_(std::make_shared<Shared>()) {
  shared_->state.state = status_file_body(options.datadir, options.boxdir, start_local, uptime);
  // The thread may write before the engine hands over its first state: a manager never reads a
  // status without one.
  shared_->state.state["state"] = "loading";
  thread_ = std::thread(heartbeat_loop, shared_, options.datadir);
}

Heartbeat::~Heartbeat() { stop(); }

void Heartbeat::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    // Set under the mutex so that it cannot fall between the thread's check of the predicate and
    // its sleep, where the notification would be lost.
    shared_->stop.store(true);
  }
  shared_->turn.notify_one();
  if (thread_.joinable()) thread_.join();
}

void heartbeat_set_state(Heartbeat& heartbeat, const ServerOptions& options,
                         const platform::DateTime& start_local, std::chrono::nanoseconds uptime,
                         std::string_view state, std::uint64_t loop_tick, std::uint64_t pending,
                         const std::optional<KnowledgeCounts>& counts,
                         const RebuildPhase& rebuild) {
  heartbeat.set_pending(pending);
  StatusMap map = status_file_body(options.datadir, options.boxdir, start_local, uptime);
  map["state"] = std::string(state);
  map["loop_tick"] = fmt::format("{}", loop_tick);
  map["pending_requests"] = fmt::format("{}", pending);
  if (counts) {
    map["users"] = fmt::format("{}", counts->users);
    map["accounts"] = fmt::format("{}", counts->accounts);
    map["cas_records"] = fmt::format("{}", counts->cas_records);
  }
  // The keys are left out, not set to 0, when they do not apply: heartbeat_interval tests their
  // presence, so a "0" would still give the rebuild interval.
  if (rebuild.rebuilding) {
    map["rebuilding"] = "1";
    map["rebuild_month"] = fmt::format("{}", rebuild.month);
    map["rebuild_pct"] = fmt::format("{}", rebuild.percent);
  }
  if (rebuild.preparing) map["rebuild_phase"] = "prepare";
  if (rebuild.stale) map["balance_dirty"] = "1";
  if (rebuild.last_end_time) {
    map["last_rebuild_time"] = format_date_time(*rebuild.last_end_time);
    map["last_rebuild_start_month"] = fmt::format("{}", rebuild.start_month);
    map["last_rebuild_ms"] = fmt::format("{}", rebuild.last_duration_ms);
  }
  if (rebuild.last_error) map["last_rebuild_error"] = *rebuild.last_error;

  Heartbeat::Shared& shared = heartbeat.shared();
  bool changed = false;
  {
    std::lock_guard lock(shared.mutex);
    // Compared with the state being replaced, not the one last written. After a change and a
    // change back between two turns the thread wakes, finds its own last signature and writes only
    // if the interval has passed.
    changed = heartbeat_signature(map) != heartbeat_signature(shared.state.state);
    if (changed) shared.state_changed = true;
    shared.state.state.swap(map);
  }
  if (changed) shared.turn.notify_one();
}

void heartbeat_publish(Heartbeat& heartbeat, const BasicDispatcher& dispatcher) {
  const std::int64_t now_ns = platform::monotonic_ns();
  StatusMap snapshot = status_snapshot(dispatcher, now_ns);
  const ServerStatistics& stats = dispatcher.services.statistics;
  std::optional<std::int64_t> age;
  if (stats.last_request_ms >= 0) age = statistics_ms_at(stats, now_ns) - stats.last_request_ms;

  // No flag and no notification here: a new snapshot goes out with the next write that is due.
  Heartbeat::Shared& shared = heartbeat.shared();
  std::lock_guard lock(shared.mutex);
  shared.state.snapshot.swap(snapshot);
  shared.state.recent_request_age_ms = age;
}

StatusMap status_snapshot(const BasicDispatcher& dispatcher, std::int64_t now_ns) {
  const ServerStatistics& stats = dispatcher.services.statistics;
  StatusMap map;
  std::int64_t total = 0;
  for (const UserStatistics& user : stats.user_stats) total += user.request_count;
  map["requests_total"] = fmt::format("{}", total);
  map["label"] = std::string(trim_trailing_white_space(dispatcher.settings.label));
  // Months 1..12 of the operation index; its slot 0 is no month.
  std::array<std::uint64_t, 12> ops{};
  if (dispatcher.knowledge.operation_index) {
    for (std::size_t m = 0; m < 12; ++m)
      ops[m] = dispatcher.knowledge.operation_index->live_counts[m + 1];
  }
  map["ops"] = join(ops);
  std::string flags(12, '0');
  if (dispatcher.settings.factmonths) {
    for (std::size_t m = 0; m < 12; ++m)
      flags[m] = (*dispatcher.settings.factmonths)[m] ? '1' : '0';
  }
  map["facts_flags"] = std::move(flags);
  if (dispatcher.services.saving != 0) map["saving"] = "1";
  if (dispatcher.marks.acnt_dirty != 0) map["acnt_dirty"] = "1";
  const std::int64_t now_ms = statistics_ms_at(stats, now_ns);
  for (std::size_t u = 0; u < stats.user_stats.size(); ++u) {
    const UserStatistics& user = stats.user_stats[u];
    map[fmt::format("uc{}", u)] = join(user.column_count);
    for (std::size_t c = 0; c < user.last_time.size(); ++c) {
      const std::int64_t time = user.last_time[c];
      // A negative time marks a column without a request. With now_ms at 10000, a time of 6000 is
      // kept with age 4000, and 5999 is dropped.
      if (time < 0 || now_ms - time > kRecentColumnMs) continue;
      std::string text = user.last_text[c];
      for (char& ch : text) {
        if (ch == '\r' || ch == '\n') ch = ' ';
      }
      map[fmt::format("la{}.{}", u, c)] = fmt::format("{}|{}", now_ms - time, text);
    }
  }
  return map;
}

// A missing key counts as empty: a plain serving state gives "serving|||", one with rebuilding set
// "serving|1||". Month and percent are left out, so progress alone does not force a write.
std::string heartbeat_signature(const StatusMap& state) {
  auto value = [&](std::string_view key) -> std::string_view {
    const auto found = state.find(key);
    return found == state.end() ? std::string_view() : std::string_view(found->second);
  };
  return fmt::format("{}|{}|{}|{}", value("state"), value("rebuilding"), value("rebuild_phase"),
                     value("balance_dirty"));
}

// The rebuild keys are tested first and outrank a recent request. Without them an age of 7999 ms
// gives 700 ms, and 8000 ms gives 10 s.
std::chrono::milliseconds heartbeat_interval(const StatusMap& state,
                                             std::optional<std::int64_t> recent_request_age_ms) {
  using std::chrono::milliseconds;
  if (state.contains("rebuilding") || state.contains("rebuild_phase")) return milliseconds(500);
  if (recent_request_age_ms && *recent_request_age_ms < kRecentRequestMs) {
    return milliseconds(700);
  }
  return milliseconds(10000);
}

}  // namespace qor
