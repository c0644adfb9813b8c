// V asked of a running server through its box, one after another with a client's idle time
// between, and what a client waited for each: the benches of a box that something else crowds.
#pragma once

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "support/server_process.hpp"

namespace bench {

// The milliseconds each of `asks` V requests took to be answered, sorted; none when one was not
// answered within a minute.
inline std::optional<std::vector<double>> time_v_asks(const std::filesystem::path& box, int asks) {
  std::vector<double> took;
  for (int n = 0; n < asks; ++n) {
    const auto asked = std::chrono::steady_clock::now();
    const auto answer = qor::testing::ask_box(box, fmt::format("v{}", n),
                                              qor::testing::request_line("ADMIN", "K1", "V"),
                                              std::chrono::minutes(1));
    if (!answer) return std::nullopt;
    took.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - asked)
            .count());
    std::error_code ignored;
    std::filesystem::remove(box / fmt::format("v{}.OUT", n), ignored);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // idle, as a client's would be
  }
  std::sort(took.begin(), took.end());
  return took;
}

// The median and the longest of the times as the bench's counters, the median its time.
inline void report_v_asks(benchmark::State& state, const std::vector<double>& took) {
  const double median = took.empty() ? 0.0 : took[took.size() / 2];
  state.SetIterationTime(median / 1000.0);
  state.counters["v_ms_median"] = median;
  state.counters["v_ms_max"] = took.empty() ? 0.0 : took.back();
}

}  // namespace bench
