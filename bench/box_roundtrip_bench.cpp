// One-line V requests through a real box folder, carried by the transport pass and the
// dispatcher, beside the plain file operations the same round trip needs: the client writes the
// request; the server reads it, creates the answer file, writes it, renames it into place and
// removes the request. The transport should cost at most 1.5 times the plain operations.
//
// Each benchmark carries `range(0)` requests per pass, so both the single request and a busy box
// are measured; items per second are requests per second. A batch of 1,000 "E 1+1" requests runs
// against a dispatcher built from a whole base (chart, kinds, rights), as the server holds it, so
// each E meets a real run context; its goal is 1.5 times the plain operations of as many requests.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/transport/transport.hpp"
#include "platform/fs.hpp"
#include "platform/random_token.hpp"
#include "server/engine.hpp"
#include "server/engine_run.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/encoding.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kRequest = "ADMIN\xFAK1\xFAh\xFAV";
const std::string kERequest =
    "ADMIN\xFAK1\xFAh\xFA"
    "E 1+1";

// A folder of this run's own: two runs at once (two builds measured side by side, another user
// of the machine) would otherwise empty each other's box, and the one that finds its requests
// gone aborts.
fs::path fresh_folder(std::string_view name) {
  const fs::path path =
      fs::temp_directory_path() /
      fmt::format("box_roundtrip_bench_{}_{:016x}", name, qor::platform::random_token());
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

std::vector<fs::path> request_paths(const fs::path& box, std::size_t count) {
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < count; ++i) paths.push_back(box / fmt::format("c{:04}.IN", i));
  return paths;
}

void BM_TransportRoundTrip(benchmark::State& state) {
  const fs::path root = fresh_folder("transport");
  const fs::path box = root / "box";
  fs::create_directories(box);
  qor::BasicDispatcher dispatcher;
  dispatcher.settings.data_dir = root;
  qor::UserRights admin;
  admin.name = "ADMIN";
  admin.key = "K1";
  dispatcher.knowledge.users = {admin};
  // The box watched as the server watches it: a request its writer closed is taken at once.
  qor::RequestIntake intake;
  qor::PassLooks looks;
  intake.watch(box);
  const auto paths = request_paths(box, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const fs::path& path : paths) {
      if (!qor::platform::write_file(path, std::string_view(kRequest))) std::abort();
    }
    auto settled = qor::transport_round(dispatcher, box, intake, looks);
    if (!settled || *settled != paths.size()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(root);
}

// A dispatcher over a small base of its own (no operations), as the engine builds it.
qor::BasicDispatcher whole_base_dispatcher(const fs::path& data) {
  qor::TestBase base;
  base.users = {{"ADMIN", "K1", {"P", "T ·ALL·"}}};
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

void BM_TransportRoundTripE(benchmark::State& state) {
  const fs::path root = fresh_folder("transport_e");
  const fs::path box = root / "box";
  fs::create_directories(box);
  qor::BasicDispatcher dispatcher = whole_base_dispatcher(root / "data");
  qor::RequestIntake intake;
  qor::PassLooks looks;
  intake.watch(box);
  const auto paths = request_paths(box, static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    for (const fs::path& path : paths) {
      if (!qor::platform::write_file(path, std::string_view(kERequest))) std::abort();
    }
    auto settled = qor::transport_round(dispatcher, box, intake, looks);
    if (!settled || *settled != paths.size()) std::abort();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(root);
}

void BM_PlainFileOperations(benchmark::State& state) {
  const fs::path box = fresh_folder("plain");
  const auto paths = request_paths(box, static_cast<std::size_t>(state.range(0)));
  const qor::Bytes answer = qor::to_cp866_bytes("qor-server 1.0\r\n");
  for (auto _ : state) {
    for (const fs::path& path : paths) {
      if (!qor::platform::write_file(path, std::string_view(kRequest))) std::abort();
    }
    for (const fs::path& path : paths) {
      fs::path ans = path;
      ans.replace_extension("ANS");
      fs::path out = path;
      out.replace_extension("OUT");
      auto content = qor::platform::read_file(path);
      if (!content) std::abort();
      benchmark::DoNotOptimize(content->data());
      if (!qor::platform::write_file(ans, qor::BytesView{})) std::abort();
      if (!qor::platform::write_file(ans, answer)) std::abort();
      if (!qor::platform::rename(ans, out)) std::abort();
      if (!qor::platform::remove_file(path)) std::abort();
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  fs::remove_all(box);
}

BENCHMARK(BM_TransportRoundTrip)->Arg(1)->Arg(64)->UseRealTime();
BENCHMARK(BM_TransportRoundTripE)->Arg(1000)->UseRealTime();
BENCHMARK(BM_PlainFileOperations)->Arg(1)->Arg(64)->Arg(1000)->UseRealTime();

}  // namespace
