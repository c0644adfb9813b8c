// A clerk's request of 3,000 O lines at the end of the working month, carried by the transport
// pass and the dispatcher over a whole base (chart, kinds, rights) as the server holds it: every
// operation is posted at once and lands at the end of its month. Items per second are lines per
// second; the base grows by a request's operations at every iteration, each appended as the
// first was. The goal: a line costs what one O costs, with the duties of its change (the update
// markers, the kinds) done once for the request, not once for each line; callgrind's count of
// instructions in qor::transport_round over the lines run is the figure compared between builds.
//
// BM_ClerksBatchAtMillion: the same request of 300 lines on a base whose journal holds a year of
// 1,000,000 operations (journal_year.hpp) on the first 20 days of each month, its balances
// rebuilt by a first O before the measured rounds, three rounds, every O posted at once. Its figure
// is callgrind's count in measured_round alone, which the rebuild never enters:
//   valgrind --tool=callgrind --collect-atstart=no --toggle-collect='*measured_round*'
//     o_batch_bench --benchmark_filter=Million
// divided by the 900 lines.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base_builder/base_builder.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/transport/transport.hpp"
#include "journal_year.hpp"
#include "platform/fs.hpp"
#include "server/engine.hpp"
#include "server/engine_run.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/encoding.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 3000;

constexpr int kMillionLines = 300;
constexpr int kMillionRounds = 3;
constexpr int kJournalDays = 20;

// The clerk's base in `data`; with `operations`, a year of that many operations in its journal.
qor::BasicDispatcher clerk_base_dispatcher(const fs::path& data, int operations = 0) {
  // Its days end before the working day, so that every O lands at the end of December and is
  // posted at once.
  if (operations > 0) bench::write_journal_year(data, 2024, operations, {}, 0, kJournalDays);
  qor::TestBase base;
  base.users = {{"ADMIN", "K1", {"U", "P", "T ·ALL·"}}, {"CLERK", "K2", {"T ·ALL·"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  base.operation_kinds = {qor::cas_group("Касса", {qor::cas_kind("Приход", {"50 51"})})};
  if (!qor::write_test_base(base, data)) std::abort();
  const qor::ServerClock clock = qor::server_fixed_date(2024, 12, 31);
  const qor::YearMonthDay date = qor::working_date(data, clock);
  auto knowledge = qor::load_knowledge(data, date.month);
  if (!knowledge) std::abort();
  auto dispatcher = qor::build_basic_dispatcher(data, knowledge->users, knowledge->counts.accounts,
                                                knowledge->cas_tree, date);
  if (!dispatcher) std::abort();
  qor::set_working_date(*dispatcher, clock);
  return std::move(*dispatcher);
}

// A request of `lines` O lines of the clerk, each of the kind Касса / Приход.
qor::Bytes clerks_request(int lines) {
  const qor::Bytes line =
      qor::to_cp866_bytes("CLERK\u00B7K2\u00B7h\u00B7O 100 ·Касса·Приход···Взнос·\r\n");
  qor::Bytes request;
  for (int k = 0; k < lines; ++k) request += line;
  return request;
}

// One request of the box carried by the transport, every one of its `lines` answered with its
// key (no E- line stopped the request); apart, so that callgrind can count it alone.
[[gnu::noinline]] void measured_round(qor::BasicDispatcher& dispatcher, const fs::path& box,
                                      qor::RequestIntake& intake, qor::PassLooks& looks,
                                      const fs::path& path, int lines) {
  auto settled = qor::transport_round(dispatcher, box, intake, looks);
  if (!settled || *settled != 1) std::abort();
  auto answer = qor::platform::read_file(fs::path(path).replace_extension("OUT"));
  if (!answer || answer->size() < static_cast<std::size_t>(lines) * 9 || (*answer)[0] != 'L') {
    std::abort();
  }
}

void BM_ClerksBatchOfOperations(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "o_batch_bench";
  fs::remove_all(root);
  const fs::path box = root / "box";
  fs::create_directories(box);
  qor::BasicDispatcher dispatcher = clerk_base_dispatcher(root / "data");
  qor::RequestIntake intake;
  qor::PassLooks looks;
  intake.watch(box);
  const qor::Bytes request = clerks_request(kLines);
  int n = 0;
  for (auto _ : state) {
    const fs::path path = box / fmt::format("batch{}.IN", n++);
    if (!qor::platform::write_file(path, request)) std::abort();
    measured_round(dispatcher, box, intake, looks, path, kLines);
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  fs::remove_all(root);
}

BENCHMARK(BM_ClerksBatchOfOperations)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ClerksBatchAtMillion(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "o_batch_bench_million";
  fs::remove_all(root);
  const fs::path box = root / "box";
  fs::create_directories(box);
  qor::BasicDispatcher dispatcher = clerk_base_dispatcher(root / "data", 1'000'000);
  qor::RequestIntake intake;
  qor::PassLooks looks;
  intake.watch(box);
  // The first O finds no balances and rebuilds the year before it posts.
  if (!qor::platform::write_file(box / "first.IN", clerks_request(1))) std::abort();
  auto first = qor::transport_round(dispatcher, box, intake, looks);
  if (!first || *first != 1) std::abort();
  const qor::Bytes request = clerks_request(kMillionLines);
  int n = 0;
  for (auto _ : state) {
    const fs::path path = box / fmt::format("batch{}.IN", n++);
    if (!qor::platform::write_file(path, request)) std::abort();
    measured_round(dispatcher, box, intake, looks, path, kMillionLines);
    // Posted at once, the balances stay current.
    if (dispatcher.marks.balances_stale != 0) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * kMillionLines);
  fs::remove_all(root);
}

BENCHMARK(BM_ClerksBatchAtMillion)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(kMillionRounds);

}  // namespace
