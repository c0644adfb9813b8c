#include "core/dispatcher/request_run.hpp"

#include <algorithm>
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
      clock_(clock != nullptr ? clock : &platform::monotonic_ns) {}

void RequestClock::line_begins() {
  in_line_ = true;
  line_runs_program_ = false;
  line_start_ns_ = clock_();
}

void RequestClock::line_ends(bool rightful) {
  if (!in_line_) return;
  const std::int64_t took = std::max<std::int64_t>(clock_() - line_start_ns_, 0);
  whole_used_ += took;
  if (!rightful) reading_used_ += took;
  if (line_runs_program_) program_used_ += took;
  in_line_ = false;
}

std::optional<double> RequestClock::spent(bool admin) const {
  if (reading_used_ >= (admin ? request_ns_ : program_ns_)) {
    return admin ? request_seconds_ : program_seconds_;
  }
  if (whole_used_ >= request_ns_) return request_seconds_;
  return std::nullopt;
}

RequestClock::ProgramTime RequestClock::program_line(bool admin) {
  line_runs_program_ = true;
  const std::int64_t start = in_line_ ? line_start_ns_ : clock_();
  const std::int64_t program_left = program_ns_ - program_used_;
  // The request's time as the reading lines and the whole request leave it; a run is not known
  // to change the base by a right until it did, so it is held to both.
  const std::int64_t request_left =
      std::min((admin ? request_ns_ : program_ns_) - reading_used_, request_ns_ - whole_used_);
  // The bound that leaves less is the one the run meets, and names: a requester without the U
  // right reads within the program seconds.
  const bool program_binds = program_left <= request_left;
  const std::int64_t left = std::max<std::int64_t>(program_binds ? program_left : request_left, 0);
  const bool reading_binds = !admin && request_left == program_ns_ - reading_used_;
  const double seconds = program_binds || reading_binds ? program_seconds_ : request_seconds_;
  return ProgramTime{start + left, seconds, left == 0};
}

RequestStop::RequestStop(std::shared_ptr<Interrupt> interrupt, std::function<bool()> stopping,
                         std::function<void()> scan, MonotonicClock clock)
    : interrupt_(std::move(interrupt)),
      mark_(interrupt_ ? interrupt_->generation() : 0),
      stopping_(std::move(stopping)),
      scan_(std::move(scan)),
      clock_(clock != nullptr ? clock : &platform::monotonic_ns),
      last_scan_ns_(clock_()) {}

bool RequestStop::raised() const {
  return (interrupt_ && interrupt_->raised_since(mark_)) || (stopping_ && stopping_());
}

bool RequestStop::ask_for_work() {
  if (scan_) scan_();
  // The scan itself may take a while: the interval counts from its end.
  last_scan_ns_ = clock_();
  if (raised()) ended_work_ = true;
  return ended_work_;
}

bool RequestStop::look_between_lines() {
  // Half the interval: a run that begins right before a scan was due scans at its own interval,
  // so that no more than about one and a half intervals pass between two scans.
  if (clock_() - last_scan_ns_ >= kCancelIntervalNs / 2) {
    if (scan_) scan_();
    last_scan_ns_ = clock_();
  }
  return raised();
}

bool RequestStop::look_for_work() {
  if (look_between_lines()) ended_work_ = true;
  return ended_work_;
}

CancelCheck RequestStop::work_check() {
  return [this] { return ask_for_work(); };
}

void RequestStop::forget_own() {
  if (interrupt_) mark_ = interrupt_->generation();
}

bool RequestRun::meter_look_up(void* run) {
  auto& request = *static_cast<RequestRun*>(run);
  // The walk ends as a run ends, and the request after its line.
  if (request.stop.look_for_work()) return false;
  return request.answer == nullptr || !request.answer->failure();
}

void lend_request_stop(RequestRun* run, RunEnvironment& env) {
  if (run == nullptr) return;
  env.hooks.cancel_check = run->stop.work_check();
  env.hooks.box_space_seen = [run](const std::optional<platform::DiskSpace>& space) {
    run->box_space = space;
  };
}

RequestClock::ProgramTime keep_program_to_request(RequestRun* run, bool admin,
                                                  RunEnvironment* env) {
  if (run == nullptr) return {};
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
