// The accounting stores under the loads of a balance rebuild and of request programs: a million
// cross-matrix postings (new pairs with ancestors, then remembered cells), a million
// extra-parameter sets (outside and inside an undo frame), and the value index of 100,000 facts
// (its build, and lookups beside a plain scan of the same facts).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "shared/stores/cross_matrix.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/stores/facts_store.hpp"

namespace {

constexpr int kPostings = 1'000'000;
constexpr int kSets = 1'000'000;
constexpr int kFacts = 100'000;
constexpr int kLookups = 100'000;

// The builds outside a run: nothing ends them.
qor::WorkMeter unmetered;

// 40 top-level accounts with 10 sub-accounts each, the root "00".
const qor::AccountTree& chart() {
  static const qor::AccountTree tree = [] {
    std::vector<qor::AccountNode> nodes(1);
    nodes[0].parent = 0;
    nodes[0].code = "00";
    for (int a = 0; a < 40; ++a) {
      const std::size_t top = nodes.size();
      nodes[0].children.push_back(top);
      nodes.emplace_back();
      nodes[top].parent = 0;
      nodes[top].code = fmt::format("{}", 10 + a);
      for (int s = 0; s < 10; ++s) {
        nodes[top].children.push_back(nodes.size());
        qor::AccountNode sub;
        sub.parent = top;
        sub.code = fmt::format("{}.{}", 10 + a, s);
        nodes.push_back(std::move(sub));
      }
    }
    return qor::AccountTree(std::move(nodes));
  }();
  return tree;
}

struct Posting {
  std::string debit;
  std::string credit;
};

// A journal's worth of postings over 2,000 distinct sub-account pairs.
const std::vector<Posting>& postings() {
  static const std::vector<Posting> list = [] {
    std::mt19937 random(7);
    std::vector<Posting> pairs;
    for (int i = 0; i < 2000; ++i) {
      pairs.push_back({fmt::format("{}.{}", 10 + random() % 40, random() % 10),
                       fmt::format("{}.{}", 10 + random() % 40, random() % 10)});
    }
    std::vector<Posting> out;
    out.reserve(kPostings);
    for (int i = 0; i < kPostings; ++i) out.push_back(pairs[random() % pairs.size()]);
    return out;
  }();
  return list;
}

void BM_CrossPostWithAncestors(benchmark::State& state) {
  const auto& list = postings();
  for (auto _ : state) {
    qor::CrossMatrix matrix = qor::new_cross_matrix();
    for (int i = 0; i < kPostings; ++i) {
      const Posting& p = list[i];
      benchmark::DoNotOptimize(
          qor::cross_post(matrix, chart(), p.debit, p.credit, 1 + i % 12, 1.0, true));
    }
    benchmark::DoNotOptimize(matrix.cell_count());
  }
  state.SetItemsProcessed(state.iterations() * kPostings);
}
BENCHMARK(BM_CrossPostWithAncestors)->Unit(benchmark::kMillisecond);

// The rebuild's way: each posting line remembers its cell after the first posting.
void BM_CrossPostRemembered(benchmark::State& state) {
  const auto& list = postings();
  qor::CrossMatrix matrix = qor::new_cross_matrix();
  std::vector<std::uint64_t> remembered;
  for (int i = 0; i < kPostings; ++i) {
    remembered.push_back(
        *qor::cross_post(matrix, chart(), list[i].debit, list[i].credit, 1, 1.0, true));
  }
  for (auto _ : state) {
    for (int i = 0; i < kPostings; ++i) qor::cross_cell_add(matrix, remembered[i], 1, 1.0);
    benchmark::DoNotOptimize(matrix.cells().front().pending_amount);
  }
  state.SetItemsProcessed(state.iterations() * kPostings);
}
BENCHMARK(BM_CrossPostRemembered)->Unit(benchmark::kMillisecond);

// 20,000 parameters, each set on some days of the twelve months.
void run_extra_sets(qor::ExtraStore& store) {
  for (int i = 0; i < kSets; ++i) {
    const int param = i % 20000;
    const int step = i / 20000;
    qor::set_extra_value(store, fmt::format("{}.{} Курс", 10 + param % 40, param), "", step,
                         1 + step % 12, 1 + step % 28);
  }
}

void BM_ExtraSet(benchmark::State& state) {
  for (auto _ : state) {
    qor::ExtraStore store;
    run_extra_sets(store);
    benchmark::DoNotOptimize(store.live);
  }
  state.SetItemsProcessed(state.iterations() * kSets);
}
BENCHMARK(BM_ExtraSet)->Unit(benchmark::kMillisecond);

// The same inside a request batch's frame, rolled back at the end.
void BM_ExtraSetInFrameAndRollback(benchmark::State& state) {
  for (auto _ : state) {
    qor::ExtraStore store;
    const qor::ExtraUndoPosition at = qor::begin_extra_frame(store);
    run_extra_sets(store);
    qor::rollback_extra(store, at);
    benchmark::DoNotOptimize(store.live);
  }
  state.SetItemsProcessed(state.iterations() * kSets);
}
BENCHMARK(BM_ExtraSetInFrameAndRollback)->Unit(benchmark::kMillisecond);

// 100,000 facts of 5 values: a name, a counterpart of 1,000, an amount, a month, a text note.
qor::FactsStore make_facts() {
  qor::FactsStore store;
  std::mt19937 random(11);
  for (int i = 0; i < kFacts; ++i) {
    const std::vector<qor::ExprValue> values{
        qor::ExprValue::of_text(i % 3 == 0 ? "доход" : "расход"),
        qor::ExprValue::of_text(fmt::format("контрагент {}", random() % 1000)),
        qor::ExprValue(static_cast<double>(random() % 100000) / 100.0),
        qor::ExprValue(static_cast<double>(1 + i * 12 / kFacts)),
        qor::ExprValue::of_text(fmt::format("примечание {}", i % 50))};
    if (!qor::append_fact(store, 2024, 1 + i * 12 / kFacts, 1 + i % 28, values)) std::abort();
  }
  return store;
}

const qor::FactsStore& facts() {
  static const qor::FactsStore store = make_facts();
  return store;
}

std::vector<qor::FactValue> counterpart_keys(const qor::FactsStore& store) {
  std::vector<qor::FactValue> keys;
  for (int i = 0; i < kLookups; ++i) {
    keys.push_back(qor::fact_text_word(*store.pool.find(fmt::format("контрагент {}", i % 1000))));
  }
  return keys;
}

void BM_FactsIndexBuild(benchmark::State& state) {
  qor::FactsStore store = facts();
  for (auto _ : state) {
    store.value_index.reset();
    qor::build_fact_value_index(store, unmetered);
    benchmark::DoNotOptimize(store.value_index->keys.size());
  }
  state.SetItemsProcessed(state.iterations() * kFacts);
}
BENCHMARK(BM_FactsIndexBuild)->Unit(benchmark::kMillisecond);

// One lookup per item: the candidates of "counterpart N" at field 1, each fact checked live.
void BM_FactsIndexLookup(benchmark::State& state) {
  qor::FactsStore store = facts();
  qor::build_fact_value_index(store, unmetered);
  const auto keys = counterpart_keys(store);
  for (auto _ : state) {
    std::uint64_t matched = 0;
    for (const qor::FactValue key : keys) {
      const qor::FactPositions found = qor::find_fact_positions(store, key, 1);
      for (const std::uint32_t p : found.base) matched += store.headers[p].live;
      for (const std::uint32_t p : found.delta) matched += store.headers[p].live;
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(BM_FactsIndexLookup)->Unit(benchmark::kMillisecond);

// What a statement without the index does: walk every fact for the same value. 1,000 lookups.
void BM_FactsPlainScan(benchmark::State& state) {
  const qor::FactsStore& store = facts();
  const auto keys = counterpart_keys(store);
  for (auto _ : state) {
    std::uint64_t matched = 0;
    for (int k = 0; k < 1000; ++k) {
      for (const qor::FactHeader& h : store.headers) {
        matched += h.live && h.value_count > 1 && store.values[h.first_value + 1] == keys[k];
      }
    }
    benchmark::DoNotOptimize(matched);
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_FactsPlainScan)->Unit(benchmark::kMillisecond);

}  // namespace
