// One change of the journal at a time through the box of a running Release server, on a small base
// of 1,000 operations and on a large one of 1,000,000 whose working month holds 105,000 (a 40 MB
// month file; 12 month files): an O at the end of the working month, an O inside it (on day 15,
// among the month's operations), and a D of one operation. Each server is a fresh qor-server
// process, as it runs (its allocator, its main loop); the bases are written by code with the
// production writer of month files.
//
// BM_OneOperationSmallBesideLarge: an O on the large base within 1.3 times its time on the small
// one, since undoing an O that lands at the end of its month needs the file's length, not a copy
// of the month.
//
// BM_Change/<kind>: the time and the bytes the server writes for each change (wchar of
// /proc/<pid>/io: every byte its write calls hand the system, the copies for the undo included,
// whether or not they reach the disk yet) and its processor time (cpu_ms, which other processes on
// a loaded machine do not inflate as they do the time), medians over the iterations. An O inside a
// month that has no blank slot near rewrites the month with one after every operation (its first
// inflation): the first O inside is measured apart (first_ms, first_mb) and the iterations come
// after it. Goal on the large base, after that inflation: an O on day 15 and a D of one operation
// each write at most 1 MB, since their undo keeps only the records they rewrite.
//
// The bases are asked in turn, each change on the large one beside the same on the small one just
// before it (the machine's speed drifts from minute to minute). Set QOR_SERVER_BINARY_UNDER_TEST to
// measure another build of the server, and QOR_SERVER_BINARY_BESIDE to serve a second copy of
// each base by another build in the same run, asked right after this one's (beside_* counters,
// and ratio: the median of this build's large time over the other's).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "journal_year.hpp"
#include "platform/fs.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/encoding.hpp"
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
    const int in_month =
        month == kWorkingMonth ? in_working : others / before + (month <= others % before ? 1 : 0);
    std::vector<qor::JournalRecord> records;
    records.reserve(static_cast<std::size_t>(in_month));
    for (int i = 0; i < in_month; ++i, ++serial) {
      qor::JournalRecord record;
      const int days = month == kWorkingMonth ? kWorkingDays : 30;
      record.set_day(static_cast<qor::Byte>(1 + i * days / std::max(in_month, 1)));
      record.set_amount(serial * 1.25);
      // The author ends where the stamp's mark begins, so that the key stands where every
      // reader looks for it.
      record.store_text("Оплата по счёту" + std::string(15, ' ') + dot + "ADMIN" + dot +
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
  int first_in_working = 0;  // the serial of the working month's first operation
  int deleted = 0;           // operations of the working month deleted so far
};

// Served by this build, or by `binary`.
Served serve(std::string_view name, int operations, int in_working,
             std::optional<std::string> binary = std::nullopt) {
  Served served;
  served.data = write_base(name, operations, in_working);
  served.box = root() / name / "box";
  served.first_in_working = operations - in_working + 1;
  const std::vector<std::string> args{served.data.string(),
                                      served.box.string(),
                                      "--date",
                                      fmt::format("{}-{:02}-31", kYear, kWorkingMonth),
                                      "--log",
                                      (root() / name / "log").string(),
                                      "--no-base-image"};
  served.server = binary
                      ? std::make_unique<qor::testing::ServerProcess>(
                            qor::testing::Program{*binary}, args, root() / name / "run")
                      : std::make_unique<qor::testing::ServerProcess>(args, root() / name / "run");
  if (!qor::testing::wait_for_state(served.data, "serving", std::chrono::minutes(10))) {
    std::abort();
  }
  return served;
}

// The bytes the process has handed to write calls so far (wchar of /proc/<pid>/io); none where
// the system does not tell.
std::optional<std::uint64_t> written_bytes(std::int64_t pid) {
  auto text = qor::platform::read_file(fs::path("/proc") / std::to_string(pid) / "io");
  if (!text) return std::nullopt;
  const std::string_view io = qor::as_chars(*text);
  const std::size_t at = io.find("wchar: ");
  if (at == std::string_view::npos) return std::nullopt;
  return std::strtoull(std::string(io.substr(at + 7, 24)).c_str(), nullptr, 10);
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

enum class Change { kAtEnd, kInside, kDelete };

// What one change cost: its time and the bytes the server wrote for it.
struct Cost {
  double ms = 0;
  double mb = 0;
  double cpu_ms = 0;  // the server's processor time, its system calls' included
};

// One change through the box, its answer read and taken away; none without the answer of a done
// change (an O is answered by its key, the month's letter first; a D by "удалено").
std::optional<Cost> change_one(Served& served, Change change) {
  const std::string name = fmt::format("C{}", served.asked++);
  std::string line = "O 100 ·Касса·Приход···Взнос·";
  if (change == Change::kInside) line = "O DC=15 100 ·Касса·Приход···Взнос·";
  if (change == Change::kDelete) {
    // Every third operation of the month, so that no two deletions meet in one group of slots.
    const int serial = served.first_in_working + 3 * served.deleted++;
    line = "D " + std::string(1, static_cast<char>('A' + kWorkingMonth - 1)) +
           bench::number_text(serial);
  }
  const qor::Bytes request = qor::testing::request_line("ADMIN", "K1", line);
  const auto before = written_bytes(served.server->pid());
  const auto cpu_before = served.server->cpu_time();
  const auto start = std::chrono::steady_clock::now();
  const auto answer = qor::testing::ask_box(served.box, name, request, std::chrono::minutes(2));
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  const auto after = written_bytes(served.server->pid());
  const std::chrono::duration<double, std::milli> cpu = served.server->cpu_time() - cpu_before;
  if (!answer || answer->empty()) return std::nullopt;
  const std::string text = qor::cp866_to_string(*answer);
  if (change == Change::kDelete ? !text.starts_with("удалено") : text[0] != 'L') {
    std::fprintf(stderr, "%s: %s\n", line.c_str(), text.c_str());
    return std::nullopt;
  }
  std::error_code ignored;
  fs::remove(served.box / (name + ".OUT"), ignored);
  Cost cost{took.count() * 1000, 0, cpu.count()};
  if (before && after) cost.mb = static_cast<double>(*after - *before) / 1e6;
  return cost;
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

// The four servers of BM_Change, made on first use and kept for every kind: this build's small
// and large bases, and the same two served by the build beside it when one is named.
struct Sites {
  Served small;
  Served large;
  std::optional<Served> beside_small;
  std::optional<Served> beside_large;
  bool inflated = false;  // the first O inside the working month is done on every server
};

// Its servers end with the program (the static's destructor ends each process).
Sites& sites() {
  static Sites made = [] {
    Sites s{serve("c_small", kSmallOperations, kSmallOperations / 10),
            serve("c_large", kLargeOperations, kLargeMonth), std::nullopt, std::nullopt};
    const char* beside = std::getenv("QOR_SERVER_BINARY_BESIDE");
    if (beside != nullptr && *beside != '\0') {
      s.beside_small = serve("b_small", kSmallOperations, kSmallOperations / 10, beside);
      s.beside_large = serve("b_large", kLargeOperations, kLargeMonth, beside);
    }
    return s;
  }();
  return made;
}

// Medians of what a run of changes cost on one server.
struct Costs {
  std::vector<double> ms;
  std::vector<double> mb;
  std::vector<double> cpu_ms;
  void add(const Cost& cost) {
    ms.push_back(cost.ms);
    mb.push_back(cost.mb);
    cpu_ms.push_back(cost.cpu_ms);
  }
};

void BM_Change(benchmark::State& state) {
  const auto change = static_cast<Change>(state.range(0));
  Sites& at = sites();
  std::vector<Served*> servers{&at.small, &at.large};
  if (at.beside_small) servers.insert(servers.end(), {&*at.beside_small, &*at.beside_large});
  const std::vector<std::string> names{"small", "large", "beside_small", "beside_large"};
  std::vector<Costs> costs(servers.size());
  if (change == Change::kInside && !at.inflated) {
    for (std::size_t i = 0; i < servers.size(); ++i) {
      const auto first = change_one(*servers[i], Change::kInside);
      if (!first) {
        state.SkipWithError("an O was not entered");
        return;
      }
      state.counters[names[i] + "_first_ms"] = first->ms;
      state.counters[names[i] + "_first_mb"] = first->mb;
      state.counters[names[i] + "_first_cpu_ms"] = first->cpu_ms;
    }
    at.inflated = true;
  }
  std::vector<double> ratios;
  for (auto _ : state) {
    std::vector<Cost> round;
    for (Served* served : servers) {
      const auto cost = change_one(*served, change);
      if (!cost) {
        state.SkipWithError("a change was not done");
        return;
      }
      round.push_back(*cost);
    }
    state.SetIterationTime(round[1].ms / 1000);
    for (std::size_t i = 0; i < round.size(); ++i) costs[i].add(round[i]);
    if (round.size() == 4) ratios.push_back(round[1].ms / round[3].ms);
  }
  for (std::size_t i = 0; i < servers.size(); ++i) {
    state.counters[names[i] + "_ms"] = median(costs[i].ms);
    state.counters[names[i] + "_mb"] = median(costs[i].mb);
    state.counters[names[i] + "_cpu_ms"] = median(costs[i].cpu_ms);
  }
  if (!ratios.empty()) state.counters["ratio"] = median(ratios);
}
// The kinds in the order a working month takes them: appends first, then an O inside, whose first
// inflates the month, then deletions among the inflated records.
BENCHMARK(BM_Change)
    ->ArgName("at_end0_inside1_delete2")
    ->Arg(static_cast<int>(Change::kAtEnd))
    ->Arg(static_cast<int>(Change::kInside))
    ->Arg(static_cast<int>(Change::kDelete))
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(15);

}  // namespace
