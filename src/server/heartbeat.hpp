// The heartbeat: a thread that keeps the status file current so that the engine thread never
// writes it. The engine builds small StatusMaps and swaps them in under one mutex; the thread
// copies them every 50 ms, or as soon as state, rebuilding, rebuild_phase or balance_dirty
// changed, and writes the file at once when one of those changed, otherwise when its interval
// passed (0.5 s while a rebuild runs, 0.7 s when the latest request was under 8 s old at the
// latest snapshot, else 10 s). Write failures are ignored; the thread ends only when stopped,
// after one last write.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/status/status_file.hpp"
#include "platform/time.hpp"
#include "server/options.hpp"

namespace qor {

// What the engine and the heartbeat thread share under the mutex.
struct HeartbeatState {
  std::optional<std::int64_t> recent_request_age_ms;  // as of the latest snapshot
  StatusMap state;                                    // replaced whole by heartbeat_set_state
  StatusMap snapshot;                                 // replaced whole by heartbeat_publish
};

// Sizes of the loaded knowledge base.
struct KnowledgeCounts {
  std::uint64_t users = 0;        // UserRights in the rights table
  std::uint64_t accounts = 0;     // accounts of the chart
  std::uint64_t cas_records = 0;  // nodes of the operation-kind tree, root included
};

class Heartbeat {
 public:
  // Builds the initial state (the base keys of `options`, no snapshot) and starts the thread.
  // A thread that cannot be started throws std::system_error: a fatal failure of the engine
  // run, which run_server turns into exit code 2.
  Heartbeat(const ServerOptions& options, const platform::DateTime& start_local,
            std::chrono::nanoseconds uptime);
  Heartbeat(const Heartbeat&) = delete;
  Heartbeat& operator=(const Heartbeat&) = delete;
  // Stops the thread when that was not done.
  ~Heartbeat();

  // Sets the stop flag and joins the thread after its last write. Idempotent.
  void stop();

  // The live count of request files of the current pass that are not yet settled.
  void set_pending(std::uint64_t pending) { shared_->pending.store(pending); }

  struct Shared {
    std::mutex mutex;
    // Wakes the thread before its turn ends, so that a changed state is on disk at once.
    std::condition_variable turn;
    bool state_changed = false;  // under the mutex
    HeartbeatState state;
    std::atomic<std::uint64_t> pending{0};
    std::atomic<bool> stop{false};
    // Turns the thread has begun, so that a caller can tell it has looked at a state it handed
    // over (a turn begun after the hand-over has decided once the next one begins).
    std::atomic<std::uint64_t> turns{0};
  };
  Shared& shared() { return *shared_; }

 private:
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// Replaces the state map: the base keys, state, loop_tick, pending_requests, the counts when
// given and the rebuild keys. Also stores `pending` into the live counter.
void heartbeat_set_state(Heartbeat& heartbeat, const ServerOptions& options,
                         const platform::DateTime& start_local, std::chrono::nanoseconds uptime,
                         std::string_view state, std::uint64_t loop_tick, std::uint64_t pending,
                         const std::optional<KnowledgeCounts>& counts, const RebuildPhase& rebuild);

// Takes a snapshot of the dispatcher (status_snapshot, on the engine thread) and hands it over
// with the age of the latest request: none while no request was counted.
void heartbeat_publish(Heartbeat& heartbeat, const BasicDispatcher& dispatcher);

// The dispatcher keys: requests_total, label, ops, facts_flags, saving, acnt_dirty, uc<U> and
// the la<U>.<C> of requests at most 4000 ms old, as of the monotonic time `now_ns`.
StatusMap status_snapshot(const BasicDispatcher& dispatcher, std::int64_t now_ns);

// The decisions of one heartbeat turn, apart from the clock so that they can be checked alone.
std::string heartbeat_signature(const StatusMap& state);
std::chrono::milliseconds heartbeat_interval(const StatusMap& state,
                                             std::optional<std::int64_t> recent_request_age_ms);

}  // namespace qor
