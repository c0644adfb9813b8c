// Start-up of the built qor-server on a base of 1,000,000 operations in twelve month files: with
// a valid base image beside the same start with --no-base-image, timed from the process start to
// the status "serving"; the goal is at most half the cold start. And the image load alone (the
// checks, the file list and the decoding, in process) beside a plain read of the image file; the
// goal is at most three times the plain read. The image size and the servers' peak resident
// memory (VmHWM while serving) are reported as counters.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "journal_year.hpp"
#include "platform/fs.hpp"
#include "platform/process.hpp"
#include "platform/time.hpp"
#include "server/engine_run.hpp"
#include "shared/banner.hpp"
#include "shared/image/base_image.hpp"
#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"

namespace {

namespace fs = std::filesystem;
using qor::testing::ServerProcess;

constexpr int kOperations = 1'000'000;
constexpr const char* kDate = "2024-12-20";

// A folder of this run's own, removed when the program ends: two runs at once never share a base.
class RunFolder {
 public:
  RunFolder()
      : path_(fs::temp_directory_path() /
              fmt::format("base_image_bench-{}-{}", qor::platform::current_process_id(),
                          qor::platform::monotonic_ns())) {}
  RunFolder(const RunFolder&) = delete;
  RunFolder& operator=(const RunFolder&) = delete;
  ~RunFolder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

fs::path root() {
  static const RunFolder folder;
  return folder.path();
}
fs::path data() { return root() / "data"; }
fs::path box() { return root() / "box"; }

// The base, made once per process: a chart of ten accounts with three sub-accounts each, the
// kind "Касса / Приход" of two posting lines, and the year of journal_year.hpp.
void make_base() {
  static const bool made = [] {
    qor::TestBase base;
    base.year = 2024;
    base.users = {{"CLERK", "K1", {"E", "T ·ALL·"}}};
    for (const char* top : {"10", "20", "30", "40", "50", "60", "70", "80", "90", "11"}) {
      qor::TestAccount account{top, "Счет", 0.0, {}};
      for (int s = 1; s <= 3; ++s) {
        account.subaccounts.push_back({fmt::format("{}.{}", top, s), "Субсчет", 1.0 * s, {}});
      }
      base.accounts.push_back(account);
    }
    base.operation_kinds = {qor::cas_group("Касса", {qor::cas_kind("Приход", {"10.1 20.1",
                                                                              "30.2 40.1"})})};
    if (!qor::write_test_base(base, data())) std::abort();
    const fs::path journal = root() / "journal";
    bench::write_journal_year(journal, base.year, kOperations);
    for (const auto& entry : fs::directory_iterator(journal)) {
      fs::copy_file(entry.path(), data() / entry.path().filename(),
                    fs::copy_options::overwrite_existing);
    }
    return true;
  }();
  (void)made;
}

std::uint64_t peak_kib(std::int64_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// One start to "serving", then a normal stop; the elapsed start-up time in seconds.
double start_once(bool with_image, std::uint64_t& peak) {
  std::vector<std::string> args{data().string(), box().string(), "--date", kDate};
  if (!with_image) args.push_back("--no-base-image");
  fs::remove(data() / "_STATUS_.QOR");
  const auto begun = std::chrono::steady_clock::now();
  ServerProcess server(args, root() / "run");
  if (!qor::testing::wait_for_state(data(), "serving", std::chrono::minutes(5))) std::abort();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
  peak = std::max(peak, peak_kib(server.pid()));
  if (server.stop(std::chrono::minutes(5)) != 0) std::abort();
  const std::string out = server.out();
  if (with_image && out.find("База восстановлена из образа") == std::string::npos) std::abort();
  return seconds;
}

void ensure_image() {
  make_base();
  std::uint64_t peak = 0;
  if (!fs::exists(data() / "_BASEIMG_.QOR")) (void)start_once(false, peak);
  // A start without the option writes the image at its stop; one more makes sure it fits.
  std::vector<std::string> args{data().string(), box().string(), "--date", kDate, "--once"};
  ServerProcess server(args, root() / "run");
  if (server.wait(std::chrono::minutes(5)) != 0) std::abort();
}

void BM_StartUpCold(benchmark::State& state) {
  ensure_image();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    const double seconds = start_once(false, peak);
    state.SetIterationTime(seconds);
  }
  state.counters["peak_kib"] = static_cast<double>(peak);
}

void BM_StartUpFromImage(benchmark::State& state) {
  ensure_image();
  std::uint64_t peak = 0;
  for (auto _ : state) {
    const double seconds = start_once(true, peak);
    state.SetIterationTime(seconds);
  }
  state.counters["peak_kib"] = static_cast<double>(peak);
  state.counters["image_bytes"] = static_cast<double>(fs::file_size(data() / "_BASEIMG_.QOR"));
}

void BM_ImageLoad(benchmark::State& state) {
  ensure_image();
  auto knowledge = qor::load_knowledge(data(), 12);
  if (!knowledge) std::abort();
  auto dispatcher = qor::build_basic_dispatcher(data(), knowledge->users,
                                                knowledge->counts.accounts, knowledge->cas_tree,
                                                qor::working_date(data(), qor::server_fixed_date(2024, 12, 20)));
  if (!dispatcher) std::abort();
  const qor::BaseImageStamp stamp{qor::kServerBanner, *dispatcher->settings.working_date,
                                  dispatcher->settings.factmonths};
  for (auto _ : state) {
    auto load = qor::load_base_image(data(), stamp, *dispatcher->knowledge.accounts,
                                     *dispatcher->knowledge.cas_tree);
    if (!load || !std::holds_alternative<qor::LoadedBaseImage>(*load)) std::abort();
    benchmark::DoNotOptimize(load);
  }
  state.counters["image_bytes"] = static_cast<double>(fs::file_size(data() / "_BASEIMG_.QOR"));
}

void BM_ImagePlainRead(benchmark::State& state) {
  ensure_image();
  for (auto _ : state) {
    auto bytes = qor::platform::read_file(data() / "_BASEIMG_.QOR");
    if (!bytes) std::abort();
    benchmark::DoNotOptimize(bytes);
  }
}

// The part of the load that looks at the data directory rather than the image.
void BM_BaseFileList(benchmark::State& state) {
  ensure_image();
  for (auto _ : state) {
    auto list = qor::list_base_files(data());
    if (!list) std::abort();
    benchmark::DoNotOptimize(list);
  }
}

}  // namespace

BENCHMARK(BM_BaseFileList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpCold)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StartUpFromImage)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImageLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImagePlainRead)->Unit(benchmark::kMillisecond);
