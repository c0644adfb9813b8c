/*
 * Charges the lines of one request against a shared program time and remembers whether the request
 * has been interrupted. The caller brackets each line with begin_line and end_line, and a
 * ProgramLine inside it brackets the program part with begin_program and end_program. Both parts
 * add to used_ns_, which fixes how long the next program may run. Cancel checks from runs and from
 * between lines meet in ask_cancel, so they share one scan time and one flag.
 */
#include "core/dispatcher/request_budget.hpp"

#include <algorithm>
#include <utility>

#include "platform/time.hpp"
#include "shared/lang/run/run_limits.hpp"

namespace qor {

// The clamp keeps the nanoseconds within std::int64_t, whose maximum is about 9.22e18, before the
// cast. last_scan_ns_ is read through clock_, so clock_ has to stay declared before it.
RequestBudget::RequestBudget(const RunLimits& limits, CancelCheck cancel,
                             std::function<bool()> raised, AnswerSpool* answer, Clock clock)
    : seconds_(limits.seconds),
      bound_ns_(static_cast<std::int64_t>(std::clamp(limits.seconds * 1e9, 0.0, 9e18))),
      cancel_(std::move(cancel)),
      raised_(std::move(raised)),
      answer_(answer),
      clock_(clock != nullptr ? clock : &platform::monotonic_ns),
      last_scan_ns_(clock_()) {}

bool RequestBudget::ask_cancel() {
  // The flag is set here and never cleared, so a later false answer does not revive the request.
  if (cancel_ && cancel_()) interrupted_ = true;
  // The scan itself may take a while: the interval counts from its end.
  last_scan_ns_ = clock_();
  return interrupted_;
}

bool RequestBudget::stop_between_lines() {
  if (interrupted_) return true;
  // Half the interval: a run that begins right before a scan was due scans at its own interval,
  // so that no more than about one and a half intervals pass between two scans.
  if (clock_() - last_scan_ns_ >= kCancelIntervalNs / 2) return ask_cancel();
  if (raised_ && raised_()) interrupted_ = true;
  return interrupted_;
}

CancelCheck RequestBudget::run_cancel_check() {
  return [this] { return ask_cancel(); };
}

// With a bound of 60 s and 45 s used, the end lies 15 s ahead; with 70 s used it is the present
// instant, not one in the past.
std::int64_t RequestBudget::begin_program() {
  program_start_ns_ = clock_();
  return program_start_ns_ + std::max<std::int64_t>(bound_ns_ - used_ns_, 0);
}

void RequestBudget::end_program() {
  if (program_start_ns_ == 0) return;
  const std::int64_t took = clock_() - program_start_ns_;
  used_ns_ += took;
  line_program_ns_ += took;
  line_has_program_ = true;
  program_start_ns_ = 0;
}

void RequestBudget::begin_line() {
  in_line_ = true;
  line_start_ns_ = clock_();
  line_program_ns_ = 0;
  line_has_program_ = false;
}

void RequestBudget::end_line() {
  if (!in_line_) return;
  // The program's share was already charged by end_program, so only the rest is added: a 10 s line
  // with a 7 s program adds 3 s here. A line without a program adds nothing.
  if (line_has_program_) {
    used_ns_ += std::max<std::int64_t>(clock_() - line_start_ns_ - line_program_ns_, 0);
  }
  in_line_ = false;
  line_has_program_ = false;
}

bool RequestBudget::meter_look_up(void* budget) {
  auto& request = *static_cast<RequestBudget*>(budget);
  if (request.stop_between_lines()) return false;
  return request.answer_ == nullptr || !request.answer_->failure();
}

// Both hooks keep the bare budget pointer, so the budget must outlive any use of env's hooks.
void lend_request_cancel(RequestBudget* budget, RunEnvironment& env) {
  if (budget == nullptr) return;
  env.hooks.cancel_check = budget->run_cancel_check();
  env.hooks.box_space_seen = [budget](const std::optional<platform::DiskSpace>& space) {
    budget->box_space_seen(space);
  };
}

ProgramLine::ProgramLine(RequestBudget* budget) : budget_(budget) {
  if (budget_ == nullptr) return;
  spent_ = budget_->program_time_spent();
  ends_by_ns_ = budget_->begin_program();
}

ProgramLine::~ProgramLine() {
  if (budget_ != nullptr) budget_->end_program();
}

void ProgramLine::bound(RunEnvironment& env) const {
  lend_request_cancel(budget_, env);
  if (budget_ != nullptr && env.policy.limits) env.policy.limits->ends_by_ns = ends_by_ns_;
}

}  // namespace qor
