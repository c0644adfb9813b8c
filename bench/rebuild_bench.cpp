// The balance rebuild of a year of 1,000,000 operations (40 accounts: ten accounts of three
// sub-accounts each; six kinds of one or two posting lines), set beside a plain read of the same
// month files that only sums the amounts by kind and month. The goal is a rebuild of at most
// three times the plain read.
//
// For comparison, `ledger bal` runs as a child process over the same operations written once as a
// ledger text journal (sub-accounts as "10:10.1", the debit side positive); without a `ledger`
// on the PATH that figure is skipped with a message. Its time is wall time, the child's own.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plain_read.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_file.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/posting/balance_engine.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/profiler/profiler.hpp"
#include "shared/stores/accounting_state.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;
constexpr int kOperations = 1'000'000;

struct Kind {
  std::string name;
  std::vector<std::string> lines;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"K1", {"10.1 20.1"}}, {"K2", {"30.2 40.1", "50.1 60.2"}},
      {"K3", {"70.3 80.2"}}, {"K4", {"90.1 11.3", "10.3 50.2"}},
      {"K5", {"60.1 20.2"}}, {"K6", {"80.3 40.2", "30.3 90.3"}},
  };
  return all;
}

qor::AccountTree chart() {
  std::vector<qor::AccountNode> nodes;
  const auto add = [&](std::size_t parent, std::string code) {
    qor::AccountNode n;
    n.parent = parent;
    n.code = std::move(code);
    n.record.store_code(n.code);
    const std::size_t index = nodes.size();
    nodes.push_back(std::move(n));
    if (index != 0) nodes[parent].children.push_back(index);
    return index;
  };
  add(0, "");
  for (const char* top : {"10", "20", "30", "40", "50", "60", "70", "80", "90", "11"}) {
    const std::size_t parent = add(0, top);
    for (int s = 1; s <= 3; ++s) add(parent, fmt::format("{}.{}", top, s));
  }
  return qor::AccountTree(std::move(nodes));
}

qor::CasTree kind_tree() {
  std::vector<qor::CasNode> nodes(1);
  int slot = 0;
  for (const Kind& kind : kinds()) {
    const std::size_t group = nodes.size();
    nodes[0].children.push_back({++slot, group});
    qor::CasNode group_node;
    group_node.parent = 0;
    group_node.name = kind.name;
    nodes.push_back(std::move(group_node));
    int line_slot = 0;
    for (const std::string& line : kind.lines) {
      nodes[group].children.push_back({++line_slot, nodes.size()});
      qor::CasNode line_node;
      line_node.parent = group;
      line_node.name = line;
      line_node.leaf = true;
      nodes.push_back(std::move(line_node));
    }
  }
  qor::CasTree tree(std::move(nodes));
  qor::CasTreeCompiler compiler;
  compiler.data_dir = fs::temp_directory_path();
  qor::compile_tree(compiler, tree, 0);
  if (compiler.error) std::abort();
  return tree;
}

struct Base {
  fs::path dir;
  qor::OperationIndex index;
  fs::path journal;  // the same operations as a ledger text journal
};

// "10.1" -> "10:10.1": the ledger account of a sub-account under its account.
std::string ledger_account(const std::string& code) {
  return code.substr(0, code.find('.')) + ":" + code;
}

void append_ledger_entry(std::string& out, int month, int day, const Kind& kind, double amount) {
  out += fmt::format("{}/{:02}/{:02} {}\n", kYear, month, day, kind.name);
  for (const std::string& line : kind.lines) {
    const std::size_t blank = line.find(' ');
    out += fmt::format("    {}  {:.0f}\n", ledger_account(line.substr(0, blank)), amount);
    out += fmt::format("    {}  {:.0f}\n", ledger_account(line.substr(blank + 1)), -amount);
  }
}

// Twelve month files of the year, made once per process.
Base& base() {
  static Base made = [] {
    Base b;
    b.dir = fs::temp_directory_path() / "rebuild_bench";
    fs::remove_all(b.dir);
    fs::create_directories(b.dir);
    b.journal = b.dir / "operations.ledger";
    std::FILE* journal = std::fopen(b.journal.c_str(), "w");
    if (!journal) std::abort();
    std::string text;
    std::uint64_t seed = 7;
    for (int month = 1; month <= 12; ++month) {
      const int in_month = kOperations / 12 + (month <= kOperations % 12 ? 1 : 0);
      std::vector<qor::JournalRecord> records(static_cast<std::size_t>(in_month));
      for (int i = 0; i < in_month; ++i) {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        qor::JournalRecord& record = records[static_cast<std::size_t>(i)];
        const int day = 1 + i * 28 / in_month;
        const double amount = static_cast<double>(1 + (seed >> 40) % 10000);
        const Kind& kind = kinds()[(seed >> 33) % kinds().size()];
        record.set_day(static_cast<qor::Byte>(day));
        record.set_amount(amount);
        record.store_cas_level(1, kind.name);
        append_ledger_entry(text, month, day, kind, amount);
      }
      if (!qor::write_month_file(b.dir, kYear, month, records)) std::abort();
      if (std::fwrite(text.data(), 1, text.size(), journal) != text.size()) std::abort();
      text.clear();
    }
    if (std::fclose(journal) != 0) std::abort();
    auto index = qor::build_operation_index(b.dir, kYear);
    if (!index) std::abort();
    b.index = std::move(*index);
    return b;
  }();
  return made;
}

// Argument -1: no record at all; 0: the record of a server with NOPROFIL (not enabled, no thread);
// 1: a registered record charged by the worker thread. The cost of profiling is 1 against 0.
void BM_FullRebuild(benchmark::State& state) {
  static qor::ProfileHandle handles[2];
  std::shared_ptr<qor::ProfileData> profile;
  if (state.range(0) >= 0) {
    const bool profiling = state.range(0) == 1;
    qor::ProfileHandle& handle = handles[profiling ? 1 : 0];
    if (!handle.data) {
      handle = qor::ProfileHandle(qor::new_profile_data(), profiling);
      if (profiling) qor::profiler_register(handle.data);
    }
    profile = handle.data;
  }
  Base& b = base();
  qor::AccountTree accounts = chart();
  qor::CasTree tree = kind_tree();
  std::array<qor::Byte, 12> months{};
  qor::Byte stale = 0;
  std::optional<std::string> error;
  qor::Byte ukey = 0;
  qor::Byte tf = 0;
  qor::RebuildPhase status;
  for (auto _ : state) {
    std::shared_ptr<qor::AccountingState> loaded;  // a full rebuild each time
    qor::RebuildTarget target{.state = loaded,
                              .month_current = months,
                              .balances_stale = stale,
                              .rebuild_error = error,
                              .ukey_written = ukey,
                              .tf_reset_done = tf,
                              .status = status,
                              .accounts = &accounts,
                              .kinds = &tree,
                              .operation_index = &b.index,
                              .data_dir = b.dir,
                              .working_date = qor::YearMonthDay{kYear, 12, 31},
                              .clock = qor::server_fixed_date(kYear, 12, 31),
                              .fact_month_flags = std::nullopt,
                              .profile = profile,
                              .keep_replaced = nullptr};
    auto result = qor::run_balance_rebuild(target, [] { return qor::Status(); });
    if (!result || !result->complete) std::abort();
    benchmark::DoNotOptimize(accounts.node(0).record.pending_debit());
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_FullRebuild)->ArgName("profiling")->Arg(-1)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The same files read as the rebuild reads them, summing the amounts by kind and month.
void BM_PlainRead(benchmark::State& state) {
  const Base& b = base();
  for (auto _ : state) {
    std::array<std::array<double, 13>, 6> sums{};
    bench::plain_read_months(b.dir, kYear, [&](int month, const qor::JournalRecord& record) {
      const qor::BytesView level = record.cas_level_bytes(1);
      const std::size_t kind = level.size() == 2 ? static_cast<std::size_t>(level[1] - '1') : 0;
      sums[kind % 6][static_cast<std::size_t>(month)] += record.amount();
    });
    benchmark::DoNotOptimize(sums);
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond);

// `ledger bal` over the journal of the same operations, as a child process.
void BM_LedgerBalance(benchmark::State& state) {
  if (std::system("command -v ledger > /dev/null 2>&1") != 0) {
    for (auto _ : state) {
    }
    state.SkipWithError("ledger bal not measured: no ledger on the PATH");
    return;
  }
  const std::string command =
      fmt::format("ledger -f '{}' bal > /dev/null", base().journal.string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) {
      state.SkipWithError("ledger bal failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kOperations);
}
BENCHMARK(BM_LedgerBalance)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
