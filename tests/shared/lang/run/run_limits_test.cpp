// The bounds of a client's program: endless loops that print, write a file, add facts, extra
// parameters or EXTRD.DAT records, fill an array or save variables, or only count, each stop at
// their bound with its error and with nothing printed; a run that keeps within the bounds, and
// any run without them, is left alone; one statement whose work grows with the base stops
// inside itself.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/lang/run/run_case.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor {
namespace {

// The loop body between "while 1" and "endwhile"; i counts the passes.
std::vector<std::string> endless(const std::vector<std::string>& body) {
  std::vector<std::string> source = {"i = 0", "while 1", "i = i + 1"};
  source.insert(source.end(), body.begin(), body.end());
  source.push_back("endwhile");
  return source;
}

class RunLimitsTest : public ::testing::Test {
 protected:
  // Empty stores and a data directory of their own for the next run.
  void SetUp() override {
    dir_ = folder_.path() / std::to_string(++runs_);
    ASSERT_TRUE(platform::create_directories(dir_));
    facts_ = FactsStore{};
    facts_.prototypes = parse_fact_prototypes({});
    extra_ = ExtraStore{};
    auto opened = open_extrd_runtime(dir_, false);
    ASSERT_TRUE(opened) << opened.error().message;
    extrd_.emplace(std::move(*opened));
  }

  RunEnvironment environment(const RunLimits& limits) {
    RunEnvironment env;
    env.base_dir = dir_;
    env.facts = &facts_;
    env.extra_store = &extra_;
    env.extrd = &*extrd_;
    env.limits = limits;
    return env;
  }

  testing::TempFolder folder_;
  int runs_ = 0;
  std::filesystem::path dir_;
  FactsStore facts_;
  ExtraStore extra_;
  std::optional<ExtrdRuntime> extrd_;
};

TEST_F(RunLimitsTest, EndlessLoopsStopAtTheirBound) {
  RunLimits small;
  small.answer_bytes = 4096;
  small.file_bytes = 2048;
  small.additions = 300;
  struct Case {
    const char* what;
    std::vector<std::string> body;
    std::string error;  // the end of the error message
  };
  const Case cases[] = {
      {"print", {"a line of the answer"}, "Пpогpамма пpевысила pазмеp ответа (4 Кбайт)"},
      {"printstr", {"printstr 'x'"}, "Пpогpамма пpевысила pазмеp ответа (4 Кбайт)"},
      {"file",
       {"printstr 'xy' to >> file 'OUT.TXT'"},
       "Пpогpамма пpевысила объем записи в файлы (2 Кбайт)"},
      {"redirect",
       {"f = 'RED.TXT'", "a redirected line >> file f"},
       "Пpогpамма пpевысила объем записи в файлы (2 Кбайт)"},
      {"fact", {"fact zz i"}, "Пpогpамма добавила слишком много фактов (больше 300)"},
      {"extra",
       {"x = [SET('%', i, 1)]"},
       "Пpогpамма добавила слишком много экстpапаpаметpов (больше 300)"},
      {"extrd",
       {"x = [SED(i, 1)]"},
       "Пpогpамма добавила слишком много записей в EXTRD.DAT (больше 300)"},
      {"array", {"x = [a(i, i)]"}, "Пpогpамма заняла слишком много памяти (больше 300 значений)"},
      {"local", {"local x"}, "Пpогpамма заняла слишком много памяти (больше 300 значений)"},
      {"time", {}, "Пpогpамма пpевысила вpемя исполнения (0.05 с)"},
      {"call",
       {"call more", "goto next", ": more", "printed inside a call", "return", ": next"},
       "Пpогpамма пpевысила pазмеp ответа (4 Кбайт)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    RunLimits limits = small;
    if (c.body.empty()) limits.seconds = 0.05;  // a loop that only counts
    RunEnvironment env = environment(limits);
    VariableTable variables = variable_table_new();
    const RunOutput out = testing::run_source(endless(c.body), variables, env);
    ASSERT_TRUE(out.error);
    EXPECT_TRUE(out.error->message.ends_with("  " + c.error)) << out.error->message;
    EXPECT_TRUE(out.lines.empty());
    EXPECT_FALSE(out.pending_line);
    // The loop ran before it was stopped, and the stores grew by the bound and one check's worth
    // of instructions at most.
    EXPECT_GT(var_get(variables, 'I', '?').number(), 1);
    EXPECT_LT(facts_.headers.size(), 300 + kLookUpEvery);
    EXPECT_LT(extra_.entries.size(), 300 + kLookUpEvery);
    EXPECT_LT(extrd_->record_count, 300 + kLookUpEvery);
    for (const char* name : {"OUT.TXT", "RED.TXT"}) {
      const auto written = platform::read_file(dir_ / name);
      EXPECT_LE(written ? written->size() : 0, small.file_bytes);
    }
  }
}

TEST_F(RunLimitsTest, PrintLinesCountTheirBytesToTheLastOne) {
  // Each line is "|абв   |": 11 bytes (a Cyrillic letter takes two), 13 with its line end.
  const std::vector<std::string> source = {"t = 'абв'", "|^^^^^t|", "|^^^^^t|"};
  struct Case {
    std::uint64_t bound;
    bool passes;
  };
  const Case cases[] = {
      {26, true},   // both lines exactly
      {25, false},  // the second line's end
      {24, false},  // the second line without its end, exactly
      {16, false},  // inside the second line's field
      {12, false},  // the first line's end
      {3, false},   // inside the first line's field
  };
  for (const Case& c : cases) {
    for (const bool encoded : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.bound << (encoded ? " encoded" : " texts"));
      SetUp();
      RunLimits limits;
      limits.answer_bytes = c.bound;
      RunEnvironment env = environment(limits);
      env.encoded_lines = encoded;
      VariableTable variables = variable_table_new();
      const RunOutput out = testing::run_source(source, variables, env);
      EXPECT_FALSE(out.pending_line);
      if (c.passes) {
        EXPECT_FALSE(out.error) << out.error->message;
        if (encoded) {
          EXPECT_EQ(out.encoded.size(), 20u);  // 8 Cp866 bytes and CR LF each
        } else {
          EXPECT_EQ(out.lines.size(), 2u);
        }
        continue;
      }
      ASSERT_TRUE(out.error);
      EXPECT_NE(out.error->message.find("pазмеp ответа"), std::string::npos) << out.error->message;
      EXPECT_TRUE(out.lines.empty());
      EXPECT_TRUE(out.encoded.empty());
    }
  }
}

TEST_F(RunLimitsTest, RunsWithinTheBoundsOrWithoutThemAreLeftAlone) {
  RunLimits limits;
  limits.answer_bytes = 40;
  limits.additions = 5;
  // 5 facts (each a header and two values) and 3 lines of 10 bytes with their line ends, the last
  // store growth coming in the final instructions, after the last check.
  const std::vector<std::string> source = {
      "for i = 1 to 3",         "0123456789",        "endfor",
      "x = [SET('%', 'p', 1)]", "x = [SED('k', 1)]", "fact zz 1"};
  for (const bool bounded : {true, false}) {
    SCOPED_TRACE(bounded);
    SetUp();
    RunEnvironment env = environment(limits);
    if (!bounded) env.limits.reset();
    VariableTable variables = variable_table_new();
    const RunOutput out = testing::run_source(source, variables, env);
    EXPECT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(out.lines.size(), 3u);
  }
  // One fact more than the bound allows is caught when the run ends.
  SetUp();
  limits.additions = 2;
  RunEnvironment env = environment(limits);
  VariableTable variables = variable_table_new();
  const RunOutput out = testing::run_source({"fact zz 1"}, variables, env);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->message.ends_with("фактов (больше 2)")) << out.error->message;

  // Without bounds an endless print loop is stopped only by its cancel check.
  SetUp();
  env = environment(limits);
  env.limits.reset();
  int asked = 0;
  env.cancel_check = [&asked] { return ++asked == 3; };
  const RunOutput unbounded =
      testing::run_source(endless({"a line of the answer"}), variables, env);
  EXPECT_FALSE(unbounded.error);
  EXPECT_GT(unbounded.lines.size(), 40u);
}

// A statement whose work grows with the base ends the run inside itself once the run's time is
// up; over a small base it finishes first.
TEST_F(RunLimitsTest, CostlyStatementsEndWithinThemselves) {
  AccountTree chart;
  const auto facts = [this](int n, bool dates_in_order) {
    facts_.current_year = 2024;
    for (int i = 0; i < n; ++i) {
      const std::vector<ExprValue> values = {ExprValue::of_text("zz"),
                                             ExprValue(static_cast<double>(n - i))};
      ASSERT_TRUE(append_fact(facts_, 2024, 1, dates_in_order ? 1 : 1 + i % 2, values));
    }
  };
  struct Case {
    const char* what;
    std::vector<std::string> source;  // "$ = 1" right after the costly statement
    std::function<void(int)> base;    // n items for the statement to work through
    int large;
  };
  const Case cases[] = {
      {"a facts query",
       {"rewind facts", "total zz ?n", "$ = 1"},
       [&](int n) { facts(n, true); },
       20000},
      {"the sort of the selection",
       {"rewind facts", "select zz ??", "sort buffer 2", "$ = 1"},
       [&](int n) { facts(n, true); },
       300},
      {"a range of dates out of order",
       {"rewind facts 1.02, 1.02", "$ = 1"},
       [&](int n) { facts(n, false); },
       20000},
      {"the removal of a report's extra parameters",
       {"array %", "$ = 1"},
       [this](int n) {
         for (int i = 0; i < n; ++i) {
           ASSERT_TRUE(set_extra_value(extra_, fmt::format("p{} %", i), "", 1.0, 0, 0));
         }
       },
       5000},
      {"the keys of an account loop",
       {"# 50 sort 1", "$ = 1", "#"},
       [&](int n) { chart = testing::chart_with_subaccounts(n); },
       1000},
  };
  for (const Case& c : cases) {
    for (const int n : {3, c.large}) {
      SCOPED_TRACE(::testing::Message() << c.what << ", " << n);
      SetUp();
      c.base(n);
      RunEnvironment env = environment(RunLimits{});
      env.account_tree = &chart;
      EXPECT_EQ(testing::ends_within_itself(c.source, env), n == c.large);
    }
  }
}

}  // namespace
}  // namespace qor
