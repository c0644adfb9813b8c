// The facts statements over 100,000 facts, as a report form runs them: "select" of the facts of
// one client (1% of the store) through the value index, beside "select" that has no value to
// narrow by and walks every fact; a "search" loop through the same client's facts; and the sort
// of a full buffer of 20,000 entries by a number field.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

#include "shared/lang/run/facts_statements.hpp"
#include "shared/stores/facts_store.hpp"

namespace {

constexpr int kFacts = 100'000;
constexpr int kClients = 100;

// The statements outside a run: nothing ends them.
qor::WorkMeter unmetered;

// Facts "doc", client "C<n>", an amount and a note, dated through the year.
qor::FactsStore& store() {
  static qor::FactsStore facts = [] {
    qor::FactsStore s;
    s.current_year = 2024;
    std::mt19937 random(11);
    for (int i = 0; i < kFacts; ++i) {
      const std::vector<qor::ExprValue> values = {
          qor::ExprValue::of_text("doc"),
          qor::ExprValue::of_text(fmt::format("C{}", random() % kClients)),
          qor::ExprValue(static_cast<double>(random() % 100000) / 100.0),
          qor::ExprValue::of_text(fmt::format("note {}", i % 1000))};
      if (!qor::append_fact(s, 2024, 1 + i * 12 / kFacts, 1 + i % 28, values)) std::abort();
    }
    qor::build_fact_value_index(s, unmetered);
    return s;
  }();
  return facts;
}

qor::FactStatementItem text_item(std::string_view text) {
  qor::FactStatementItem item;
  item.kind = qor::FactItemKind::kValue;
  item.text = std::string(text);
  item.is_text = true;
  return item;
}

qor::FactStatementItem variable_item(char32_t name) {
  qor::FactStatementItem item;
  item.kind = qor::FactItemKind::kVariable;
  item.first = name;
  return item;
}

// Rewinds and selects, as a form does before it walks its buffer.
void run_select(benchmark::State& state, const std::vector<qor::FactStatementItem>& items) {
  qor::FactsStore& facts = store();
  qor::VariableTable vars = qor::variable_table_new();
  for (auto _ : state) {
    qor::rewind_facts(facts);
    qor::facts_select(facts, items, qor::FactStatement::kSelect, vars, unmetered);
    benchmark::DoNotOptimize(facts.match_count);
  }
  state.counters["matches"] = static_cast<double>(facts.match_count);
}

void BM_SelectOneClientIndexed(benchmark::State& state) {
  run_select(state, {text_item("doc"), text_item("C42"), variable_item('S')});
}
BENCHMARK(BM_SelectOneClientIndexed)->Unit(benchmark::kMicrosecond);

// No value item: every fact is a candidate and tested; the selection fills to 20,000.
void BM_SelectEveryFactScanned(benchmark::State& state) {
  run_select(state, {variable_item('N'), variable_item('C'), variable_item('S')});
}
BENCHMARK(BM_SelectEveryFactScanned)->Unit(benchmark::kMicrosecond);

// A program's "search" loop over one client's facts, summing their amounts.
void BM_SearchLoopOneClient(benchmark::State& state) {
  qor::FactsStore& facts = store();
  qor::VariableTable vars = qor::variable_table_new();
  const std::vector<qor::FactStatementItem> items = {text_item("doc"), text_item("C42"),
                                                     variable_item('S')};
  for (auto _ : state) {
    qor::rewind_facts(facts);
    double sum = 0;
    for (;;) {
      qor::facts_select(facts, items, qor::FactStatement::kSearch, vars, unmetered);
      if (facts.found == 0) break;
      sum += qor::var_get(vars, 'S', '?').number();
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_SearchLoopOneClient)->Unit(benchmark::kMicrosecond);

void BM_SortFullBufferByAmount(benchmark::State& state) {
  qor::FactsStore& facts = store();
  qor::VariableTable vars = qor::variable_table_new();
  const std::vector<qor::FactStatementItem> items = {text_item("doc")};
  qor::rewind_facts(facts);
  qor::facts_select(facts, items, qor::FactStatement::kSelect, vars, unmetered);
  const std::vector<std::uint32_t> selected = facts.selection;
  for (auto _ : state) {
    facts.selection = selected;
    if (!qor::sort_fact_selection(facts, 3, false, unmetered)) std::abort();
    benchmark::DoNotOptimize(facts.selection.data());
  }
  state.counters["entries"] = static_cast<double>(selected.size());
}
BENCHMARK(BM_SortFullBufferByAmount)->Unit(benchmark::kMillisecond);

}  // namespace
