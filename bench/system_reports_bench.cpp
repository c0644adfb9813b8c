// The built-in account reports on a year of 1,000,000 operations over 40 accounts, each posting
// kept as a ta fact by its kind's program, beside their floors in one run:
// - the start-up of the same base to "serving" (its rebuild posts the whole year), beside which
//   the turnover sheet of the chart (__SYS001) must cost far less, since it reads the balances
//   the rebuild holds;
// - the journal listing (J) of the operations that post to the busy account 10, beside which the
//   analysis of that account (__SYS003) may cost at most three times as much.
// Every figure is one request through the box of a running Release server, answer read. The
// start-up runs on a copy of the base of its own, since the request rows keep a server running
// on theirs while the rows run in any order, and a base serves one server at a time.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "journal_year.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/encoding.hpp"
#include "shared/text/pas_ops.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;
constexpr int kOperations = 1'000'000;
constexpr int kAccounts = 40;
// One operation in ten posts to account 10, half of them on each side.
constexpr int kBusyEvery = 10;

const fs::path& root() {
  static const fs::path path = fs::temp_directory_path() / "system_reports_bench";
  return path;
}
fs::path data() { return root() / "data"; }
fs::path box() { return root() / "box"; }
// The start-up row's base, box and log: its base a copy of data() made before any server ran.
fs::path start_data() { return root() / "start_data"; }
fs::path start_box() { return root() / "start_box"; }
fs::path start_log() { return root() / "start_log"; }

// The kind of the serial-th operation: In and Out of the group Busy for account 10, else one of
// the 19 kinds of Other0 and Other1, which post between the other accounts.
std::pair<std::string, std::string> kind_of(int serial) {
  if (serial % kBusyEvery == 0) return {"Busy", "In"};
  if (serial % kBusyEvery == 5) return {"Busy", "Out"};
  const int k = serial % 19;
  return {fmt::format("Other{}", k / 10), fmt::format("K{:02}", k)};
}

void write_base() {
  fs::remove_all(root());
  bench::write_journal_year(data(), kYear, kOperations, kind_of);
  qor::TestBase base;
  base.year = kYear;
  base.users = {{"ADMIN", "K1", {"R ALL", "J ALL", "E", "P", "T ·ALL·"}}};
  for (int a = 0; a < kAccounts; ++a) {
    base.accounts.push_back({std::to_string(10 + a), fmt::format("Счет {}", 10 + a), 0.0, {}});
  }
  std::vector<qor::TestCasNode> other[2];
  for (int k = 0; k < 19; ++k) {
    // Kind k posts account 11 + 2k mod 39 to the one after it (never account 10).
    const int debit = 11 + (2 * k) % 39;
    const int credit = 11 + (2 * k + 1) % 39;
    other[k / 10].push_back(
        qor::cas_kind(fmt::format("K{:02}", k),
                      {qor::ta_fact_line(std::to_string(debit), std::to_string(credit))}));
  }
  base.operation_kinds = {
      qor::cas_group("Busy", {qor::cas_kind("In", {qor::ta_fact_line("10", "11")}),
                              qor::cas_kind("Out", {qor::ta_fact_line("12", "10")})}),
      qor::cas_group("Other0", other[0]), qor::cas_group("Other1", other[1])};
  if (!qor::write_test_base(base, data())) std::abort();
  if (!qor::write_ta_fact_program(data())) std::abort();
  std::error_code error;
  fs::copy(data(), start_data(), fs::copy_options::recursive, error);
  if (error) std::abort();
}

// The base is written anew by each run, so that nothing an earlier run left (facts, state, a
// base of another shape) is measured.
void ensure_base() {
  static bool written = false;
  if (!written) write_base();
  written = true;
}

std::vector<std::string> server_args(const fs::path& data_dir, const fs::path& box_dir,
                                     const fs::path& log_dir) {
  return {data_dir.string(),
          box_dir.string(),
          "--date",
          fmt::format("{}-12-31", kYear),
          "--log",
          log_dir.string(),
          "--no-base-image",
          "--factmonths",
          "1",
          "12"};
}

// The running server of the request benchmarks, started once.
qor::testing::ServerProcess& server() {
  static std::unique_ptr<qor::testing::ServerProcess> running;
  if (!running) {
    ensure_base();
    fs::remove_all(box());  // the answers of an earlier run would be taken for this run's
    running = std::make_unique<qor::testing::ServerProcess>(
        server_args(data(), box(), root() / "log"), root() / "run");
    if (!qor::testing::wait_for_state(data(), "serving", std::chrono::minutes(10))) std::abort();
  }
  return *running;
}

// One request of the whole year, the answer cache refused (header column 4); the time it took,
// none when it got no answer.
std::optional<double> ask_once(const std::string& directive, std::size_t& bytes) {
  static int n = 0;  // answers stay in the box: every request has a name of its own
  const qor::Bytes request = qor::to_cp866_bytes("ADMIN·K1·x3xA2L·" + directive + "\r\n");
  const auto start = std::chrono::steady_clock::now();
  const auto answer =
      qor::testing::ask_box(box(), fmt::format("B{}", n++), request, std::chrono::minutes(10));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!answer) return std::nullopt;
  bytes = answer->size();
  return took.count();
}

void time_request(benchmark::State& state, const std::string& directive) {
  server();
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto took = ask_once(directive, bytes);
    if (!took) {
      state.SkipWithError("no answer");
      break;
    }
    state.SetIterationTime(*took);
  }
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}

void BM_StartUpRebuild(benchmark::State& state) {
  ensure_base();
  for (auto _ : state) {
    (void)qor::platform::remove_file(start_data() / std::string(qor::kStatusFileName));
    const auto start = std::chrono::steady_clock::now();
    qor::testing::ServerProcess starting(server_args(start_data(), start_box(), start_log()),
                                         root() / "run_start");
    if (!qor::testing::wait_for_state(start_data(), "serving", std::chrono::minutes(10))) {
      state.SkipWithError("the server never served");
      break;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    if (starting.stop(std::chrono::minutes(1)) != 0) {
      state.SkipWithError("the server did not stop cleanly");
      break;
    }
  }
}
BENCHMARK(BM_StartUpRebuild)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

void BM_Sys001TurnoverSheet(benchmark::State& state) { time_request(state, "R __SYS001"); }
BENCHMARK(BM_Sys001TurnoverSheet)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

// The listing and the analysis in turn, each analysis beside the listing just before it: the
// machine's speed drifts from minute to minute, and a listing timed a minute before its analysis
// may have run on another machine, as far as their ratio goes. The iteration time is the
// analysis; the counters give the medians of both and of the ratios, and the worst ratio. One
// analysis runs first, its time the counter first_ms: the first facts search after a start builds
// the value index of the facts, once per start.
void BM_Sys003BesideJListing(benchmark::State& state) {
  server();
  std::size_t bytes = 0;
  const auto first = ask_once("R __SYS003 ·10·", bytes);
  if (!first) {
    state.SkipWithError("no answer");
    return;
  }
  state.counters["first_ms"] = *first * 1000;
  std::vector<double> listings;
  std::vector<double> analyses;
  std::vector<double> ratios;
  std::size_t listing_bytes = 0;
  for (auto _ : state) {
    const auto listing = ask_once("J ALL MC=1,12 PATH=·Busy·", listing_bytes);
    const auto analysis = listing ? ask_once("R __SYS003 ·10·", bytes) : std::nullopt;
    if (!analysis) {
      state.SkipWithError("no answer");
      return;
    }
    state.SetIterationTime(*analysis);
    listings.push_back(*listing * 1000);
    analyses.push_back(*analysis * 1000);
    ratios.push_back(*analysis / *listing);
  }
  const auto median = [](std::vector<double> v) {
    std::ranges::sort(v);
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["j_ms"] = median(listings);
  state.counters["sys003_ms"] = median(analyses);
  state.counters["ratio"] = median(ratios);
  state.counters["worst_ratio"] = ratios.empty() ? 0.0 : std::ranges::max(ratios);
  state.counters["j_bytes"] = static_cast<double>(listing_bytes);
  state.counters["answer_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Sys003BesideJListing)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(9);

}  // namespace
