#include "shared/lang/run/facts_statements.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <string>
#include <vector>

namespace qor {
namespace {

// The statements outside a run: nothing ends them.
WorkMeter unmetered;

// A run's meter whose owner says the run has to end at its first look-up, once `units` of work
// are charged.
bool end_the_run(void*) { return false; }
WorkMeter ending_after(std::uint64_t units) { return WorkMeter(&end_the_run, nullptr, units); }

// A meter that counts its look-ups and never ends the work.
bool count_look_up(void* count) {
  ++*static_cast<std::uint64_t*>(count);
  return true;
}

ExprValue num(double x) { return ExprValue(x); }
ExprValue txt(std::string_view t) { return ExprValue::of_text(t); }

FactStatementItem val(std::string_view text) {
  FactStatementItem item;
  item.kind = FactItemKind::kValue;
  item.text = std::string(text);
  item.is_text = true;
  return item;
}
FactStatementItem val(double number) {
  FactStatementItem item;
  item.kind = FactItemKind::kValue;
  item.number = number;
  return item;
}
FactStatementItem var(char32_t first, char32_t second = U'?') {
  FactStatementItem item;
  item.kind = FactItemKind::kVariable;
  item.first = first;
  item.second = second;
  return item;
}
FactStatementItem any() { return FactStatementItem{}; }

class FactsStatementTest : public ::testing::Test {
 protected:
  std::uint64_t add(std::int32_t y, std::int32_t m, std::int32_t d, std::vector<ExprValue> values) {
    const auto position = append_fact(store_, y, m, d, values);
    EXPECT_TRUE(position.has_value());
    return position.value_or(0);
  }
  void run(FactStatement code, std::vector<FactStatementItem> items) {
    facts_select(store_, items, code, vars_, unmetered);
  }
  ExprValue get(char32_t c1, char32_t c2 = U'?') const { return var_get(vars_, c1, c2); }

  FactsStore store_;
  VariableTable vars_ = variable_table_new();
};

TEST_F(FactsStatementTest, SearchWalksForwardFromMatchToMatch) {
  add(2024, 1, 1, {txt("doc"), txt("A"), num(1)});
  add(2024, 1, 2, {txt("doc"), txt("B"), num(2)});
  add(2024, 1, 3, {txt("doc"), txt("A"), num(3)});
  add(2024, 1, 4, {txt("other"), txt("A"), num(4)});
  add(2024, 1, 5, {txt("doc"), txt("A"), num(5)});
  rewind_facts(store_);
  const std::vector<FactStatementItem> items = {val("doc"), val("A"), var('N')};
  for (const double expected : {1.0, 3.0, 5.0}) {
    run(FactStatement::kSearch, items);
    EXPECT_EQ(store_.found, 1) << expected;
    EXPECT_EQ(store_.match_count, 1u) << expected;
    EXPECT_EQ(get('N').number(), expected);
    EXPECT_EQ(store_.last_match_day, static_cast<std::int32_t>(expected));
  }
  EXPECT_EQ(store_.position, 5);
  run(FactStatement::kSearch, items);
  EXPECT_EQ(store_.found, 0);
  EXPECT_EQ(store_.match_count, 0u);
  EXPECT_EQ(get('N').number(), 5.0);  // untouched without a match
}

// A statement run again and again keeps what it compiled; every change of the store in between
// (an append of a text it could not find before, a cut, a rollback, other items) must be seen.
TEST_F(FactsStatementTest, AKeptStatementSeesEveryChangeOfTheStore) {
  FactSelectMemo memo;
  const auto search = [&](const std::vector<FactStatementItem>& items) {
    facts_select(store_, items, FactStatement::kSearch, vars_, unmetered, &memo);
    return store_.found == 1 ? get('N').number() : -1.0;
  };
  const auto all_found = [&](const std::vector<FactStatementItem>& items) {
    rewind_facts(store_);
    std::vector<double> found;
    for (double n = search(items); n >= 0; n = search(items)) found.push_back(n);
    return found;
  };
  using Found = std::vector<double>;
  const std::vector<FactStatementItem> of_a = {val("doc"), val("A"), var('N')};
  add(2024, 1, 1, {txt("doc"), txt("B"), num(1)});
  EXPECT_EQ(all_found(of_a), Found{});  // "A" is in no fact yet
  add(2024, 1, 2, {txt("doc"), txt("A"), num(2)});
  EXPECT_EQ(all_found(of_a), (Found{2}));
  add(2024, 1, 3, {txt("doc"), txt("A"), num(3)});
  EXPECT_EQ(all_found(of_a), (Found{2, 3}));
  EXPECT_EQ(all_found({val("doc"), val("B"), var('N')}), (Found{1}));  // other items
  EXPECT_EQ(all_found(of_a), (Found{2, 3}));

  cut_facts_from(store_, 2024, 1, 3);
  EXPECT_EQ(all_found(of_a), (Found{2}));

  const std::uint64_t mark = begin_facts_transaction(store_);
  add(2024, 1, 4, {txt("doc"), txt("A"), num(4)});
  EXPECT_EQ(all_found(of_a), (Found{2, 4}));
  rollback_facts(store_, mark);
  EXPECT_EQ(all_found(of_a), (Found{2}));
}

// A kept search goes on from the candidate after its last match instead of looking the
// position up again. Whatever happens between two runs (the position moved and maybe moved
// back, other statements, other items, changes of the store), it must find what a search
// compiled afresh finds, run for run, over an identical store.
TEST_F(FactsStatementTest, AKeptSearchGoesOnAsAFreshOne) {
  const auto fill = [](FactsStore& store) {
    store.current_year = 2024;
    for (int i = 0; i < 12; ++i) {
      const std::string key = i % 3 == 2 ? "B" : "A";
      const std::vector<ExprValue> values = {txt("doc"), txt(key), num(i)};
      ASSERT_TRUE(append_fact(store, 2024, 1, i + 1, values));
    }
  };
  const std::vector<FactStatementItem> of_a = {val("doc"), val("A"), var('N')};
  const std::vector<FactStatementItem> of_b = {val("doc"), val("B"), var('N')};
  const std::vector<FactStatementItem> fourth = {val("doc"), val("A"), val(4)};
  // The memo is the kept search's own; the fresh side passes none.
  using Between = std::function<void(FactsStore&, VariableTable&, FactSelectMemo*)>;
  struct Case {
    const char* what;
    Between between;
  };
  const std::vector<Case> cases = {
      {"nothing", [](FactsStore&, VariableTable&, FactSelectMemo*) {}},
      {"rewind", [](FactsStore& s, VariableTable&, FactSelectMemo*) { rewind_facts(s); }},
      {"another search moved on",
       [&](FactsStore& s, VariableTable& v, FactSelectMemo*) {
         facts_select(s, of_b, FactStatement::kSearch, v, unmetered);
       }},
      {"moved away and back to the same position",
       [&](FactsStore& s, VariableTable& v, FactSelectMemo*) {
         rewind_facts(s);
         facts_select(s, of_a, FactStatement::kSearch, v, unmetered);
         facts_select(s, of_a, FactStatement::kSearch, v, unmetered);
       }},
      {"the same memo with other items",
       [&](FactsStore& s, VariableTable& v, FactSelectMemo* memo) {
         facts_select(s, of_b, FactStatement::kSearch, v, unmetered, memo);
       }},
      {"a position set by hand",
       [](FactsStore& s, VariableTable&, FactSelectMemo*) { s.position = 1; }},
      {"news and total leave the position",
       [&](FactsStore& s, VariableTable& v, FactSelectMemo*) {
         facts_select(s, of_a, FactStatement::kNews, v, unmetered);
         facts_select(s, of_b, FactStatement::kTotal, v, unmetered);
       }},
      {"a range by dates",
       [](FactsStore& s, VariableTable&, FactSelectMemo*) {
         select_facts_by_dates(s, 202401.06, 202401.10, unmetered);
       }},
      {"an append",
       [](FactsStore& s, VariableTable&, FactSelectMemo*) {
         const std::vector<ExprValue> values = {txt("doc"), txt("A"), num(20)};
         ASSERT_TRUE(append_fact(s, 2024, 1, 20, values));
       }},
      {"an erase ahead",
       [&](FactsStore& s, VariableTable& v, FactSelectMemo*) {
         facts_select(s, fourth, FactStatement::kErase, v, unmetered);
       }},
      {"a cut",
       [](FactsStore& s, VariableTable&, FactSelectMemo*) { cut_facts_from(s, 2024, 1, 8); }},
      {"a rolled back erase",
       [&](FactsStore& s, VariableTable& v, FactSelectMemo*) {
         const std::uint64_t mark = begin_facts_transaction(s);
         facts_select(s, fourth, FactStatement::kErase, v, unmetered);
         rollback_facts(s, mark);
       }},
      {"a selection walked",
       [&](FactsStore& s, VariableTable& v, FactSelectMemo*) {
         facts_select(s, of_a, FactStatement::kSelect, v, unmetered);
         rewind_buffer(s);
       }},
  };
  for (const Case& c : cases) {
    FactsStore kept_store;
    FactsStore fresh_store;
    fill(kept_store);
    fill(fresh_store);
    VariableTable kept_vars = variable_table_new();
    VariableTable fresh_vars = variable_table_new();
    FactSelectMemo memo;
    rewind_facts(kept_store);
    rewind_facts(fresh_store);
    for (int run = 0; run < 12; ++run) {
      if (run == 2) {
        c.between(kept_store, kept_vars, &memo);
        c.between(fresh_store, fresh_vars, nullptr);
      }
      facts_select(kept_store, of_a, FactStatement::kSearch, kept_vars, unmetered, &memo);
      facts_select(fresh_store, of_a, FactStatement::kSearch, fresh_vars, unmetered);
      const std::string where = std::string(c.what) + ", run " + std::to_string(run);
      EXPECT_EQ(kept_store.found, fresh_store.found) << where;
      EXPECT_EQ(kept_store.position, fresh_store.position) << where;
      EXPECT_EQ(kept_store.match_count, fresh_store.match_count) << where;
      EXPECT_EQ(kept_store.last_match_day, fresh_store.last_match_day) << where;
      EXPECT_EQ(kept_store.field_fact, fresh_store.field_fact) << where;
      EXPECT_EQ(var_get(kept_vars, 'N', '?').number(), var_get(fresh_vars, 'N', '?').number())
          << where;
    }
  }
}

TEST_F(FactsStatementTest, NewsFindsTheNewestAndLeavesThePosition) {
  add(2024, 1, 1, {txt("doc"), num(1)});
  add(2024, 1, 2, {txt("doc"), num(2)});
  add(2024, 1, 3, {txt("doc"), num(3)});
  rewind_facts(store_);
  run(FactStatement::kSearch, {val("doc"), var('N')});
  ASSERT_EQ(store_.position, 1);
  run(FactStatement::kNews, {val("doc"), var('N')});
  EXPECT_EQ(get('N').number(), 3.0);
  EXPECT_EQ(store_.position, 1);
  run(FactStatement::kSearch, {val("doc"), var('N')});
  EXPECT_EQ(get('N').number(), 2.0);
}

TEST_F(FactsStatementTest, TotalAddsNumbersJoinsTextsAndRefusesAMix) {
  const std::string mix = "ошибка total - число + стpока";
  struct Case {
    const char* what;
    std::vector<ExprValue> seconds;
    ExprValue start;
    ExprValue expected;
  };
  const std::vector<Case> cases = {
      {"numbers", {num(10), num(5)}, num(0), num(15)},
      {"a text after numbers", {num(10), num(5), txt("x")}, num(0), txt(mix)},
      {"texts", {txt("b"), txt("c")}, txt("a"), txt("abc")},
      {"a number into a text", {txt("b"), num(1)}, txt("a"), txt(mix)},
  };
  for (const Case& c : cases) {
    store_ = FactsStore{};
    for (const ExprValue& second : c.seconds) add(2024, 1, 1, {txt("t"), second});
    add(2024, 1, 1, {txt("u"), num(100)});  // another fact, never added
    rewind_facts(store_);
    if (c.start.is_text()) {
      var_set_text(vars_, 'S', '?', c.start.text());
    } else {
      var_set_number(vars_, 'S', '?', c.start.number());
    }
    run(FactStatement::kTotal, {val("t"), var('S')});
    EXPECT_EQ(get('S'), c.expected) << c.what;
    EXPECT_EQ(store_.match_count, c.seconds.size()) << c.what;
    EXPECT_EQ(store_.position, 0) << c.what;
  }
}

// A text a statement puts into a variable is cut to 255 characters as any stored text is, whether
// it is captured as it is or joined by "total".
TEST_F(FactsStatementTest, ACapturedTextIsCutAsAStoredOne) {
  const auto repeat = [](std::string_view part, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += part;
    return out;
  };
  struct Case {
    std::string value;
    std::string read;
  };
  // 400 bytes of 200 characters are kept whole.
  const std::vector<Case> cases = {{repeat("a", 256), repeat("a", 255)},
                                   {repeat("ж", 200), repeat("ж", 200)},
                                   {repeat("ж", 300), repeat("ж", 255)}};
  for (const FactStatement code : {FactStatement::kSearch, FactStatement::kTotal}) {
    for (const Case& c : cases) {
      store_ = FactsStore{};
      add(2024, 1, 1, {txt("t"), txt(c.value)});
      rewind_facts(store_);
      var_set_text(vars_, 'S', 'X', "");
      run(code, {val("t"), var('S', 'X')});
      EXPECT_EQ(get('S', 'X').text(), c.read)
          << static_cast<int>(code) << ", " << c.value.size() << " bytes";
    }
  }
}

TEST_F(FactsStatementTest, SelectCountsEveryMatchButKeepsTwentyThousand) {
  for (int i = 0; i < 25000; ++i) add(2024, 1, 1, {txt("doc"), num(i)});
  add(2024, 1, 2, {txt("other"), num(1)});
  rewind_facts(store_);
  run(FactStatement::kSelect, {val("doc"), any()});
  EXPECT_EQ(store_.match_count, 25000u);
  ASSERT_EQ(store_.selection.size(), kMaxFactSelection);
  EXPECT_EQ(store_.selection.front(), 0u);
  EXPECT_EQ(store_.selection.back(), 19999u);
  EXPECT_EQ(store_.position, 0);
}

TEST_F(FactsStatementTest, EraseIsUndoneByARollbackAndFinalOutsideOne) {
  add(2024, 1, 1, {txt("doc"), num(1)});
  add(2024, 1, 2, {txt("doc"), num(2)});
  add(2024, 1, 3, {txt("keep"), num(3)});
  const std::uint64_t mark = begin_facts_transaction(store_);
  rewind_facts(store_);
  run(FactStatement::kErase, {val("doc"), var('N')});
  EXPECT_EQ(store_.match_count, 2u);
  EXPECT_EQ(get('N').number(), 2.0);
  EXPECT_EQ(store_.headers[0].live, 0);
  EXPECT_EQ(store_.headers[1].live, 0);
  rollback_facts(store_, mark);
  EXPECT_EQ(store_.headers[0].live, 1);
  EXPECT_EQ(store_.headers[1].live, 1);

  // After a rollback the position is -1: nothing is found until the program rewinds.
  run(FactStatement::kSearch, {val("doc")});
  EXPECT_EQ(store_.found, 0);
  rewind_facts(store_);
  run(FactStatement::kNerase, {val("doc")});
  EXPECT_EQ(store_.match_count, 2u);
  EXPECT_TRUE(store_.undo_log.empty());
  run(FactStatement::kSearch, {val("doc")});
  EXPECT_EQ(store_.found, 0);  // erased facts never match
  run(FactStatement::kSearch, {val("keep")});
  EXPECT_EQ(store_.found, 1);
}

TEST_F(FactsStatementTest, NoElemMatchesAMissingFieldOrThatVeryText) {
  add(2024, 1, 1, {txt("doc"), num(1)});                  // two values
  add(2024, 1, 2, {txt("doc"), num(2), txt("NO ELEM")});  // third is the text
  add(2024, 1, 3, {txt("doc"), num(3), txt("x")});        // third is another text
  add(2024, 1, 4, {txt("doc"), num(4), num(0)});          // third is a number
  rewind_facts(store_);
  run(FactStatement::kSelect, {val("doc"), var('N'), val("NO ELEM")});
  EXPECT_EQ(store_.selection, (std::vector<std::uint32_t>{0, 1}));

  // Without the text in the pool only the facts with two values match.
  FactsStore fresh;
  ASSERT_TRUE(append_fact(fresh, 2024, 1, 1, std::vector<ExprValue>{txt("doc"), num(1)}));
  ASSERT_TRUE(append_fact(fresh, 2024, 1, 2, std::vector<ExprValue>{txt("doc"), num(2), num(3)}));
  rewind_facts(fresh);
  const std::vector<FactStatementItem> items = {val("doc"), any(), val("NO ELEM")};
  facts_select(fresh, items, FactStatement::kSelect, vars_, unmetered);
  EXPECT_EQ(fresh.selection, (std::vector<std::uint32_t>{0}));
}

TEST_F(FactsStatementTest, NumbersMatchAfterQuantising) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* what;
    double stored;
    double item;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"equal", 2.5, 2.5, true},
      {"below 39 bits apart", 1.0, 1.0 + 1e-13, true},
      {"above 39 bits apart", 1.0, 1.0 + 1e-9, false},
      {"minus zero", 0.0, -0.0, true},
      {"a NaN never", nan, nan, false},
      {"a text is no number", 0.0, 0.0, false},
  };
  for (const Case& c : cases) {
    store_ = FactsStore{};
    const bool text = std::string_view(c.what) == "a text is no number";
    add(2024, 1, 1, {txt("doc"), text ? txt("0") : num(c.stored)});
    rewind_facts(store_);
    run(FactStatement::kSearch, {val("doc"), val(c.item)});
    EXPECT_EQ(store_.found, c.matches ? 1 : 0) << c.what;
  }
}

TEST_F(FactsStatementTest, RewindByDatesSetsTheRange) {
  store_.current_year = 2024;
  add(2023, 3, 10, {txt("doc"), num(1)});
  add(2024, 2, 28, {txt("doc"), num(2)});
  add(2024, 3, 1, {txt("doc"), num(3)});
  add(2024, 3, 31, {txt("doc"), num(4)});
  add(2024, 4, 1, {txt("doc"), num(5)});
  struct Case {
    const char* what;
    double low;
    double high;
    std::int64_t first;
    std::int64_t last;
    double total;
  };
  const auto check = [&](const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      select_facts_by_dates(store_, c.low, c.high, unmetered);
      EXPECT_EQ(store_.range_first, c.first) << c.what;
      EXPECT_EQ(store_.range_last, c.last) << c.what;
      EXPECT_EQ(store_.position, c.first) << c.what;
      EXPECT_EQ(store_.has_current, c.first >= 0) << c.what;
      var_set_number(vars_, 'S', '?', 0);
      run(FactStatement::kTotal, {val("doc"), var('S')});
      EXPECT_EQ(get('S').number(), c.total) << c.what;
      run(FactStatement::kSearch, {val("doc")});
      EXPECT_EQ(store_.found, c.first >= 0 ? 1 : 0) << c.what;
    }
  };
  check({
      {"March of the working year", 3.01, 3.31, 2, 3, 7},
      {"a month alone starts on its 1st", 3, 3.31, 2, 3, 7},
      {"with the year written", 202302.15, 202403.15, 0, 2, 6},
      {"low after high: the whole store", 5, 3, 0, 4, 15},
      {"no fact in range", 6.01, 6.30, -1, -1, 0},
  });
  // A fact dated before the last one: the first fact from the low date and the last up to the
  // high one are now found among facts out of date order, and the range holds what lies between.
  add(2024, 1, 15, {txt("doc"), num(6)});
  check({
      {"March of the working year", 3.01, 3.31, 2, 5, 18},
      {"January", 1.01, 1.31, 1, 5, 20},
      {"after every fact", 6.01, 6.30, -1, -1, 0},
  });
}

TEST_F(FactsStatementTest, BufferSearchWalksTheSelection) {
  add(2024, 1, 1, {txt("doc"), txt("A"), num(1)});
  add(2024, 1, 2, {txt("doc"), txt("B"), num(2)});
  add(2024, 1, 3, {txt("doc"), txt("A"), num(3)});
  add(2024, 1, 4, {txt("doc"), txt("B"), num(4)});
  rewind_facts(store_);
  run(FactStatement::kSelect, {val("doc"), any(), any()});
  ASSERT_EQ(store_.selection.size(), 4u);
  ASSERT_TRUE(sort_fact_selection(store_, 3, /*descending=*/true, unmetered));
  rewind_buffer(store_);
  std::vector<double> found;
  for (int i = 0; i < 3; ++i) {
    run(FactStatement::kSearch, {val("doc"), val("A"), var('N')});
    if (store_.found == 0) break;
    found.push_back(get('N').number());
  }
  EXPECT_EQ(found, (std::vector<double>{3, 1}));
  EXPECT_FALSE(store_.has_current);
  EXPECT_EQ(store_.position, 0);  // the store's own walk is not moved
  rewind_facts(store_);
  EXPECT_EQ(store_.buffer_mode, 0);
  run(FactStatement::kSearch, {val("doc"), val("B"), var('N')});
  EXPECT_EQ(get('N').number(), 2.0);
}

TEST_F(FactsStatementTest, SortComparesNumbersAsNumbersAndMixesAsTexts) {
  // "9" as a text sorts after the 17-character fixed text of 10, "NO ELEM" after digits.
  add(2024, 1, 1, {txt("doc"), num(10)});
  add(2024, 1, 2, {txt("doc"), num(-2)});
  add(2024, 1, 3, {txt("doc"), txt("9")});
  add(2024, 1, 4, {txt("doc")});
  add(2024, 1, 5, {txt("doc"), num(3)});
  rewind_facts(store_);
  run(FactStatement::kSelect, {val("doc")});
  struct Case {
    bool descending;
    std::vector<std::uint32_t> order;
  };
  for (const Case& c : {Case{false, {1, 4, 0, 2, 3}}, Case{true, {3, 2, 0, 4, 1}}}) {
    ASSERT_TRUE(sort_fact_selection(store_, 2, c.descending, unmetered));
    EXPECT_EQ(store_.selection, c.order) << c.descending;
  }
  EXPECT_TRUE(compare_fact_keys(store_, 2, 1, 0, false));   // -2 < 10 as numbers
  EXPECT_FALSE(compare_fact_keys(store_, 2, 2, 0, false));  // "9" > "            10.00"
  EXPECT_TRUE(store_.has_field_fact);
  EXPECT_EQ(store_.field_fact, 0u);
}

TEST_F(FactsStatementTest, SortOfOneEntryDoesNotRestartTheWalk) {
  add(2024, 1, 1, {txt("doc"), num(1)});
  add(2024, 1, 2, {txt("doc"), num(2)});
  rewind_facts(store_);
  run(FactStatement::kSelect, {val("doc")});
  rewind_buffer(store_);
  run(FactStatement::kSearch, {val("doc")});
  ASSERT_EQ(store_.selection_position, 2u);
  ASSERT_TRUE(sort_fact_selection(store_, 1, false, unmetered));
  EXPECT_EQ(store_.found, 0);  // two entries: the walk starts again
  EXPECT_EQ(store_.selection_position, 1u);

  store_.selection = {1};
  store_.selection_position = 7;
  store_.found = 1;
  ASSERT_TRUE(sort_fact_selection(store_, 1, false, unmetered));
  EXPECT_EQ(store_.found, 1);
  EXPECT_EQ(store_.selection_position, 7u);
}

// Every walk of the store charges each fact it looks at: a statement whose meter ends gives up
// having looked at about as many facts as the meter let it, not the whole store, and leaves
// what it had found by then.
TEST_F(FactsStatementTest, WalksGiveUpWhereTheMeterEndsThem) {
  constexpr int kFacts = 5000;
  constexpr std::uint64_t kUnits = 500;
  const auto fill = [&] {
    store_ = FactsStore{};
    store_.current_year = 2024;
    for (int i = 1; i <= kFacts; ++i) add(2024, 1, 1 + i % 28, {txt("doc"), txt("A"), num(i)});
    build_fact_value_index(store_, unmetered);  // the walks, not a build, are at stake here
    rewind_facts(store_);
  };
  using Progress = std::function<std::uint64_t(const FactsStore&)>;
  const Progress matched = [](const FactsStore& s) { return s.match_count; };
  const Progress selected = [](const FactsStore& s) { return s.selection.size(); };
  const Progress erased = [](const FactsStore& s) {
    return static_cast<std::uint64_t>(std::ranges::count(s.headers, 0, &FactHeader::live));
  };
  struct Case {
    const char* what;
    FactStatement code;
    std::vector<FactStatementItem> items;
    Progress progress;
  };
  const std::vector<Case> cases = {
      {"total of every fact", FactStatement::kTotal, {var('K'), any(), var('N')}, matched},
      {"total of the candidates of a value",
       FactStatement::kTotal,
       {val("doc"), val("A"), var('N')},
       matched},
      {"select", FactStatement::kSelect, {val("doc")}, selected},
      {"erase", FactStatement::kErase, {val("doc")}, erased},
      {"nerase", FactStatement::kNerase, {var('K')}, erased},
  };
  for (const Case& c : cases) {
    fill();
    facts_select(store_, c.items, c.code, vars_, unmetered);
    EXPECT_EQ(c.progress(store_), kFacts) << c.what;  // the whole store, unmetered
    fill();
    WorkMeter meter = ending_after(kUnits);
    facts_select(store_, c.items, c.code, vars_, meter);
    EXPECT_TRUE(meter.ended()) << c.what;
    EXPECT_GT(c.progress(store_), 0u) << c.what;
    EXPECT_LE(c.progress(store_), kUnits) << c.what;
  }

  // A search that gives up finds nothing: only the last fact is left to match.
  fill();
  facts_select(store_, {{var('K')}}, FactStatement::kErase, vars_, unmetered);
  store_.headers.back().live = 1;
  rewind_facts(store_);
  WorkMeter meter = ending_after(kUnits);
  facts_select(store_, {{var('K'), any(), var('N')}}, FactStatement::kSearch, vars_, meter);
  EXPECT_EQ(store_.found, 0);
  EXPECT_LE(store_.position, static_cast<std::int64_t>(kUnits));
  facts_select(store_, {{var('K'), any(), var('N')}}, FactStatement::kSearch, vars_, unmetered);
  EXPECT_EQ(store_.found, 1);
  EXPECT_EQ(get('N').number(), kFacts);

  // Dates out of order are walked whole by a range of dates: from the first fact of the 28th to
  // the last one dated before it, the year-old fact at the end.
  add(2023, 1, 1, {txt("doc"), txt("A"), num(0)});
  WorkMeter dates = ending_after(kUnits);
  select_facts_by_dates(store_, 202401.28, 202401.28, dates);
  EXPECT_TRUE(dates.ended());
  EXPECT_EQ(store_.range_first, 0);  // no range found: the whole store, as after a rewind
  select_facts_by_dates(store_, 202401.28, 202401.28, unmetered);
  EXPECT_EQ(store_.range_first, 26);
  EXPECT_EQ(store_.range_last, kFacts);
}

// A rebuild of the index inside a run is charged like a walk. One its meter ends leaves the store
// without an index and the statement without a result; a kept search and a fresh one then find
// exactly what they would have found, the index made again by the first of them.
TEST_F(FactsStatementTest, AnIndexBuildTheMeterEndsIsMadeAgainByTheNextSearch) {
  for (int i = 0; i < 100; ++i) add(2024, 1, 1, {txt("doc"), txt(i % 10 == 0 ? "B" : "A"), num(i)});
  build_fact_value_index(store_, unmetered);
  const std::vector<FactStatementItem> of_b = {val("doc"), val("B"), var('N')};
  FactSelectMemo memo;
  const auto all_found = [&](FactSelectMemo* kept) {
    rewind_facts(store_);
    std::vector<double> found;
    while (true) {
      facts_select(store_, of_b, FactStatement::kSearch, vars_, unmetered, kept);
      if (store_.found == 0) return found;
      found.push_back(get('N').number());
    }
  };
  const std::vector<double> before = all_found(&memo);
  EXPECT_EQ(before.size(), 10u);
  // More appended facts than the index takes in without a rebuild.
  for (int i = 100; i < 22100; ++i) add(2024, 1, 2, {txt("doc"), txt("C"), num(i)});
  add(2024, 1, 3, {txt("doc"), txt("B"), num(22100)});
  rewind_facts(store_);
  WorkMeter meter = ending_after(1000);
  facts_select(store_, of_b, FactStatement::kSearch, vars_, meter, &memo);
  EXPECT_TRUE(meter.ended());
  EXPECT_EQ(store_.found, 0);
  EXPECT_FALSE(store_.value_index);
  std::vector<double> expected = before;
  expected.push_back(22100);
  EXPECT_EQ(all_found(&memo), expected);
  EXPECT_TRUE(store_.value_index);
  EXPECT_EQ(all_found(nullptr), expected);
}

// The order of keys that makes the sort's steps quadratic: at every step the middle entry of the
// range is its greatest, so each partition splits off one entry and the rest stays.
std::vector<double> quadratic_order(std::size_t n) {
  std::vector<std::size_t> at(n + 1);  // the fact now at each 1-based place of the selection
  std::iota(at.begin(), at.end(), std::size_t{0});
  std::vector<double> keys(n + 1, 1.0);
  for (std::size_t h = n; h >= 2; --h) {
    const std::size_t middle = (1 + h) / 2;
    keys[at[middle]] = static_cast<double>(h);
    std::swap(at[middle], at[h]);
  }
  keys.erase(keys.begin());
  return keys;
}

// Every comparison of the sort is charged, so a sort of the selection made quadratic by the
// order of its keys ends with its run instead of running on.
TEST_F(FactsStatementTest, ASortMadeQuadraticByItsOrderGivesUpWhereTheMeterEndsIt) {
  constexpr std::size_t kEntries = 1000;
  for (const double key : quadratic_order(kEntries)) add(2024, 1, 1, {txt("doc"), num(key)});
  rewind_facts(store_);
  run(FactStatement::kSelect, {val("doc")});
  const std::vector<std::uint32_t> selected = store_.selection;
  ASSERT_EQ(selected.size(), kEntries);

  std::uint64_t look_ups = 0;
  WorkMeter counting(&count_look_up, &look_ups, 4096);
  ASSERT_TRUE(sort_fact_selection(store_, 2, false, counting));
  for (std::size_t k = 0; k < kEntries; ++k) {
    EXPECT_EQ(fact_key_value(store_, store_.selection[k], 2).number(), k + 1.0);
  }
  // Half the square of the entries compared, each charged at least one unit.
  EXPECT_GE(look_ups, kEntries * kEntries / 2 / 4096);

  store_.selection = selected;
  WorkMeter meter = ending_after(10000);
  const Status sorted = sort_fact_selection(store_, 2, false, meter);
  ASSERT_FALSE(sorted);
  EXPECT_EQ(sorted.error().message, "");
  EXPECT_TRUE(meter.ended());
}

}  // namespace
}  // namespace qor
