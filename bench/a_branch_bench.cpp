// What A's look for a kept operation of a branch loop costs, through the box of a running Release
// server, on bases of 1,000 and of 1,000,000 operations (12 month files, every operation of a
// kind without a loop): the chart's 41 is walked by a kind's branch loop whose line takes an "@"
// answer, 60 by none. A new sub-account of 60 asks the tree of kinds alone; one of 41 reads every
// month file to find that no operation of the loop's kind is kept (the dearest case: a kept one
// ends the read at it). Each server is a fresh qor-server process, as it runs; the bases are
// written by code with the production writers.
//
// BM_SubAccount/<account>: the median time of one A (ms) and the server's processor time
// (cpu_ms), on the small base and on the large one, each A on the large base just after the same
// on the small one.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal_year.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;

fs::path root() { return fs::temp_directory_path() / "a_branch_bench"; }

struct Served {
  fs::path data;
  fs::path box;
  std::unique_ptr<qor::testing::ServerProcess> server;
  int asked = 0;
};

Served serve(std::string_view name, int operations) {
  Served served;
  served.data = root() / name / "data";
  served.box = root() / name / "box";
  fs::remove_all(root() / name);
  bench::write_journal_year(served.data, kYear, operations);
  qor::TestBase base;
  base.year = kYear;
  base.users = {{"ADMIN", "K1", {"P", "T ·ALL·", "U"}}};
  base.accounts = {{"41", "Товары", 0.0, {{"41.1", "Склад", 0.0, {}}}},
                   {"50", "Касса", 0.0, {}},
                   {"51", "Банк", 0.0, {}},
                   {"60", "Поставщики", 0.0, {{"60.1", "Альфа", 0.0, {}}}}};
  base.operation_kinds = {qor::cas_group("Касса", {qor::cas_kind("Приход", {"50 51"})}),
                          qor::cas_group("Товары", {qor::cas_kind("# 41", {"# @60"})})};
  if (!qor::write_test_base(base, served.data)) std::abort();
  const std::vector<std::string> args{served.data.string(),
                                      served.box.string(),
                                      "--date",
                                      fmt::format("{}-12-31", kYear),
                                      "--log",
                                      (root() / name / "log").string(),
                                      "--no-base-image"};
  served.server = std::make_unique<qor::testing::ServerProcess>(args, root() / name / "run");
  if (!qor::testing::wait_for_state(served.data, "serving", std::chrono::minutes(10))) {
    std::abort();
  }
  return served;
}

struct Cost {
  double ms = 0;
  double cpu_ms = 0;
};

// One new sub-account through the box; none without the answer of a created one.
std::optional<Cost> add_one(Served& served, std::string_view parent) {
  const int n = ++served.asked;
  const std::string name = fmt::format("A{}", n);
  const std::string code = fmt::format("{}.{}", parent, n + 1);
  const qor::Bytes request =
      qor::testing::request_line("ADMIN", "K1", fmt::format("A ·{}·{}·Новый·", parent, code));
  const auto cpu_before = served.server->cpu_time();
  const auto start = std::chrono::steady_clock::now();
  const auto answer = qor::testing::ask_box(served.box, name, request, std::chrono::minutes(2));
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  const std::chrono::duration<double, std::milli> cpu = served.server->cpu_time() - cpu_before;
  if (!answer) return std::nullopt;
  const std::string text = qor::cp866_to_string(*answer);
  if (!text.starts_with("субсчет")) {
    std::fprintf(stderr, "%s\n", text.c_str());
    return std::nullopt;
  }
  std::error_code ignored;
  fs::remove(served.box / (name + ".OUT"), ignored);
  return Cost{took.count(), cpu.count()};
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

struct Sites {
  Served small;
  Served large;
};

Sites& sites() {
  static Sites made{serve("small", 1'000), serve("large", 1'000'000)};
  return made;
}

void BM_SubAccount(benchmark::State& state, std::string_view parent) {
  Sites& at = sites();
  std::vector<double> small_ms, large_ms, small_cpu, large_cpu;
  for (auto _ : state) {
    const auto s = add_one(at.small, parent);
    const auto l = s ? add_one(at.large, parent) : std::nullopt;
    if (!l) {
      state.SkipWithError("a sub-account was not created");
      return;
    }
    state.SetIterationTime(l->ms / 1000);
    small_ms.push_back(s->ms);
    large_ms.push_back(l->ms);
    small_cpu.push_back(s->cpu_ms);
    large_cpu.push_back(l->cpu_ms);
  }
  state.counters["small_ms"] = median(small_ms);
  state.counters["large_ms"] = median(large_ms);
  state.counters["small_cpu_ms"] = median(small_cpu);
  state.counters["large_cpu_ms"] = median(large_cpu);
}
BENCHMARK_CAPTURE(BM_SubAccount, tree_alone_60, "60")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);
BENCHMARK_CAPTURE(BM_SubAccount, every_month_read_41, "41")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

}  // namespace
