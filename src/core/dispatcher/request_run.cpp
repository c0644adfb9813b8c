/*
 * Bounds a request in time and tells its work when to stop. RequestClock charges each line to up
 * to three totals (whole, reading, program) when it ends, and derives a program's end from what
 * they leave. RequestStop combines an interrupt, compared with the generation noted when a piece
 * of work began, with a stop flag that also starts a grace period. The free functions at the end
 * carry both into a run's environment or a posting's bound, and cope with a null run.
 */
#include "core/dispatcher/request_run.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "platform/time.hpp"
#include "shared/lang/run/run_limits.hpp"

namespace qor {
namespace {

std::int64_t to_ns(double seconds) {
  return static_cast<std::int64_t>(std::clamp(seconds * 1e9, 0.0, 9e18));
}

}  // namespace

RequestClock::RequestClock(double program_seconds, double request_seconds, MonotonicClock clock)
    : program_seconds_(program_seconds),
      request_seconds_(request_seconds),
      program_ns_(to_ns(program_seconds)),
      request_ns_(to_ns(request_seconds)),
      clock_(clock != nullptr ? clock : &platform::monotonic_ns),
      started_ns_(clock_()) {}

// Tests the room left before adding, so that a very long request time gives the largest instant
// instead of overflowing.
std::int64_t RequestClock::request_ends_by_ns() const {
  return request_ns_ > std::numeric_limits<std::int64_t>::max() - started_ns_
             ? std::numeric_limits<std::int64_t>::max()
             : started_ns_ + request_ns_;
}

void RequestClock::line_begins() {
  in_line_ = true;
  line_runs_program_ = false;
  line_start_ns_ = clock_();
}

// A rightful program line of 4 s adds 4 s to the whole and program totals and nothing to the
// reading total. A second call without line_begins charges nothing.
void RequestClock::line_ends(bool rightful) {
  if (!in_line_) return;
  const std::int64_t took = std::max<std::int64_t>(clock_() - line_start_ns_, 0);
  whole_used_ += took;
  if (!rightful) reading_used_ += took;
  if (line_runs_program_) program_used_ += took;
  in_line_ = false;
}

// The reading total is compared first, so its bound is the one reported when both are used up.
// Program time is not looked at here; program_line reports that itself.
std::optional<double> RequestClock::spent(bool admin) const {
  if (reading_used_ >= (admin ? request_ns_ : program_ns_)) {
    return admin ? request_seconds_ : program_seconds_;
  }
  if (whole_used_ >= request_ns_) return request_seconds_;
  return std::nullopt;
}

RequestClock::ProgramTime RequestClock::program_line(bool admin) {
  line_runs_program_ = true;
  // Counting from the line's start makes the work done before the run part of its time, matching
  // what line_ends will charge.
  const std::int64_t start = in_line_ ? line_start_ns_ : clock_();
  const std::int64_t program_left = program_ns_ - program_used_;
  // The request's time as the reading lines and the whole request leave it; a run is not known
  // to change the base by a right until it did, so it is held to both.
  const std::int64_t request_left =
      std::min((admin ? request_ns_ : program_ns_) - reading_used_, request_ns_ - whole_used_);
  // The bound that leaves less is the one the run meets, and names: a requester without the U
  // right reads within the program seconds.
  const bool program_binds = program_left <= request_left;
  // Example without admin: program 60 s, request 600 s, with 10 s of program, 20 s of reading and
  // 20 s in whole used. The program leaves 50 s and the request min(40, 580) = 40 s, so the run
  // gets 40 s. The reading limit binds, and the error names 60 s.
  const std::int64_t left = std::max<std::int64_t>(program_binds ? program_left : request_left, 0);
  const bool reading_binds = !admin && request_left == program_ns_ - reading_used_;
  const double seconds = program_binds || reading_binds ? program_seconds_ : request_seconds_;
  return ProgramTime{start + left, seconds, left == 0};
}

RequestStop::RequestStop(std::shared_ptr<Interrupt> interrupt, std::function<bool()> stopping,
                         std::function<void()> scan, MonotonicClock clock)
    : interrupt_(std::move(interrupt)),
      stopping_(std::move(stopping)),
      scan_(std::move(scan)),
      clock_(clock != nullptr ? clock : &platform::monotonic_ns),
      last_scan_ns_(clock_()) {}

RequestStop::Work RequestStop::begin_work() {
  return Work(*this, interrupt_ ? interrupt_->generation() : 0);
}

// With often set, the scan waits until half the interval has passed; without it each call scans.
// The flags are read on every call and after the scan, so whatever the scan raised counts at once.
bool RequestStop::Work::ends(bool often) {
  RequestStop& stop = *stop_;
  if (!often || stop.clock_() - stop.last_scan_ns_ >= kCancelIntervalNs / 2) {
    if (stop.scan_) stop.scan_();
    // The scan itself may take a while: the interval counts from its end.
    stop.last_scan_ns_ = stop.clock_();
  }
  const bool ends = (stop.interrupt_ && stop.interrupt_->raised_since(mark_)) || stop.stopping();
  if (ends) stop.ended_work_ = true;
  return ends;
}

// The work begins when the check is made, not at its first call, so the generation is fixed here.
// The callable holds a pointer to this object and must not outlive it.
CancelCheck RequestStop::work_check() {
  return [work = begin_work()]() mutable { return work.ends(false); };
}

bool RequestStop::stopping() {
  if (!stopping_ || !stopping_()) return false;
  // Keeps the first sighting only; later calls must not restart the grace period.
  if (!stop_seen_ns_) stop_seen_ns_ = clock_();
  return true;
}

// stopping() has to come first, as its true answer guarantees that stop_seen_ns_ holds a value.
bool RequestStop::grace_over() { return stopping() && clock_() - *stop_seen_ns_ >= kStopGraceNs; }

bool RequestWalk::meter_look_up(void* walk) {
  auto& request = *static_cast<RequestWalk*>(walk);
  if (request.work.ends(true)) return false;
  return request.run.answer == nullptr || !request.run.answer->failure();
}

void lend_request_stop(RequestRun* run, RunEnvironment& env) {
  if (run == nullptr) return;
  env.hooks.cancel_check = run->stop.work_check();
  env.hooks.box_space_seen = [run](const std::optional<platform::DiskSpace>& space) {
    run->box_space = space;
  };
}

// A posting in a request is given the request's end and yields to a stop only after the grace
// period; an interrupt is not consulted. Alone, the time is capped at 1e9 s before it is added to
// the clock, while the seconds handed back stay uncapped.
PostingBound posting_bound(RequestRun* run, double request_seconds) {
  if (run == nullptr) {
    const std::int64_t now = platform::monotonic_ns();
    return PostingBound{now + to_ns(std::min(request_seconds, 1e9)), request_seconds, {}};
  }
  return PostingBound{run->clock.request_ends_by_ns(), run->clock.request_seconds(),
                      [run] { return run->stop.grace_over(); }};
}

RequestClock::ProgramTime keep_program_to_request(RequestRun* run, bool admin,
                                                  RunEnvironment* env) {
  if (run == nullptr) return {};
  // Called even when env is null, because it also marks the line as a program line, whose time is
  // then charged to the program total.
  const RequestClock::ProgramTime time = run->clock.program_line(admin);
  if (env != nullptr) {
    lend_request_stop(run, *env);
    if (env->policy.limits) {
      env->policy.limits->ends_by_ns = time.ends_by_ns;
      // The bound the run meets first is the one its error names; the run's own is never
      // shorter than what is left.
      env->policy.limits->seconds = time.seconds;
    }
  }
  return time;
}

}  // namespace qor
