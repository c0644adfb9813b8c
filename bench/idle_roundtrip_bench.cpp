// One request at a time against a server that is otherwise idle: a client writes a V request
// beside the box, renames it in and waits for its answer while a server thread runs passes as the
// main loop does (a transport round, then the wait between passes of at most 15 ms). The wait of
// the main loop ends as soon as the box changes; the fixed sleep it replaced is measured beside it,
// and the plain file operations of the same exchange are the floor. The goal is a round trip of at
// most 2 ms.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "core/box/box_walk.hpp"
#include "core/box/request_intake.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/transport/transport.hpp"
#include "platform/dir_watch.hpp"
#include "platform/fs.hpp"
#include "platform/random_token.hpp"
#include "platform/time.hpp"
#include "shared/encoding.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kRequest = "ADMIN\xFAK1\xFAh\xFAV";
constexpr std::chrono::milliseconds kPassWait = 15ms;

// A folder of this run's own: two runs at once (two builds measured side by side, another user
// of the machine) would otherwise empty each other's box, and the one that finds its requests
// gone aborts.
fs::path fresh_folder(std::string_view name) {
  const fs::path path =
      fs::temp_directory_path() /
      fmt::format("idle_roundtrip_bench_{}_{:016x}", name, qor::platform::random_token());
  fs::remove_all(path);
  fs::create_directories(path);
  return path;
}

enum class PassWait { kSleep, kWatch };

void run_round_trips(benchmark::State& state, PassWait how) {
  const fs::path root = fresh_folder(how == PassWait::kSleep ? "sleep" : "watch");
  const fs::path box = root / "box";
  fs::create_directories(box);
  std::atomic<bool> stop{false};
  std::thread server([&] {
    qor::BasicDispatcher dispatcher;
    dispatcher.settings.data_dir = root;
    qor::UserRights admin;
    admin.name = "ADMIN";
    admin.key = "K1";
    dispatcher.knowledge.users = {admin};
    // Both ways know from the watch that a request was renamed in; they differ in the wait.
    qor::RequestIntake intake;
    qor::PassLooks looks;
    intake.watch(box);
    while (!stop.load()) {
      if (!qor::transport_round(dispatcher, box, intake, looks)) std::abort();
      if (how == PassWait::kSleep) {
        qor::platform::sleep_ms(kPassWait.count());
      } else {
        intake.wait(kPassWait);
      }
    }
  });
  const fs::path written = root / "c0001.IN";
  const fs::path request = box / "c0001.IN";
  const fs::path answer = box / "c0001.OUT";
  qor::platform::DirWatch client;
  if (!client.open(box)) std::abort();
  for (auto _ : state) {
    // Written beside the box and renamed in, so the server never reads half a request.
    if (!qor::platform::write_file(written, std::string_view(kRequest))) std::abort();
    if (!qor::platform::rename(written, request)) std::abort();
    while (!qor::platform::exists(answer)) client.wait(kPassWait);
    auto content = qor::platform::read_file(answer);
    if (!content || content->empty()) std::abort();
    if (!qor::platform::remove_file(answer)) std::abort();
  }
  stop = true;
  server.join();
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(root);
}

void BM_IdleRoundTripFixedSleep(benchmark::State& state) {
  run_round_trips(state, PassWait::kSleep);
}
BENCHMARK(BM_IdleRoundTripFixedSleep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_IdleRoundTripWatchedBox(benchmark::State& state) {
  run_round_trips(state, PassWait::kWatch);
}
BENCHMARK(BM_IdleRoundTripWatchedBox)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same exchange as plain file operations: the request written, renamed in and read, the answer
// made, written, renamed into place and read, both files removed.
void BM_PlainFileOperations(benchmark::State& state) {
  const fs::path root = fresh_folder("plain");
  const fs::path box = root / "box";
  fs::create_directories(box);
  const fs::path written = root / "c0001.IN";
  const fs::path request = box / "c0001.IN";
  const fs::path ans = box / "c0001.ANS";
  const fs::path answer = box / "c0001.OUT";
  const qor::Bytes text = qor::to_cp866_bytes("qor-server 1.0\r\n");
  for (auto _ : state) {
    if (!qor::platform::write_file(written, std::string_view(kRequest))) std::abort();
    if (!qor::platform::rename(written, request)) std::abort();
    auto content = qor::platform::read_file(request);
    if (!content) std::abort();
    benchmark::DoNotOptimize(content->data());
    if (!qor::platform::write_file(ans, qor::BytesView{})) std::abort();
    if (!qor::platform::write_file(ans, text)) std::abort();
    if (!qor::platform::rename(ans, answer)) std::abort();
    if (!qor::platform::remove_file(request)) std::abort();
    auto taken = qor::platform::read_file(answer);
    if (!taken) std::abort();
    if (!qor::platform::remove_file(answer)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
  fs::remove_all(root);
}
BENCHMARK(BM_PlainFileOperations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
