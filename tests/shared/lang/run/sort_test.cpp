// The sort of the run: the order of values, the exact placement of equal values, and the bound of
// its range stack, reached by an input built so that every partition leaves a right part waiting.
#include <gtest/gtest.h>

#include "shared/lang/run/run_case.hpp"

namespace qor {
namespace {

// The sorts outside a run: nothing ends them.
WorkMeter unmetered;

std::vector<ExprValue> numbers(std::initializer_list<double> xs) {
  std::vector<ExprValue> out;
  for (double x : xs) out.emplace_back(x);
  return out;
}

TEST(IndexSortTest, PlacesEqualValuesAsItsStepsDo) {
  struct Case {
    std::vector<ExprValue> values;
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases = {
      {numbers({}), {}},
      {numbers({7}), {1}},
      {numbers({1, 1}), {2, 1}},
      {numbers({1, 1, 1}), {3, 2, 1}},
      {numbers({1, 1, 1, 1}), {3, 4, 1, 2}},
      {numbers({1, 1, 1, 1, 1}), {4, 5, 3, 1, 2}},
      {numbers({5, 4, 2, 1, 3}), {4, 3, 5, 2, 1}},
      {numbers({5, 3, 9, 1, 1}), {5, 4, 2, 1, 3}},
  };
  for (const Case& c : cases) {
    auto p = index_sort(c.values, unmetered);
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, c.expected) << c.values.size();
  }
}

TEST(IndexSortTest, NumbersBeforeTextsAndTextsByTheirCodePage) {
  // "·" is 0xFA in the code page, after every Cyrillic letter, though its UTF-8 comes first.
  const std::vector<ExprValue> values = {ExprValue::of_text("·"), ExprValue::of_text("Я"),
                                         ExprValue(2.0), ExprValue::of_text("A"), ExprValue(-1.0)};
  auto p = index_sort(values, unmetered);
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::size_t>{5, 3, 4, 2, 1}));
  EXPECT_FALSE(value_before(ExprValue::of_text("a"), ExprValue(1.0)));
  EXPECT_TRUE(value_before(ExprValue::of_text("ab"), ExprValue::of_text("abc")));
}

// Values whose every partition moves the two largest and the pivot to the right, so that a range
// of three waits on the stack while the left part goes on.
std::vector<ExprValue> stack_filling_values(int n) {
  std::vector<int> slot(n + 1);
  std::vector<int> value(n + 1, -1);
  for (int k = 0; k <= n; ++k) slot[k] = k;
  int next = n;
  for (int hi = n; hi >= 8; hi -= 3) {
    const int mid = (1 + hi) / 2;
    value[slot[hi]] = next;
    value[slot[hi - 1]] = next - 1;
    value[slot[mid]] = next - 2;
    next -= 3;
    std::swap(slot[mid], slot[hi - 2]);
  }
  std::vector<ExprValue> out;
  for (int k = 1; k <= n; ++k)
    out.emplace_back(static_cast<double>(value[k] < 0 ? next-- : value[k]));
  return out;
}

TEST(IndexSortTest, RangeStackHoldsTwoThousand) {
  const std::vector<ExprValue> fits = stack_filling_values(6000);
  auto p = index_sort(fits, unmetered);
  ASSERT_TRUE(p);
  for (std::size_t k = 1; k < p->size(); ++k) {
    EXPECT_LT(fits[(*p)[k - 1] - 1].number(), fits[(*p)[k] - 1].number());
  }
  auto failed = index_sort(stack_filling_values(6100), unmetered);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Недостаточное значение M");
}

TEST(IndexSortTest, SortArrayReportsTheExhaustedStackAtItsPosition) {
  std::vector<std::string> source;
  const std::vector<ExprValue> values = stack_filling_values(6100);
  for (std::size_t k = 0; k < values.size(); ++k) {
    source.push_back(fmt::format("[a({}, {})]", k + 1, values[k].number()));
  }
  source.push_back("x = [a(1)]");
  source.push_back("sort array a");
  VariableTable variables = variable_table_new();
  RunEnvironment environment;
  const RunOutput out = testing::run_source(source, variables, environment);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message, fmt::format("{}:1 Недостаточное значение M", source.size()));
}

}  // namespace
}  // namespace qor
