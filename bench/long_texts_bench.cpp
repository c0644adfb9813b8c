// One step of a client's program over the longest text a run may hold (100 MB, the text it is
// handed as "$"): each built-in that reads a text, a comparison, a search of a needle half as long
// that fits only at the end, and a row of a table with that text in a column one character wide,
// which stops at the answer's bound. Each must take well under half a second, the time B and
// Ctrl-C may wait for a step that is not cut into pieces.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_context.hpp"
#include "shared/text/rup_compare.hpp"

namespace {

constexpr std::size_t kTextBytes = 100 << 20;

// Cyrillic letters, two bytes each, as most of the system's texts, and a blank at the end.
const qor::SharedText& longest_text() {
  static const qor::SharedText text = [] {
    std::string t;
    t.reserve(kTextBytes);
    while (t.size() + 3 < kTextBytes) t += "Я";
    t += ' ';
    return qor::make_shared_text(t);
  }();
  return text;
}

const std::vector<std::vector<std::string>> kSteps = {
    {"x = [LENGTH($)]"},
    {"x = [PS([CP($, 1, 26214400)] + ' ', $)]"},
    {"x = [HC($, 52428799)]"},
    {"x = [CP($, 2, 99999999)]"},
    {"x = [CRC($)]"},
    {"x = [DOS($)]"},
    {"x = [WIN($)]"},
    {"x = [STRIP($)]"},
    {"x = ($ = $)"},
    {"x = ($ < [CP($, 1, 52428798)] + 'я')"},
    {"x = [TABLE('OPEN', 't')]", "x = [TABLE('COLUMN', 't', 'c', 1, 'WRAP')]",
     "x = [TABLE('HEADER', 't')]", "x = [TABLE('ROW', 't', $)]"},
};

void BM_StepOverTheLongestText(benchmark::State& state) {
  const std::vector<std::string>& source = kSteps[static_cast<std::size_t>(state.range(0))];
  state.SetLabel(source.back());
  auto compiled = qor::compile_coefficient(source, qor::kFormMode, nullptr);
  if (!compiled) {
    state.SkipWithError(compiled.error().display().c_str());
    return;
  }
  const auto program = std::make_shared<const qor::CompiledProgram>(std::move(*compiled));
  // The longest time the run went without asking whether B or Ctrl-C ends it, its start and
  // its end counted as looks.
  std::chrono::duration<double> longest_step{0};
  for (auto _ : state) {
    qor::VariableTable variables = qor::variable_table_new();
    qor::RunEnvironment environment;
    environment.policy.limits = qor::RunLimits{};
    environment.request.text_argument = longest_text();
    auto last_look = std::chrono::steady_clock::now();
    const auto look = [&] {
      const auto now = std::chrono::steady_clock::now();
      longest_step = std::max<std::chrono::duration<double>>(longest_step, now - last_look);
      last_look = now;
    };
    environment.hooks.cancel_check = [&] {
      look();
      return false;
    };
    const auto start = last_look;
    qor::RunOutput out = qor::run_program(program, variables, environment);
    look();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    benchmark::DoNotOptimize(out);
  }
  state.counters["longest_step_ms"] = longest_step.count() * 1000.0;
}
BENCHMARK(BM_StepOverTheLongestText)
    ->DenseRange(0, static_cast<int>(kSteps.size()) - 1)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The slowest comparison of two long texts, 50 MB each (together what a run may hold): they fold
// alike but differ in every byte, so that nothing is stepped over.
void BM_FoldedComparison(benchmark::State& state) {
  std::string small;
  std::string capital;
  while (small.size() < kTextBytes / 2) {
    small += "яa";
    capital += "ЯA";
  }
  for (auto _ : state) benchmark::DoNotOptimize(qor::rup_compare(small, capital));
}
BENCHMARK(BM_FoldedComparison)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
