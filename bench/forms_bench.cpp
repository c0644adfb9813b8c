// Directive R beside what it stands in for. An answer kept by the form response cache should cost
// at most 1.5 times reading its answer file; a report form that walks a month of 100,000
// operations (through the journal listing, the built-in JF) is set beside the plain J of that
// month. Both run through dispatch_request on a dispatcher built over a test base, after the
// balances were rebuilt once, and end with the bytes the answer file gets.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/fs.hpp"
#include "shared/base/rights.hpp"
#include "shared/encoding.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int kMonth = 3;
constexpr int kOperations = 100'000;
constexpr int kAnswerLines = 200;

struct Base {
  fs::path dir;
  qor::BasicDispatcher dispatcher;
};

qor::DirectiveRequest request(const qor::BasicDispatcher& dispatcher, std::string directive) {
  qor::RequestHeader header;
  header.user_name = "ADMIN";
  header.user_key = "K1";
  header.line_text = "ADMIN·K1·h·" + directive;
  header.directive = std::move(directive);
  return qor::directive_request(dispatcher.knowledge.users, std::move(header));
}

// A base with a month of operations, a form of a long fixed answer (cached for every form), a
// form that walks the month, and its dispatcher with current balances. Made once per process.
Base& base() {
  static Base made = [] {
    Base b;
    b.dir = fs::temp_directory_path() / "forms_bench";
    fs::remove_all(b.dir);
    qor::TestBase test;
    test.users = {{"ADMIN", "K1", {"R ALL", "J ALL", "U", "T ·ALL·"}}};
    test.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    test.operation_kinds = {qor::cas_group("Sales", {qor::cas_kind("Cash", {"50 51"})})};
    for (int i = 0; i < kOperations; ++i) {
      test.operations.push_back(qor::TestOperation{kMonth,
                                                   1 + i * 31 / kOperations,
                                                   {"Sales", "Cash"},
                                                   1.25 * (i + 1),
                                                   "Оплата",
                                                   "ADMIN",
                                                   0});
    }
    if (!qor::write_test_base(test, b.dir)) std::abort();
    std::string lines = "* длинный ответ\r\n";
    for (int i = 0; i < kAnswerLines; ++i) {
      lines += fmt::format("строка ответа номер {:>4} с текстом средней длины\r\n", i);
    }
    (void)qor::platform::write_file(b.dir / "LONG.RPT", std::string_view(lines));
    (void)qor::platform::write_file(b.dir / "WALK.RPT",
                                    fmt::format("* обход месяца\r\nx = [jf 'MC={}']\r\n", kMonth));
    fs::create_directories(b.dir / "CACHE");
    (void)qor::platform::write_file(b.dir / "CACHE" / "CONFIG.TXT",
                                    std::string_view("THESE+ LONG"));
    auto rights_bytes = qor::platform::read_file(b.dir / "_RIGHTS_.QOR");
    auto users = qor::parse_rights(*rights_bytes, kMonth);
    auto cas = qor::read_cas_tree(*qor::platform::read_file(b.dir / "CAS.RUL"));
    if (!users || !cas) std::abort();
    auto built = qor::build_basic_dispatcher(
        b.dir, std::move(*users), 2, std::make_shared<qor::CasTree>(*cas), {2024, kMonth, 31});
    if (!built) std::abort();
    b.dispatcher = std::move(*built);
    if (!qor::rebuild_balance_for_request(b.dispatcher, qor::PostingBound{})) std::abort();
    return b;
  }();
  return made;
}

void run(benchmark::State& state, const std::string& directive) {
  Base& b = base();
  const qor::DirectiveRequest r = request(b.dispatcher, directive);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto answer = qor::dispatch_request(b.dispatcher, qor::directive_table(), r);
    if (!answer || qor::answer_failed(*answer)) {
      state.SkipWithError(answer ? qor::answer_error_line(*answer).value_or("failed").c_str()
                                 : answer.error().message.c_str());
      break;
    }
    qor::Bytes output;
    qor::write_answer_bytes(std::move(*answer), output);
    bytes = output.size();
    benchmark::DoNotOptimize(output);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_CachedFormAnswer(benchmark::State& state) {
  run(state, "R LONG");  // the first run stores the answer; every later one reads it back
}
BENCHMARK(BM_CachedFormAnswer);

void BM_ReadAnswerFile(benchmark::State& state) {
  Base& b = base();
  (void)qor::dispatch_request(b.dispatcher, qor::directive_table(),
                              request(b.dispatcher, "R LONG"));
  const fs::path file = b.dir / "CACHE" / "10000001";
  for (auto _ : state) {
    auto data = qor::platform::read_file(file);
    if (!data) state.SkipWithError("no answer file");
    benchmark::DoNotOptimize(data);
  }
}
BENCHMARK(BM_ReadAnswerFile);

void BM_FormWalkingMonth(benchmark::State& state) { run(state, "R WALK"); }
BENCHMARK(BM_FormWalkingMonth)->Unit(benchmark::kMillisecond);

void BM_PlainJMonth(benchmark::State& state) { run(state, fmt::format("J MC={}", kMonth)); }
BENCHMARK(BM_PlainJMonth)->Unit(benchmark::kMillisecond);

}  // namespace
