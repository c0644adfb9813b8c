/*
 * Checks two sets of built-ins over real runs. SED, GED and JF work on EXTRD.DAT in a temporary
 * data directory: SED writes a record, GED reads it back, and JF stores the lines of a journal
 * hook as records; the tests then read the file itself to see what was written. The fact functions
 * report on the select or search statement run before them, over facts that a coefficient program
 * has put into a FactsStore.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/lang/builtins/builtin_run.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/extrd_runtime.hpp"
#include "shared/stores/facts_store.hpp"

namespace qor {
namespace {

using test::EvalCase;
using test::fails;
using test::is;

constexpr std::string_view kUnexpected = "Неожиданный символ";
constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kIntConversion = "Ошибка пpеобpазования к целому ( число > 2147483647 )";

// The record texts of EXTRD.DAT in file order.
std::vector<std::string> extrd_records(const std::filesystem::path& data) {
  // The file is a row of 256-byte records, each with the text length in its first byte and the
  // text in code page 866 after it. An incomplete record at the end is ignored.
  std::vector<std::string> out;
  auto bytes = platform::read_file(data / "EXTRD.DAT");
  // A file that cannot be read gives an empty list, so a test for "nothing written" holds whether
  // the file is absent or empty.
  if (!bytes) return out;
  for (std::size_t at = 0; at + 256 <= bytes->size(); at += 256) {
    out.push_back(cp866_to_string(bytes->substr(at + 1, (*bytes)[at])));
  }
  return out;
}

class ExtrdValuesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(platform::create_directories(data()));
    env_.policy.base_dir = data();
  }
  std::filesystem::path data() const { return folder_.path() / "data"; }

  // Declared before env_ and so destroyed after it: the folder object outlives whatever the
  // environment still holds open inside it.
  qor::testing::TempFolder folder_;
  RunEnvironment env_;
};

TEST_F(ExtrdValuesTest, SedWritesTheRecordsGedReads) {
  // Not opened by the caller: GED has nothing to read until a SED of the run opens the file.
  test::eval_cases(env_, {{"GED('K')", fails(kUnexpected)}});
  // Both statements belong to one run, so GED reads through the file that SED has just opened.
  test::ProgramRun run = test::run_lines(env_, {"AA = [SED('a b', 'x')]", "$ = [GED('a b')]"});
  ASSERT_FALSE(run.error) << *run.error;
  EXPECT_EQ(run.result, ExprValue::of_text("x"));
  EXPECT_NE(env_.stores.opened_extrd, nullptr);  // the run opened the file itself
  // A record is the key, a type letter, "=" and the value, with S for a text and N for a number;
  // the blank in the key became "_".
  EXPECT_EQ(extrd_records(data()), std::vector<std::string>{"a_b S=x"});

  // Keys may be numbers: 7.6 is rounded to 8, and the number 8 and the text '8' then name the same
  // record.
  test::eval_cases(env_, {
                             {"SED('K', 5)", is(0)},
                             {"GED('K')", is(5)},
                             {"SED('K', -0.5)", is(0)},
                             {"GED('K')", is(-0.5)},
                             {"GED('missing')", is(0)},
                             {"SED(7.6, 'семь')", is(0)},
                             {"GED(8)", is("семь")},
                             {"GED('8')", is("семь")},
                             {"SED('t', '')", is(0)},
                             // An empty literal is one blank.
                             {"GED('t')", is(" ")},
                         });
  // The second SED of K rewrote its record.
  EXPECT_EQ(
      extrd_records(data()),
      (std::vector<std::string>{"a_b S=x", "K N=-5.00000000000000e-001", "8 S=семь", "t S= "}));
}

TEST_F(ExtrdValuesTest, WithoutADataDirectoryThereIsNoExtrd) {
  // A separate environment is used because SetUp has given env_ a data directory.
  RunEnvironment env;
  test::eval_cases(env, {{"SED('K', 1)", fails(kUnexpected)}, {"GED('K')", fails(kUnexpected)}});
  EXPECT_EQ(env.stores.opened_extrd, nullptr);
}

// JF returns the first line and stores line k under jf.k and the number of lines under jf.N. An
// empty listing returns "I/O error" but still sets jf.N to 0.
TEST_F(ExtrdValuesTest, JournalListingsGoIntoExtrd) {
  const std::vector<std::string> three = {"CAAA-001 первая", "CAAA-002 вторая", "CAAA-003 третья"};
  std::vector<std::string> asked;
  env_.hooks.journal_hook = [&](std::string_view text, WorkMeter&) {
    asked.emplace_back(text);
    return text == "три" ? three : std::vector<std::string>{};
  };
  test::eval_cases(env_, {
                             {"JF('три')", is("CAAA-001 первая")},
                             {"GED('jf.1')", is("CAAA-001 первая")},
                             {"GED('jf.2')", is("CAAA-002 вторая")},
                             {"GED('jf.3')", is("CAAA-003 третья")},
                             {"GED('jf.N')", is(3)},
                             {"JF('пусто')", is("I/O error")},
                             {"GED('jf.N')", is(0)},
                             {"JF(1)", fails(" Это выpажение должно выдавать стpоку, а не число")},
                         });
  // JF(1) is missing here because a number is refused before the hook is called.
  EXPECT_EQ(asked, (std::vector<std::string>{"три", "пусто"}));
  // Three lines and jf.N make four records; the empty listing rewrote jf.N in place and added
  // none.
  EXPECT_EQ(extrd_records(data()).size(), 4u);
  env_.hooks.journal_hook = nullptr;
  test::eval_cases(env_, {{"JF('три')", is("I/O error")}});
}

TEST_F(ExtrdValuesTest, AHugeListingIsNotFetched) {
  // Each line would become a record of EXTRD.DAT: past the limit nothing is written.
  env_.hooks.journal_hook = [](std::string_view, WorkMeter&) {
    return std::vector<std::string>(100001, "x");
  };
  test::eval_cases(env_, {{"JF('все')", is("I/O error")}});
  EXPECT_TRUE(extrd_records(data()).empty());
  env_.hooks.journal_hook = [](std::string_view, WorkMeter&) {
    return std::vector<std::string>(3000, "строка");
  };
  test::eval_cases(env_, {{"JF('все')", is("строка")}, {"GED('jf.N')", is(3000)}});
  // One record for each of the 3000 lines, plus jf.N.
  EXPECT_EQ(extrd_records(data()).size(), 3001u);
}

TEST(FactResults, AfterFactsStatements) {
  FactsStore facts;
  // The store starts with the prototypes parsed from empty input, so the facts below are written
  // with no prototype supplied by the test.
  facts.prototypes = parse_fact_prototypes({});
  RunEnvironment env;
  test::eval_cases(env, {
                            {"FOUND", is(0)},
                            {"SUCCESS", is(0)},
                            {"SELECTED", is(0)},
                            {"FACT_Y", is(0)},
                            {"FACT_M", is(0)},
                            {"FACT_D", is(0)},
                            {"FACT_F(1)", is("NO ELEM")},
                        });
  // The rows above ran with no facts store at all: the counts and date parts read 0, and a field
  // reads "NO ELEM".
  env.stores.facts = &facts;
  env.policy.coefficient_mode = true;
  // The date variables in force at each fact statement date it, so the first doc gets day 15 and
  // the second day 20.
  test::ProgramRun made = test::run_lines(env, {"yc = 2024", "mc = 3", "dc = 15", "fact doc 1 'a'",
                                                "dc = 20", "fact doc 2 'b' 7", "fact other 3"});
  ASSERT_FALSE(made.error) << *made.error;
  // The facts are made in coefficient mode, but the queries run as report forms over the same
  // store.
  env.policy.coefficient_mode = false;
  // Puts the query and the expression into one program, so that the expression reads the outcome
  // of that very query.
  const auto after = [&](std::string query, std::string expression) {
    test::ProgramRun run = test::run_lines(env, {std::move(query), "$ = [" + expression + "]"});
    EXPECT_FALSE(run.error) << *run.error;
    return run.result;
  };
  struct Case {
    std::string query;
    std::string expression;
    ExprValue value;
  };
  // The select finds both doc facts, and FACT_D then gives 20, the day of the second. For "fact
  // doc 2 'b' 7" the fields count from the name: 1 is doc, 2 is 2, 3 is "b" and 4 is 7. Index 0
  // gives their number, 4, index 4.4 rounds to 4, and index 5 is past the end.
  const std::vector<Case> cases = {
      {"select doc ??", "SELECTED", ExprValue(2.0)},
      {"select doc ??", "FOUND", ExprValue(2.0)},
      {"select doc ??", "SUCCESS", ExprValue(1.0)},
      {"select doc ??", "FACT_Y", ExprValue(2024.0)},
      {"select doc ??", "FACT_M", ExprValue(3.0)},
      {"select doc ??", "FACT_D", ExprValue(20.0)},
      {"search doc 2", "FACT_F(0)", ExprValue(4.0)},
      {"search doc 2", "FACT_F(3)", ExprValue::of_text("b")},
      {"search doc 2", "FACT_F(4)", ExprValue(7.0)},
      {"search doc 2", "FACT_F(4.4)", ExprValue(7.0)},
      {"search doc 2", "FACT_F(5)", ExprValue::of_text("NO ELEM")},
      {"search doc 2", "FACT_D", ExprValue(20.0)},
      {"search nothing", "FOUND", ExprValue(0.0)},
      {"search nothing", "SUCCESS", ExprValue(0.0)},
      {"search nothing", "FACT_F(1)", ExprValue::of_text("NO ELEM")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(after(c.query, c.expression), c.value) << c.query << " / " << c.expression;
  }
  // An index must be a number that fits a 32-bit signed integer; 3000000000 exceeds 2147483647 and
  // fails the run instead of giving "NO ELEM".
  test::eval_cases(env, {
                            {"FACT_F('1')", fails(kNotNumber)},
                            {"FACT_F(3000000000)", fails(kIntConversion)},
                        });
}

}  // namespace
}  // namespace qor
