// The loops of lua_loops.hpp as a client sends them, a G request through the box to the whole
// server (the qor-server of this build, started once, as scripts/demo builds it when this build
// is Release), timed from the request put into the box until its answer is there; beside each, a
// `lua5.4 -e` process of the same loop. Run with --benchmark_enable_random_interleaving=true, the
// two take turns in one run; the goal of each loop is 0.7 times Lua's time. The request of a
// program without a loop is the cost of a G request itself (its transaction folder, the flushes
// of its answer), which the loops pay beside their run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "lua_loops.hpp"
#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;

// A server over a small base of its own, running until the process ends; null when it would
// not start.
struct RunningServer {
  fs::path box;
  std::unique_ptr<qor::testing::ServerProcess> process;
};

RunningServer& running_server() {
  static RunningServer server = [] {
    RunningServer made;
    const fs::path root = fs::temp_directory_path() / "server_loops_bench";
    fs::remove_all(root);
    const fs::path data = root / "data";
    made.box = root / "box";
    fs::create_directories(made.box);
    qor::TestBase base;
    base.users = {{"CLIENT", "K2", {"R ALL", "E", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}};
    if (!qor::write_test_base(base, data)) return made;
    // The loops take a fraction of a second; the bound of a client's run is not what they meet.
    const std::vector<std::string> args = {data.string(), made.box.string(),      "--date",
                                           "2024-03-05",  "--program-seconds",    "600",
                                           "--log",       (root / "log").string()};
    made.process = std::make_unique<qor::testing::ServerProcess>(args, root / "run");
    if (!qor::testing::wait_for_state(data, "serving")) made.process.reset();
    return made;
  }();
  return server;
}

// The program's G request and its answer, timed.
void run_g_requests(benchmark::State& state, std::vector<std::string> lines) {
  RunningServer& server = running_server();
  if (!server.process) {
    state.SkipWithError("the server did not start: see server_loops_bench/run in the temp folder");
    return;
  }
  lines.push_back("done");
  const qor::Bytes request = qor::testing::program_request("CLIENT", "K2", lines);
  static int requests = 0;  // every request of the process has a name of its own
  for (auto _ : state) {
    const std::string name = fmt::format("L{}", requests++);
    const auto start = std::chrono::steady_clock::now();
    const auto answer = qor::testing::ask_box(server.box, name, request, std::chrono::minutes(1));
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (!answer || qor::cp866_to_string(*answer) != "done\r\n") {
      state.SkipWithError("the loop's answer was not its own");
      return;
    }
    state.SetIterationTime(took.count());
    (void)qor::platform::remove_file(server.box / (name + ".OUT"));
  }
}
void BM_ServerGLoop(benchmark::State& state) {
  run_g_requests(state, bench::lua_loop(state.range(0)).form);
}
BENCHMARK(BM_ServerGLoop)
    ->ArgName("builtin")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// A G whose run changes no file: it opens no transaction folder and pays none of its flushes,
// so this is the request's own way through the box beside the loops' rows.
void BM_ServerGNoLoop(benchmark::State& state) { run_g_requests(state, {"s = 0"}); }
BENCHMARK(BM_ServerGNoLoop)->Unit(benchmark::kMillisecond)->UseManualTime();

void BM_LuaProcessLoop(benchmark::State& state) { bench::time_lua_loop(state); }
BENCHMARK(BM_LuaProcessLoop)
    ->ArgName("builtin")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
