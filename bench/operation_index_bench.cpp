// Building the operation index of a year of 1,000,000 operations in twelve month files, beside a
// plain read of the same files. The index build should cost at most twice the plain read.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "shared/journal_database.hpp"
#include "shared/pas_ops.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;
constexpr int kOperations = 1'000'000;

std::string number_text(int serial) {
  int letters = serial / 1000;
  std::string number(3, 'A');
  for (int at = 2; at >= 0; --at, letters /= 26) number[at] = static_cast<char>('A' + letters % 26);
  return fmt::format("{}-{:03}", number, serial % 1000);
}

// Twelve month files, written once per process.
const fs::path& year_directory() {
  static const fs::path dir = [] {
    fs::path path = fs::temp_directory_path() / "operation_index_bench";
    fs::remove_all(path);
    fs::create_directories(path);
    const std::string dot(qor::kDotMark);
    int serial = 1;
    for (int month = 1; month <= 12; ++month) {
      const int in_month = kOperations / 12 + (month <= kOperations % 12 ? 1 : 0);
      std::vector<qor::JournalRecord> records;
      records.reserve(static_cast<std::size_t>(in_month));
      for (int i = 0; i < in_month; ++i, ++serial) {
        qor::JournalRecord record;
        record.set_day(static_cast<qor::Byte>(1 + i * 31 / in_month));
        record.set_amount(serial * 1.25);
        record.store_text("Оплата по счёту" + std::string(14, ' ') + dot + "IVANOV" + dot +
                          "0101120000" + dot + static_cast<char>('A' + month - 1) +
                          number_text(serial));
        record.store_cas_level(1, "Касса");
        record.store_cas_level(2, "Приход");
        records.push_back(record);
      }
      if (!qor::write_month_file(path, kYear, month, records)) std::abort();
    }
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
