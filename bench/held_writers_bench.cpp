// A client that holds many files open in the box and writes a byte to each every 0.2 s, never
// closing one: the time another client's V waits for its answer meanwhile, with 0, 2,000, 5,000,
// 10,000 and 19,000 such files (near a usual limit of 20,000 open files). Nothing of them is a
// request the server may take while they are held, so a pass is to cost what changed, bounded,
// whatever the client holds. The server is a fresh qor-server process, as it runs; set
// QOR_SERVER_BINARY_UNDER_TEST to measure another build.
//
// The counters: v_ms_median and v_ms_max over kAsks requests asked one after another while the
// writer writes on; server_cpu_pct, the server's processor time over the asks' wall time; held,
// the writer's files still in the box at the end (one the server took is written on unlinked).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"
#include "v_asks.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kWriteEvery = 200ms;
constexpr auto kSettle = 3s;
constexpr int kAsks = 25;

fs::path fresh_base(std::int64_t held) {
  const fs::path root = fs::temp_directory_path() / fmt::format("held_writers_bench_{}", held);
  std::error_code ignored;
  fs::remove_all(root, ignored);
  qor::TestBase base;
  base.users = {{"ADMIN", "K1", {"P"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}};
  if (!qor::write_test_base(base, root / "data")) std::abort();
  fs::create_directories(root / "box");
  return root;
}

// Opens `count` files in the box and writes a byte to each every kWriteEvery until told to stop.
class HeldWriters {
 public:
  HeldWriters(const fs::path& box, std::int64_t count) {
    for (std::int64_t n = 0; n < count; ++n) {
      files_.push_back(std::make_unique<std::ofstream>(box / fmt::format("H{:05}.IN", n)));
      if (!*files_.back()) std::abort();
    }
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        const auto began = std::chrono::steady_clock::now();
        for (auto& file : files_) {
          *file << 'x';
          file->flush();
        }
        std::this_thread::sleep_until(began + kWriteEvery);
      }
    });
  }
  ~HeldWriters() {
    stop_.store(true);
    thread_.join();
  }
  HeldWriters(const HeldWriters&) = delete;
  HeldWriters& operator=(const HeldWriters&) = delete;

 private:
  std::vector<std::unique_ptr<std::ofstream>> files_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_VBesideHeldWriters(benchmark::State& state) {
  const std::int64_t held = state.range(0);
  const fs::path root = fresh_base(held);
  const fs::path data = root / "data";
  const fs::path box = root / "box";
  const std::vector<std::string> args = {data.string(), box.string(), "--log",
                                         (root / "log").string(), "--no-base-image"};
  for (auto _ : state) {
    qor::testing::ServerProcess server(args, root / "run");
    if (!qor::testing::wait_for_state(data, "serving", std::chrono::minutes(2))) {
      state.SkipWithError("the server never served: see run/ beside the base");
      break;
    }
    std::optional<std::vector<double>> asks;
    double cpu_pct = 0.0;
    {
      const HeldWriters writers(box, held);
      std::this_thread::sleep_for(kSettle);
      const auto cpu_before = server.cpu_time();
      const auto wall_before = std::chrono::steady_clock::now();
      asks = bench::time_v_asks(box, kAsks);
      if (!asks) state.SkipWithError("V was not answered");
      cpu_pct = 100.0 * static_cast<double>((server.cpu_time() - cpu_before).count()) /
                static_cast<double>((std::chrono::steady_clock::now() - wall_before).count());
    }
    std::int64_t left = 0;
    for (std::int64_t n = 0; n < held; ++n) left += fs::exists(box / fmt::format("H{:05}.IN", n));
    bench::report_v_asks(state, asks.value_or(std::vector<double>{}));
    state.counters["server_cpu_pct"] = cpu_pct;
    state.counters["held"] = static_cast<double>(left);
    (void)server.stop(std::chrono::minutes(1));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
BENCHMARK(BM_VBesideHeldWriters)
    ->Arg(0)
    ->Arg(2'000)
    ->Arg(5'000)
    ->Arg(10'000)
    ->Arg(19'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
