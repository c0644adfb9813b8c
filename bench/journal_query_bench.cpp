// Journal queries over a year of 1,000,000 operations in twelve month files, beside a plain read
// of the month file they list. A one-day query reads only from where the day table points, so
// the 15th and the 31st cost the same; a query listing the whole month should cost at most twice
// the plain read of that month. The walk of the month with nothing listed shows what reading and
// filtering cost apart from writing the listing, and the copy of a finished month listing shows
// what an answer of that many lines costs to make and free before any of them is formatted.
// Directive J itself writes a walk's listing straight as the bytes of its answer file.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/journal/query.hpp"
#include "journal_year.hpp"
#include "platform/fs.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_file.hpp"
#include "shared/text/pas_ops.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;
constexpr int kOperations = 1'000'000;
constexpr int kMonth = 3;

// The queries outside a run: nothing ends them.
qor::WorkMeter unmetered;

struct Journal {
  fs::path dir;
  qor::OperationIndex index;
  qor::RightsTable users;
};

// Twelve month files and their index, made once per process.
const Journal& journal() {
  static const Journal made = [] {
    Journal j;
    j.dir = fs::temp_directory_path() / "journal_query_bench";
    bench::write_journal_year(j.dir, kYear, kOperations);
    auto index = qor::build_operation_index(j.dir, kYear);
    if (!index) std::abort();
    j.index = std::move(*index);
    qor::UserRights ivanov;
    ivanov.name = "IVANOV";
    ivanov.view_users = {"ALL"};
    j.users = {ivanov};
    return j;
  }();
  return made;
}

qor::JournalQueryContext context() {
  const Journal& j = journal();
  qor::JournalQueryContext c;
  c.index = &j.index;
  c.rights = &j.users;
  c.year = kYear;
  c.month = kMonth;
  c.day = 5;
  return c;
}

void run_query(benchmark::State& state, const std::string& text) {
  const qor::JournalQueryContext c = context();
  std::size_t lines = 0;
  for (auto _ : state) {
    auto listing = qor::journal_query(c, text, journal().users[0], unmetered);
    if (!listing || listing->size() < 2) state.SkipWithError("no listing");
    lines = listing->size();
    benchmark::DoNotOptimize(listing);
  }
  state.counters["lines"] = static_cast<double>(lines);
}

void BM_PlainReadMonth(benchmark::State& state) {
  const Journal& j = journal();
  for (auto _ : state) {
    auto data = qor::platform::read_file(j.dir / qor::journal_file_name(kYear, kMonth));
    if (!data) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_PlainReadMonth)->Unit(benchmark::kMillisecond);

// The same bytes read into one buffer kept across iterations: what the copy out of the page
// cache costs apart from the fresh memory a whole-file read takes (on some machines page faults
// cost far more than the copy).
void BM_PlainReadMonthIntoKeptBuffer(benchmark::State& state) {
  const Journal& j = journal();
  auto file = qor::JournalFile::open(j.dir / qor::journal_file_name(kYear, kMonth),
                                     qor::JournalFile::Mode::kRead);
  auto size = file ? file->size() : qor::Result<std::uint64_t>(0);
  if (!file || !size) {
    state.SkipWithError("open failed");
    return;
  }
  qor::Bytes buffer(static_cast<std::size_t>(*size), 0);
  for (auto _ : state) {
    auto got = file->read_some(0, std::span<qor::Byte>(buffer.data(), buffer.size()));
    if (!got || *got != buffer.size()) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(buffer.data());
  }
}
BENCHMARK(BM_PlainReadMonthIntoKeptBuffer)->Unit(benchmark::kMillisecond);

void BM_QueryOneDay(benchmark::State& state) {
  run_query(state, fmt::format("{} MC={}", state.range(0), kMonth));
}
BENCHMARK(BM_QueryOneDay)->Arg(15)->Arg(31)->Unit(benchmark::kMillisecond);

void BM_QueryWholeMonth(benchmark::State& state) { run_query(state, fmt::format("MC={}", kMonth)); }
BENCHMARK(BM_QueryWholeMonth)->Unit(benchmark::kMillisecond);

// The walk and its filters alone: every record of the month is read and none is listed.
void BM_QueryWholeMonthNoneListed(benchmark::State& state) {
  run_query(state, fmt::format("MC={} SUM=-1", kMonth));
}
BENCHMARK(BM_QueryWholeMonthNoneListed)->Unit(benchmark::kMillisecond);

// The lines of the whole-month listing copied: one vector of their number and every line made at
// its size, then all freed. The query cannot cost less than this and the reading.
void BM_CopyOfWholeMonthListing(benchmark::State& state) {
  const qor::JournalQueryContext c = context();
  auto listing = qor::journal_query(c, fmt::format("MC={}", kMonth), journal().users[0], unmetered);
  if (!listing) {
    state.SkipWithError("no listing");
    return;
  }
  for (auto _ : state) {
    std::vector<std::string> copy(*listing);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["lines"] = static_cast<double>(listing->size());
}
BENCHMARK(BM_CopyOfWholeMonthListing)->Unit(benchmark::kMillisecond);

// What directive J hands to the answer file for the whole month: the listing's Cp866 bytes.
void BM_JAnswerWholeMonth(benchmark::State& state) {
  const qor::JournalQueryContext c = context();
  const std::string text = fmt::format("MC={}", kMonth);
  std::size_t bytes = 0;
  for (auto _ : state) {
    qor::DirectiveAnswer answer;
    if (!qor::journal_query_answer(c, text, journal().users[0], answer)) {
      state.SkipWithError("no listing");
    }
    qor::Bytes output;
    qor::write_answer_bytes(std::move(answer), output);
    bytes = output.size();
    benchmark::DoNotOptimize(output);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_JAnswerWholeMonth)->Unit(benchmark::kMillisecond);

void BM_QueryWholeMonthOForm(benchmark::State& state) {
  run_query(state, fmt::format("MC={} O", kMonth));
}
BENCHMARK(BM_QueryWholeMonthOForm)->Unit(benchmark::kMillisecond);

}  // namespace
