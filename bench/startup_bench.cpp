// Start-up of the server to "serving" on a base whose journal holds a year of operations in
// twelve month files, beside a plain read of the same files that sums the amounts by kind and
// month. Each start-up is a fresh process, timed from its start until its status file reads
// "serving" (its stop is not timed), so the first-call costs of a start-up and the allocator the
// server links are in the figure. The
// goal is a start-up of at most three times the plain read, at 1,000,000 operations and at
// 4,000,000 alike.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "journal_year.hpp"
#include "plain_read.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_file.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;

// A data directory of `operations` operations, made once per process and size.
const fs::path& base_of(int operations) {
  static std::map<int, fs::path> made;
  if (auto found = made.find(operations); found != made.end()) return found->second;
  const fs::path root = fs::temp_directory_path() / fmt::format("startup_bench_{}", operations);
  const fs::path data = root / "data";
  bench::write_journal_year(data, kYear, operations);
  bench::write_cash_base(data, kYear);
  return made.emplace(operations, data).first->second;
}

// The unit of the times in /proc/<pid>/stat, the same on every Linux system.
constexpr double kTicksPerSecond = 100.0;

// Processor time of the process so far (user and system, all threads), in milliseconds: on a
// shared machine it varies less than the elapsed time.
double cpu_ms_of(std::int64_t pid) {
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  const std::size_t name_end = text.rfind(')');
  if (name_end == std::string::npos) return 0.0;
  std::istringstream fields(text.substr(name_end + 2));
  std::string field;
  double ticks = 0.0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int at = 3; at <= 15 && fields >> field; ++at) {
    if (at >= 14) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks * 1000.0 / kTicksPerSecond;
}

void BM_StartUpToServing(benchmark::State& state) {
  const fs::path& data = base_of(static_cast<int>(state.range(0)));
  const fs::path root = data.parent_path();
  // Each stop writes a base image, which the next start would load: a cold start is asked for.
  const std::vector<std::string> args = {
      data.string(), (root / "box").string(), "--date",         fmt::format("{}-12-31", kYear),
      "--log",       (root / "log").string(), "--no-base-image"};
  double cpu_ms = 0.0;
  for (auto _ : state) {
    (void)qor::platform::remove_file(data / std::string(qor::kStatusFileName));
    const auto start = std::chrono::steady_clock::now();
    qor::testing::ServerProcess server(args, root / "run");
    if (!qor::testing::wait_for_state(data, "serving", std::chrono::minutes(5))) {
      state.SkipWithError("the server never served: see run/ beside the base");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    cpu_ms += cpu_ms_of(server.pid());
    if (server.stop(std::chrono::minutes(1)) != 0) {
      state.SkipWithError("the server did not stop cleanly");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  // The server's own processor time up to "serving", per start.
  state.counters["server_cpu_ms"] =
      cpu_ms / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}
BENCHMARK(BM_StartUpToServing)
    ->Arg(10'000)
    ->Arg(1'000'000)
    ->Arg(4'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);

// The month files read in pieces of 128 records, the amounts summed by kind and month.
void BM_PlainReadSumByKindAndMonth(benchmark::State& state) {
  const fs::path& data = base_of(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::array<std::array<double, 13>, 8> sums{};
    bench::plain_read_months(data, kYear, [&](int month, const qor::JournalRecord& record) {
      const qor::BytesView level = record.cas_level_bytes(2);
      const std::size_t kind = level.empty() ? 0 : level.back() % 8;
      sums[kind][static_cast<std::size_t>(month)] += record.amount();
    });
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_PlainReadSumByKindAndMonth)
    ->Arg(1'000'000)
    ->Arg(4'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
