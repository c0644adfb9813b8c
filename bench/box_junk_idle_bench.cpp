// An idle server over a box that a client filled with junk files: the processor time the server
// takes while nothing is asked, and the time a V request waits for its answer, with 0, 100,000
// and 1,000,000 junk files in the box's root. The server is a fresh qor-server process, as it
// runs (its allocator, its main loop); the junk is made once it serves, since its start-up
// clean-up would remove it. Set QOR_SERVER_BINARY_UNDER_TEST to measure another build of the
// server. The goals: under 2 % of a core idle, and V within twice its time in a clean box.
//
// The counters: idle_cpu_pct, the server's processor time over kIdleWindow of wall time a while
// after the junk came; settled_idle_cpu_pct (a million files) the same once a round of the
// server's walk over it is done; v_ms_median and v_ms_max over kAsks requests, asked one after
// another.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The first window begins a while after the junk came: the walk of the server's first round
// over it is then under way. The second begins once a round over a million entries is done.
constexpr auto kSettle = 8s;
constexpr auto kSettledRound = 65s;
constexpr auto kIdleWindow = 10s;
constexpr int kAsks = 7;

fs::path fresh_base(std::int64_t junk) {
  const fs::path root = fs::temp_directory_path() / fmt::format("box_junk_idle_bench_{}", junk);
  std::error_code ignored;
  fs::remove_all(root, ignored);  // what an earlier run left; the base is written anew below
  fs::remove_all(root, ignored);
  qor::TestBase base;
  base.users = {{"ADMIN", "K1", {"P"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  base.operation_kinds = {qor::cas_group("Касса", {qor::cas_kind("Приход", {"50 51"})})};
  if (!qor::write_test_base(base, root / "data")) std::abort();
  fs::create_directories(root / "box");
  return root;
}

// Empty files of names that are no request.
void make_junk(const fs::path& box, std::int64_t count) {
  for (std::int64_t n = 0; n < count; ++n) {
    std::ofstream made(box / fmt::format("junk{:07}.DAT", n));
    if (!made) std::abort();
  }
}

void BM_IdleServerOverJunk(benchmark::State& state) {
  const std::int64_t junk = state.range(0);
  const fs::path root = fresh_base(junk);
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
    make_junk(box, junk);
    std::this_thread::sleep_for(kSettle);
    const auto cpu_before = server.cpu_time();
    const auto wall_before = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kIdleWindow);
    const double cpu_ns = static_cast<double>((server.cpu_time() - cpu_before).count());
    const double wall_ns =
        static_cast<double>((std::chrono::steady_clock::now() - wall_before).count());
    double steady_pct = 0.0;
    if (state.range(1) != 0) {
      std::this_thread::sleep_until(wall_before + kSettledRound);
      const auto steady_cpu = server.cpu_time();
      const auto steady_wall = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(kIdleWindow);
      steady_pct = 100.0 * static_cast<double>((server.cpu_time() - steady_cpu).count()) /
                   static_cast<double>((std::chrono::steady_clock::now() - steady_wall).count());
    }
    const std::optional<std::vector<double>> asks = bench::time_v_asks(box, kAsks);
    if (!asks) state.SkipWithError("V was not answered");
    bench::report_v_asks(state, asks.value_or(std::vector<double>{}));
    state.counters["idle_cpu_pct"] = 100.0 * cpu_ns / wall_ns;
    if (state.range(1) != 0) state.counters["settled_idle_cpu_pct"] = steady_pct;
    (void)server.stop(std::chrono::minutes(1));
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
}
// The second argument asks for the settled window too.
BENCHMARK(BM_IdleServerOverJunk)
    ->Args({0, 0})
    ->Args({100'000, 0})
    ->Args({1'000'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace
