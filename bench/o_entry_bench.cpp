// One operation entered at a time (directive O, at the end of the working month) through the box
// of a running Release server, on a small base of 1,000 operations and on a large one of
// 1,000,000 whose working month holds 105,000 (a 40 MB month file). Each server is a fresh
// qor-server process, as it runs (its allocator, its main loop); both bases are written by code
// with the production writer of month files. The goal: an O on the large base within 1.3 times
// its time on the small one, since undoing an O that lands at the end of its month needs the
// file's length, not a copy of the month.
//
// The two bases are asked in turn, each O on the large one beside the O on the small one just
// before it (the machine's speed drifts from minute to minute). The iteration time is the large
// base's; the counters give the medians of both (small_ms, large_ms), the median of the ratios
// and the worst. Set QOR_SERVER_BINARY_UNDER_TEST to measure another build of the server.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "journal_year.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/text/pas_ops.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;
constexpr int kWorkingMonth = 12;
constexpr int kLargeOperations = 1'000'000;
constexpr int kLargeMonth = 105'000;  // 39.9 MB of 380-byte records
// The days the operations of the working month fall on: before the day the server enters an O
// on, so that every O lands at the end of the month.
constexpr int kWorkingDays = 20;
constexpr int kSmallOperations = 1'000;

fs::path root() { return fs::temp_directory_path() / "o_entry_bench"; }

// `operations` of the year, `in_working` of them in the working month, the rest spread evenly
// over the months before it; days spread evenly over each month (over its first kWorkingDays in
// the working month).
void write_journal(const fs::path& dir, int operations, int in_working) {
  const std::string dot(qor::kDotMark);
  int serial = 1;
  const int others = operations - in_working;
  for (int month = 1; month <= 12; ++month) {
    const int before = kWorkingMonth - 1;
    const int in_month = month == kWorkingMonth
                             ? in_working
                             : others / before + (month <= others % before ? 1 : 0);
    std::vector<qor::JournalRecord> records;
    records.reserve(static_cast<std::size_t>(in_month));
    for (int i = 0; i < in_month; ++i, ++serial) {
      qor::JournalRecord record;
      const int days = month == kWorkingMonth ? kWorkingDays : 30;
      record.set_day(static_cast<qor::Byte>(1 + i * days / std::max(in_month, 1)));
      record.set_amount(serial * 1.25);
      record.store_text("Оплата по счёту" + std::string(14, ' ') + dot + "ADMIN" + dot +
                        "0101120000" + dot + static_cast<char>('A' + month - 1) +
                        bench::number_text(serial));
      record.store_cas_level(1, "Касса");
      record.store_cas_level(2, "Приход");
      records.push_back(record);
    }
    if (!qor::write_month_file(dir, kYear, month, records)) std::abort();
  }
}

fs::path write_base(std::string_view name, int operations, int in_working) {
  const fs::path data = root() / name / "data";
  fs::remove_all(root() / name);
  fs::create_directories(data);
  write_journal(data, operations, in_working);
  bench::write_cash_base(data, kYear);
  return data;
}

// A base and its server, serving.
struct Served {
  fs::path data;
  fs::path box;
  std::unique_ptr<qor::testing::ServerProcess> server;
  int asked = 0;
};

Served serve(std::string_view name, int operations, int in_working) {
  Served served;
  served.data = write_base(name, operations, in_working);
  served.box = root() / name / "box";
  served.server = std::make_unique<qor::testing::ServerProcess>(
      std::vector<std::string>{served.data.string(), served.box.string(), "--date",
                               fmt::format("{}-{:02}-31", kYear, kWorkingMonth), "--log",
                               (root() / name / "log").string(), "--no-base-image"},
      root() / name / "run");
  if (!qor::testing::wait_for_state(served.data, "serving", std::chrono::minutes(10))) {
    std::abort();
  }
  return served;
}

// One O through the box, its answer read and taken away; the time it took, none without an answer
// of an entered operation.
std::optional<double> enter_one(Served& served) {
  const std::string name = fmt::format("O{}", served.asked++);
  const qor::Bytes request =
      qor::testing::request_line("ADMIN", "K1", "O 100 ·Касса·Приход···Взнос·");
  const auto start = std::chrono::steady_clock::now();
  const auto answer = qor::testing::ask_box(served.box, name, request, std::chrono::minutes(1));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  // An entered operation is answered by its key, the month's letter first.
  if (!answer || answer->empty() || (*answer)[0] != static_cast<qor::Byte>('L')) {
    return std::nullopt;
  }
  std::error_code ignored;
  fs::remove(served.box / (name + ".OUT"), ignored);
  return took.count();
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_OneOperationSmallBesideLarge(benchmark::State& state) {
  Served small = serve("small", kSmallOperations, kSmallOperations / 10);
  Served large = serve("large", kLargeOperations, kLargeMonth);
  // The first O of each server warms what its first change costs once (the folders, the files).
  if (!enter_one(small) || !enter_one(large)) {
    state.SkipWithError("an O was not entered");
    return;
  }
  std::vector<double> smalls;
  std::vector<double> larges;
  std::vector<double> ratios;
  for (auto _ : state) {
    const auto s = enter_one(small);
    const auto l = s ? enter_one(large) : std::nullopt;
    if (!l) {
      state.SkipWithError("an O was not entered");
      return;
    }
    state.SetIterationTime(*l);
    smalls.push_back(*s * 1000);
    larges.push_back(*l * 1000);
    ratios.push_back(*l / *s);
  }
  state.counters["small_ms"] = median(smalls);
  state.counters["large_ms"] = median(larges);
  state.counters["ratio"] = median(ratios);
  state.counters["worst_ratio"] = ratios.empty() ? 0.0 : std::ranges::max(ratios);
  small.server->stop(std::chrono::minutes(1));
  large.server->stop(std::chrono::minutes(1));
}
BENCHMARK(BM_OneOperationSmallBesideLarge)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(40);

}  // namespace
