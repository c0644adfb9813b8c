// A clerk's request of 3,000 O lines at the end of the working month, carried by the transport
// pass and the dispatcher over a whole base (chart, kinds, rights) as the server holds it: every
// operation is posted at once and lands at the end of its month. Items per second are lines per
// second; the base grows by a request's operations at every iteration, each appended as the
// first was. The goal: a line costs what one O costs, with the duties of its change (the update
// markers, the kinds) done once for the request, not once for each line; callgrind's count of
// instructions in qor::transport_round over the lines run is the figure compared between builds.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base_builder/base_builder.hpp"
#include "core/box/request_intake.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/transport/transport.hpp"
#include "platform/fs.hpp"
#include "server/engine.hpp"
#include "server/engine_run.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/encoding.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kLines = 3000;

qor::BasicDispatcher clerk_base_dispatcher(const fs::path& data) {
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

void BM_ClerksBatchOfOperations(benchmark::State& state) {
  const fs::path root = fs::temp_directory_path() / "o_batch_bench";
  fs::remove_all(root);
  const fs::path box = root / "box";
  fs::create_directories(box);
  qor::BasicDispatcher dispatcher = clerk_base_dispatcher(root / "data");
  qor::RequestIntake intake;
  intake.watch(box);
  const qor::Bytes line =
      qor::to_cp866_bytes("CLERK\u00B7K2\u00B7h\u00B7O 100 ·Касса·Приход···Взнос·\r\n");
  qor::Bytes request;
  for (int k = 0; k < kLines; ++k) request += line;
  int n = 0;
  for (auto _ : state) {
    const fs::path path = box / fmt::format("batch{}.IN", n++);
    if (!qor::platform::write_file(path, request)) std::abort();
    auto settled = qor::transport_round(dispatcher, box, intake);
    if (!settled || *settled != 1) std::abort();
    // Every line answered its key: no E- line stopped the request.
    auto answer = qor::platform::read_file(fs::path(path).replace_extension("OUT"));
    if (!answer || answer->size() < static_cast<std::size_t>(kLines) * 9 || (*answer)[0] != 'L') {
      std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * kLines);
  fs::remove_all(root);
}

BENCHMARK(BM_ClerksBatchOfOperations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
