// The interpreter of the form language on loop programs beside the same programs in Lua 5.4 with
// global variables, run as `lua5.4 -e` subprocesses and timed here: a loop that sums and builds up
// a text (the text cell of the form language keeps 255 characters, so the Lua program cuts its
// text the same way), a numeric loop, and a loop that calls a built-in and joins a text. Without
// lua5.4 on the path the Lua benchmarks are skipped with a message. Under callgrind,
// `--toggle-collect=qor::run_program*` counts the form language's runs alone, against the whole
// Lua process.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "lua_loops.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/profiler/profiler.hpp"

namespace {

const std::vector<std::string> kFormProgram = {
    "s = 0", "t = ''", "for i = 1 to 1000000", "s = s + i", "t = t + 'x'", "endfor",
};

const char* kLuaProgram =
    "s = 0 t = '' for i = 1, 1000000 do s = s + i t = (t .. 'x'):sub(1, 255) end";

// A client's program as G runs it: the form mode, no profile, unbounded.
void BM_FormLoop(benchmark::State& state) {
  const bench::LuaLoop& loop = bench::lua_loop(state.range(0));
  auto compiled = qor::compile_coefficient(loop.form, qor::kFormMode, nullptr);
  if (!compiled) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  const auto program = std::make_shared<const qor::CompiledProgram>(std::move(*compiled));
  for (auto _ : state) {
    qor::VariableTable variables = qor::variable_table_new();
    qor::RunEnvironment environment;
    const auto start = std::chrono::steady_clock::now();
    qor::RunOutput out = qor::run_program(program, variables, environment);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (out.error) state.SkipWithError(out.error->message.c_str());
    if (qor::var_get(variables, loop.c1, loop.c2) != qor::ExprValue(loop.result)) {
      state.SkipWithError("the loop left another result");
    }
  }
}
BENCHMARK(BM_FormLoop)
    ->ArgName("builtin")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

void BM_LuaLoopOf(benchmark::State& state) { bench::time_lua_loop(state); }
BENCHMARK(BM_LuaLoopOf)
    ->ArgName("builtin")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Argument 1 runs it as a program a client sent, with the bounds of such a run armed (the clock
// and the stores looked at every few thousand instructions); their cost is the ratio of the two.
void BM_FormLanguageLoop(benchmark::State& state) {
  const bool bounded = state.range(0) != 0;
  auto compiled = qor::compile_coefficient(kFormProgram, qor::kFormMode, nullptr);
  if (!compiled) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  const auto program = std::make_shared<const qor::CompiledProgram>(std::move(*compiled));
  for (auto _ : state) {
    qor::VariableTable variables = qor::variable_table_new();
    qor::RunEnvironment environment;
    if (bounded) environment.policy.limits = qor::RunLimits{};
    const auto start = std::chrono::steady_clock::now();
    qor::RunOutput out = qor::run_program(program, variables, environment);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (out.error) state.SkipWithError(out.error->message.c_str());
    benchmark::DoNotOptimize(variables.numbers[qor::variable_cell('S', '?')]);
  }
}
BENCHMARK(BM_FormLanguageLoop)
    ->ArgName("bounded")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

// Manual time, so that the form run above is timed the same way (whole runs, wall clock).
void BM_LuaLoop(benchmark::State& state) {
  if (bench::lua_missing()) {
    state.SkipWithError("lua5.4 is not installed: no comparison");
    return;
  }
  const std::string command = std::string("lua5.4 -e \"") + kLuaProgram + "\"";
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("lua5.4 failed");
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
  }
}
BENCHMARK(BM_LuaLoop)->Unit(benchmark::kMillisecond)->UseManualTime();

// The loop of a coefficient file (instructions counted) with the dispatcher's record as the
// server has it: argument 0 without the profiler (NOPROFIL: a record that is not enabled, no
// thread), 1 with it (registered, the worker charging every millisecond in the coefficient-file
// phase). The cost of profiling is the ratio of the two.
void BM_FormLanguageLoopProfile(benchmark::State& state) {
  const bool profiling = state.range(0) != 0;
  auto compiled = qor::compile_coefficient(kFormProgram, qor::kFormMode, nullptr);
  if (!compiled) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  const auto program = std::make_shared<const qor::CompiledProgram>(std::move(*compiled));
  static qor::ProfileHandle handles[2];
  qor::ProfileHandle& handle = handles[profiling ? 1 : 0];
  if (!handle.data) {
    handle = qor::ProfileHandle(qor::new_profile_data(), profiling);
    if (profiling) qor::profiler_register(handle.data);
  }
  handle.data->phase = qor::kPhaseCoefficientFile;
  for (auto _ : state) {
    qor::VariableTable variables = qor::variable_table_new();
    qor::RunEnvironment environment;
    environment.policy.profile = handle.data;
    environment.policy.coefficient_mode = true;
    environment.policy.program_name = "LOOP";
    const auto start = std::chrono::steady_clock::now();
    qor::RunOutput out = qor::run_program(program, variables, environment);
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (out.error) state.SkipWithError(out.error->message.c_str());
    benchmark::DoNotOptimize(variables.numbers[qor::variable_cell('S', '?')]);
  }
  handle.data->phase = qor::kPhaseIdle;
}
BENCHMARK(BM_FormLanguageLoopProfile)
    ->ArgName("profiling")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace
