// Time bounds in tests that must hold beside other work. The suite runs beside builds and other
// suites, on machines running twice as many busy processes as they have cores, under the
// sanitizer: a run's wall-clock time grows many times over there, while the server's and the
// run's own bounds stay wall-clock. So:
//   - a run that must NOT meet a time bound gets a bound of at least kLoadMargin times what it
//     takes on a quiet machine (bound_not_met, program_seconds_not_met);
//   - a run that must meet a bound is held by what the bound answers and by the work it did,
//     and by a time only when that time is kLoadMargin times what the run takes quietly;
//   - a wait on something another process does polls it with the one deadline (wait.hpp).
#pragma once

#include <chrono>
#include <string>

namespace qor::testing {

inline constexpr int kLoadMargin = 50;

// The bound of a run that takes `quiet` on a quiet machine: kLoadMargin times as long.
constexpr std::chrono::milliseconds bound_not_met(std::chrono::milliseconds quiet) {
  return quiet * kLoadMargin;
}

// The same as the value of the server's --program-seconds: whole seconds, rounded up.
inline std::string program_seconds_not_met(std::chrono::milliseconds quiet) {
  const auto bound = bound_not_met(quiet);
  return std::to_string((bound.count() + 999) / 1000);
}

// The same as the seconds of a run's own bound.
constexpr double seconds_not_met(std::chrono::milliseconds quiet) {
  return static_cast<double>(bound_not_met(quiet).count()) / 1000.0;
}

}  // namespace qor::testing
