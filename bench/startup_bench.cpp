// Start-up of the server to "serving" on a base whose journal holds a year of operations in
// twelve month files, beside a plain read of the same files that sums the amounts by kind and
// month. Each start-up is a fresh process, timed from its start until its status file reads
// "serving" (its stop is not timed), so the first-call costs of a start-up and the allocator the
// server links are in the figure. The
// goal is a start-up of at most three times the plain read, at 1,000,000 operations and at
// 4,000,000 alike.
//
// BM_ColdStartBesideFloor: the cold start of a ledger-like base of 1,000,000 operations (40
// accounts with up to 5 sub-accounts, six kinds, two of them under one group, each operation's
// kind drawn at random, a spare blank every fourth record) as `--no-base-image --once`, a fresh
// process run to its end, taking turns with a floor that reads the same month files through the
// server's own reader and puts each operation's key into a hash map. The goal is the server's
// processor time (user and system, all threads) at most 1.5 times the floor's. The floor runs
// twice: here, in a long-lived process whose allocator and pages are warm, and as a fresh process
// (cold_start_floor), which pays the first touch of its memory as the server does; both ratios
// are given. The base stays in
// <temp>/cold_start_bench/data, so that callgrind can count the same start:
//   valgrind --tool=callgrind qor-server <data> <box> --date 2024-12-31 --no-base-image --once
// QOR_BENCH_SERVER names another server program to start (an older build, for its figures).
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <unordered_map>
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

// The ledger-like base of the cold start: accounts 10..49, account 10 + i with i % 6
// sub-accounts; kinds K1..K4 at the root and K5, K6 under the group Прочие, of one or two posting
// lines between sub-accounts or accounts without any.
const fs::path& ledger_base() {
  static const fs::path data = [] {
    const fs::path path = fs::temp_directory_path() / "cold_start_bench" / "data";
    const std::vector<std::pair<std::string, std::string>> kinds = {
        {"K1", ""}, {"K2", ""}, {"K3", ""}, {"K4", ""}, {"Прочие", "K5"}, {"Прочие", "K6"}};
    std::uint64_t seed = 11;
    bench::write_journal_year(
        path, kYear, 1'000'000,
        [&](int) {
          seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
          return kinds[(seed >> 33) % kinds.size()];
        },
        4);
    qor::TestBase base;
    base.year = kYear;
    base.users = {{"ADMIN", "K1", {"P", "T ·ALL·"}}};
    for (int i = 0; i < 40; ++i) {
      qor::TestAccount account{std::to_string(10 + i), fmt::format("Счёт {}", 10 + i), 0.0, {}};
      for (int s = 1; s <= i % 6; ++s) {
        account.subaccounts.push_back(
            {fmt::format("{}.{}", 10 + i, s), fmt::format("Субсчёт {}.{}", 10 + i, s), 0.0, {}});
      }
      base.accounts.push_back(std::move(account));
    }
    base.operation_kinds = {
        qor::cas_kind("K1", {"11.1 16"}),
        qor::cas_kind("K2", {"13.3 14.2", "15.5 22"}),
        qor::cas_kind("K3", {"17.1 21.5"}),
        qor::cas_kind("K4", {"28 19.3", "25.3 27.5"}),
        qor::cas_group("Прочие", {qor::cas_kind("K5", {"31.3 33.5"}),
                                  qor::cas_kind("K6", {"35.1 34", "41.1 45.5"})}),
    };
    if (!qor::write_test_base(base, path)) std::abort();
    return path;
  }();
  return data;
}

double process_cpu_ms() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// User and system time of the children waited for so far, all their threads.
double children_cpu_ms() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

double load_of_last_minute() {
  std::ifstream loadavg("/proc/loadavg");
  double load = 0.0;
  loadavg >> load;
  return load;
}

void BM_ColdStartBesideFloor(benchmark::State& state) {
  const fs::path& data = ledger_base();
  const fs::path root = data.parent_path();
  const std::vector<std::string> args = {
      data.string(), (root / "box").string(), "--date",          fmt::format("{}-12-31", kYear),
      "--log",       (root / "log").string(), "--no-base-image", "--once"};
  const char* other = std::getenv("QOR_BENCH_SERVER");
  const qor::testing::Program server{other ? other : QOR_SERVER_BINARY};
  const qor::testing::Program floor_program{QOR_COLD_START_FLOOR};
  double server_ms = 0.0;
  double floor_ms = 0.0;
  double fresh_floor_ms = 0.0;
  std::size_t keys = 0;
  for (auto _ : state) {
    // The floor first (in this process, then as a fresh one), then the server: they take turns
    // under the same load.
    const double floor_start = process_cpu_ms();
    keys = bench::floor_keys_by_place(data, kYear);
    floor_ms += process_cpu_ms() - floor_start;

    // The same floor as a fresh process, as the server runs: its memory new to it.
    const double fresh_start = children_cpu_ms();
    qor::testing::ServerProcess fresh(floor_program, {data.string(), std::to_string(kYear)},
                                      root / "floor");
    if (fresh.wait(std::chrono::minutes(5)) != 0) {
      state.SkipWithError("the fresh floor did not end cleanly: see floor/ beside the base");
      break;
    }
    fresh_floor_ms += children_cpu_ms() - fresh_start;

    const double children_start = children_cpu_ms();
    const auto start = std::chrono::steady_clock::now();
    qor::testing::ServerProcess run(server, args, root / "run");
    if (run.wait(std::chrono::minutes(5)) != 0) {
      state.SkipWithError("the cold start did not end cleanly: see run/ beside the base");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    server_ms += children_cpu_ms() - children_start;
  }
  const double runs = static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
  state.counters["server_cpu_ms"] = server_ms / runs;
  state.counters["floor_cpu_ms"] = floor_ms / runs;
  state.counters["cpu_ratio"] = floor_ms > 0 ? server_ms / floor_ms : 0.0;
  state.counters["fresh_floor_cpu_ms"] = fresh_floor_ms / runs;
  state.counters["fresh_cpu_ratio"] = fresh_floor_ms > 0 ? server_ms / fresh_floor_ms : 0.0;
  state.counters["floor_keys"] = static_cast<double>(keys);
  state.counters["load1"] = load_of_last_minute();
}
BENCHMARK(BM_ColdStartBesideFloor)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
