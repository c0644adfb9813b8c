// The run beside its stores and callables: account loops over a small chart, the cancel check,
// FACT and the pattern items of the facts queries, the pragma flags left in the environment.
#include <gtest/gtest.h>

#include "platform/time.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/lang/run/run_case.hpp"
#include "shared/lang/run/run_facts.hpp"
#include "shared/lang/run/run_limits.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// 00 (root) with 60 (three sub-accounts) and 70 (none).
AccountTree small_chart() {
  std::vector<AccountNode> nodes(6);
  const std::vector<std::pair<std::string, std::size_t>> codes = {
      {"00", 0}, {"60", 0}, {"70", 0}, {"60.1", 1}, {"60.2", 1}, {"60.3", 1}};
  for (std::size_t k = 0; k < codes.size(); ++k) {
    nodes[k].code = codes[k].first;
    nodes[k].parent = codes[k].second;
    if (k > 0) nodes[codes[k].second].children.push_back(k);
  }
  return AccountTree(std::move(nodes));
}

class HostTest : public ::testing::Test {
 protected:
  RunOutput run(const Lines& source) {
    variables_ = variable_table_new();
    return testing::run_source(source, variables_, environment_);
  }
  double number(char32_t c1, char32_t c2 = '?') { return var_get(variables_, c1, c2).number(); }

  VariableTable variables_ = variable_table_new();
  RunEnvironment environment_;
};

TEST_F(HostTest, AccountLoops) {
  const AccountTree chart = small_chart();
  environment_.stores.account_tree = &chart;
  EXPECT_FALSE(run({"# 60", "n = n + 1", "#", "m = 1"}).error);
  EXPECT_EQ(number('N'), 3);
  EXPECT_EQ(number('M'), 1);

  EXPECT_FALSE(run({"# 70", "n = n + 1", "#", "m = 1"}).error);
  EXPECT_EQ(number('N'), 0);
  EXPECT_EQ(number('M'), 1);

  // The account may come from a variable, a number as its integer.
  EXPECT_FALSE(run({"ac = 60", "# *ac sort 1", "n = n + 1", "#"}).error);
  EXPECT_EQ(number('N'), 3);

  const RunOutput missing = run({"x = 1", "# 61 ", "#"});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->message, "2:5 Отсутствует упомянутый в цикле счет 61");
  EXPECT_EQ(missing.error->column, 5u);

  environment_.stores.account_tree = nullptr;
  const RunOutput no_chart = run({"# *ac", "#"});
  ASSERT_TRUE(no_chart.error);
  EXPECT_EQ(no_chart.error->message, "1:5 Отсутствует упомянутый в цикле счет *ac");
}

TEST_F(HostTest, SortedLoopWithEqualKeysVisitsInReverse) {
  const AccountTree chart = small_chart();
  environment_.stores.account_tree = &chart;
  auto program = compile_coefficient({"# 60 sort 1", "stop", "#"}, kFormMode, nullptr);
  ASSERT_TRUE(program);
  CoefficientHost host(std::make_shared<const CompiledProgram>(std::move(*program)), variables_,
                       environment_, ExprValue());
  auto end = run_coefficient(host, 0, false);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, RunEnd::kStopped);
  ASSERT_EQ(host.account_loops.size(), 1u);
  EXPECT_EQ(host.account_loops.back().children, (std::vector<std::size_t>{5, 4, 3}));
  EXPECT_EQ(host.loop_account_code(), "60.3");
}

TEST_F(HostTest, CancelCheckStopsAfter99999Instructions) {
  int calls = 0;
  environment_.hooks.cancel_check = [&] {
    ++calls;
    return true;
  };
  const std::int64_t started = platform::monotonic_ns();
  const RunOutput out = run({"строка", "while 1", "n = n + 1", "endwhile"});
  const std::int64_t took = platform::monotonic_ns() - started;
  EXPECT_FALSE(out.error);
  EXPECT_EQ(out.lines, Lines{"строка"});
  EXPECT_EQ(calls, 1);
  // One print line, then (guard, assignment, end) repeated: 99998 = 1 + 3 * 33332 + 1 guard.
  // The check is asked by the clock too, once its interval has passed: on a loaded machine the
  // run may be stopped sooner, never later.
  if (took < kCancelIntervalNs) {
    EXPECT_EQ(number('N'), 33333);
  } else {
    EXPECT_GE(number('N'), 1);
    EXPECT_LE(number('N'), 33333);
  }
}

TEST_F(HostTest, PragmasStayInTheEnvironment) {
  environment_.request.comma_flag = true;
  EXPECT_FALSE(run({"*, off", "*. on"}).error);
  EXPECT_FALSE(environment_.request.comma_flag);
  EXPECT_TRUE(environment_.request.cents_flag);
  EXPECT_FALSE(run({"*, on", "*.,df"}).error);
  EXPECT_FALSE(environment_.request.comma_flag);  // the flags the second run started with
  EXPECT_TRUE(environment_.request.cents_flag);
}

class FactsHostTest : public HostTest {
 protected:
  void SetUp() override {
    facts_.prototypes = parse_fact_prototypes({});
    environment_.stores.facts = &facts_;
  }
  FactsStore facts_;
};

TEST_F(FactsHostTest, FactDropsTheSeparatorsOfAListedKind) {
  ASSERT_FALSE(run({"yc = 2024", "mc = 3", "dc = 15", "x = 'y z'", "fact ta 1 , 2 , x"}).error);
  ASSERT_EQ(facts_.headers.size(), 1u);
  const FactView view = fact_view(facts_, 0);
  EXPECT_EQ(view.year, 2024);
  EXPECT_EQ(view.month, 3);
  EXPECT_EQ(view.day, 15);
  ASSERT_EQ(view.words.size(), 4u);
  EXPECT_EQ(facts_.pool.text(fact_text_id(view.words[0])), "ta");
  EXPECT_EQ(fact_word_number(view.words[1]), 1);
  EXPECT_EQ(fact_word_number(view.words[2]), 2);
  EXPECT_EQ(facts_.pool.text(fact_text_id(view.words[3])), "y z");
}

TEST_F(FactsHostTest, QueryItems) {
  CoefficientHost host(std::make_shared<const CompiledProgram>(), variables_, environment_,
                       ExprValue());
  var_set_text(variables_, 'X', '?', "?b1");
  auto items = fact_query_elements(host, "ta ?A ?? `x 'q r' 5");
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 6u);
  EXPECT_EQ((*items)[0].kind, FactItemKind::kValue);
  EXPECT_EQ((*items)[0].text, "ta");
  EXPECT_EQ((*items)[1].kind, FactItemKind::kVariable);
  EXPECT_EQ((*items)[1].first, U'A');
  EXPECT_EQ((*items)[1].second, U'?');
  EXPECT_EQ((*items)[2].kind, FactItemKind::kAny);
  EXPECT_EQ((*items)[3].kind, FactItemKind::kVariable);
  EXPECT_EQ((*items)[3].first, U'B');
  EXPECT_EQ((*items)[3].second, U'1');
  EXPECT_EQ((*items)[4].text, "q r");
  EXPECT_TRUE((*items)[4].is_text);
  EXPECT_EQ((*items)[5].number, 5);
  EXPECT_FALSE((*items)[5].is_text);
}

// A query run again and again reads a field that is one variable at every run: the items
// follow the variable from text to text, to "??" and to a capture name.
TEST_F(FactsHostTest, AQueryInALoopFollowsItsVariableField) {
  const std::vector<std::pair<std::string, double>> facts = {{"a", 1}, {"b", 2}, {"a", 3},
                                                             {"b", 4}, {"a", 5}, {"c", 6}};
  for (const auto& [key, n] : facts) {
    const std::vector<ExprValue> values = {ExprValue::of_text("ta"), ExprValue::of_text(key),
                                           ExprValue(n)};
    ASSERT_TRUE(append_fact(facts_, 2024, 1, 1, values));
  }
  const RunOutput out = run({"rewind facts",     "k = 'a'",   ":L",      "search ta `k, ?N",
                             "if [success] = 0", "goto E",    "endif",   "r = r * 10 + n",
                             "i = i + 1",        "if i = 2",  "k = 'b'", "endif",
                             "if i = 3",         "k = '?\?'", "endif",   "if i = 4",
                             "k = '?m'",         "endif",     "goto L",  ":E"});
  ASSERT_FALSE(out.error) << out.error->message;
  // a: 1, 3; b: 4; any: 5; any, its key into M: 6.
  EXPECT_EQ(number('R'), 13456);
  EXPECT_EQ(var_get(variables_, 'M', '?').text(), "c");
}

// The key of a query in a loop, backquoted or not, read afresh at every run: the same text made
// anew, a number, and back to the text must each find what a query made for that key finds.
TEST_F(FactsHostTest, AQueryInALoopReadsItsKeyVariableAtEveryRun) {
  const std::vector<ExprValue> keys = {ExprValue::of_text("a"), ExprValue(7.0),
                                       ExprValue::of_text("a"), ExprValue(7.0),
                                       ExprValue::of_text("a")};
  for (std::size_t k = 0; k < keys.size(); ++k) {
    const std::vector<ExprValue> values = {ExprValue::of_text("ta"), keys[k], ExprValue(k + 1.0)};
    ASSERT_TRUE(append_fact(facts_, 2024, 1, 1, values));
  }
  const Lines loop({"if [success] = 0", "goto E", "endif", "r = r * 10 + n", "i = i + 1",
                    "if i = 1", "k = [cp 'ab', 1, 1]", "endif", "if i = 2", "k = 7", "endif",
                    "if i = 3", "k = 'a'", "endif", "goto L", ":E"});
  for (const std::string key : {"`k", "k"}) {
    Lines source = {"rewind facts", "k = 'a'", ":L", "search ta " + key + ", ?N"};
    source.insert(source.end(), loop.begin(), loop.end());
    const RunOutput out = run(source);
    ASSERT_FALSE(out.error) << key << ": " << out.error->message;
    // a: 1, the same text made anew: 3, 7: 4, a again: 5.
    EXPECT_EQ(number('R'), 1345) << key;
  }
}

TEST_F(FactsHostTest, StatementsWithoutAStoreOrOutsideACoefficientFile) {
  const RunOutput erase = run({"erase ta [bad("});
  ASSERT_TRUE(erase.error);
  EXPECT_TRUE(
      erase.error->message.ends_with("  Диpектива ERASE пpименима только в файлах-коэффициентах"))
      << erase.error->message;
  environment_.stores.facts = nullptr;
  const RunOutput fact = run({"fact ta 1"});
  ASSERT_TRUE(fact.error);
  EXPECT_TRUE(
      fact.error->message.ends_with("  Диpектива FACT пpименима только в файлах-коэффициентах"));
  EXPECT_FALSE(run({"search ta ?A", "rewind facts", "rewind buffer", "sort buffer -2"}).error);
  const RunOutput text_key = run({"sort buffer 'a'"});
  ASSERT_TRUE(text_key.error);
  EXPECT_TRUE(text_key.error->message.ends_with("  Нечисловое значение в аpифметической опеpации"));
}

TEST(ProfileRowsTest, OneRowPerInstructionWithItsStamp) {
  auto program = compile_coefficient({"a = 1", "stop"}, kFormMode, nullptr);
  ASSERT_TRUE(program);
  stamp_source_file(*program, "LIBRARY.RPT");
  program->instructions[0].profile->time_total = 7;
  program->instructions[0].profile->time_run = 3;
  const std::vector<ProfileRow> total = collect_profile_rows(*program, 0);
  ASSERT_EQ(total.size(), 2u);
  EXPECT_EQ(total[0].file, "LIBRARY.RPT");
  EXPECT_EQ(total[0].line, 1u);
  EXPECT_EQ(total[0].time, 7u);
  EXPECT_TRUE(total[0].library);
  EXPECT_EQ(total[1].line, 2u);
  EXPECT_EQ(collect_profile_rows(*program, 1)[0].time, 3u);
}

}  // namespace
}  // namespace qor
