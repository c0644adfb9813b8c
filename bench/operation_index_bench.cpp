// Building the operation index of a year of 1,000,000 operations in twelve month files, beside a
// plain read of the same files. The index build should cost at most twice the plain read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "journal_year.hpp"
#include "platform/fs.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/text/pas_ops.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;
constexpr int kOperations = 1'000'000;

// Twelve month files, written once per process.
const fs::path& year_directory() {
  static const fs::path dir = [] {
    fs::path path = fs::temp_directory_path() / "operation_index_bench";
    bench::write_journal_year(path, kYear, kOperations);
    return path;
  }();
  return dir;
}

void BM_PlainRead(benchmark::State& state) {
  const fs::path& dir = year_directory();
  for (auto _ : state) {
    std::uint64_t bytes = 0;
    for (int month = 1; month <= 12; ++month) {
      auto data = qor::platform::read_file(dir / qor::journal_file_name(kYear, month));
      if (!data) state.SkipWithError("read failed");
      bytes += data->size();
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

void BM_BuildOperationIndex(benchmark::State& state) {
  const fs::path& dir = year_directory();
  for (auto _ : state) {
    auto index = qor::build_operation_index(dir, kYear);
    if (!index) state.SkipWithError(index.error().message.c_str());
    benchmark::DoNotOptimize(index->live_counts);
    // Dropping the index is no part of the build.
    state.PauseTiming();
    index = qor::Result<qor::OperationIndex>{};
    state.ResumeTiming();
  }
}
BENCHMARK(BM_BuildOperationIndex)->Unit(benchmark::kMillisecond);

}  // namespace
