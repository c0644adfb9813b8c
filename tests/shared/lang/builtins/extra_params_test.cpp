/*
 * Checks SET, PLUS and GET, which write and read extra parameters held in an ExtraStore under a
 * parameter name and an account. Programs are really compiled and run, and the store outlives each
 * run, so a later GET sees an earlier SET. One test covers report forms, which may write only to
 * the account %, the other coefficient files, which write to ordinary accounts under the date in
 * MC and DC. The helper stored looks into the store directly, so the written date is checked
 * without relying on GET.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/lang/builtins/builtin_run.hpp"
#include "shared/stores/extra_store.hpp"

namespace qor {
namespace {

using test::EvalCase;
using test::fails;
using test::is;

constexpr std::string_view kUnexpected = "Неожиданный символ";
constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";
constexpr std::string_view kPercentInCoefficients =
    " Функции SET и PLUS в файлах-коэффицентах не должны сочетаться со счетом %";
// The counterpart of the message above: which one applies depends on coefficient_mode, and each
// mode refuses what the other accepts.
constexpr std::string_view kPercentOnly =
    " Функции SET и PLUS пpименимы в отчетных фоpмах только в сочетании со счетом %";
constexpr std::string_view kTypes = " Несовместимые типы слагаемых в функции PLUS";
constexpr std::string_view kMonthAbove = " Номеp месяца выше гpаницы отчетного пеpиода";

// The value stored under the name as of the month and day: a number, a text, or none.
std::optional<ExprValue> stored(const ExtraStore& store, std::string_view name, std::uint64_t month,
                                std::int32_t day) {
  auto found = extra_value_at(store, name, month, day);
  if (!found) return std::nullopt;
  // A text value is marked by a number within this narrow band, and its content is then in the
  // text field; a number outside the band is the value itself.
  if (found->number > 3.14e27 && found->number < 3.15e27) return ExprValue(found->text);
  return ExprValue(found->number);
}

TEST(ExtraParams, ReportFormsWriteOnlyThePercentAccount) {
  ExtraStore store;
  RunEnvironment env;
  test::eval_cases(env, {
                            {"SET('%', 'p', 1)", fails(kUnexpected)},
                            {"PLUS('%', 'p', 1)", fails(kUnexpected)},
                            {"GET('%', 'p')", fails(kUnexpected)},
                        });
  // Until the store is attached all three functions fail as unexpected symbols, so the rows above
  // must run before this line.
  env.stores.extra_store = &store;
  test::eval_cases(env, {
                            {"SET(' % ', 'сумма итог', 5)", is(0)},
                            {"GET('%', 'сумма итог')", is(5)},
                            {"GET('%', 'сумма_итог')", is(5)},
                            {"SET('%%', 'p', 1)", fails(kPercentOnly)},
                            {"SET('60', 'p', 1)", fails(kPercentOnly)},
                            {"PLUS('%', 'сумма итог', 2)", is(0)},
                            {"GET('%', 'сумма итог')", is(7)},
                            {"PLUS('%', 'сумма итог', 'x')", fails(kTypes)},
                            {"PLUS('%', 'новый', 'текст')", is(0)},
                            {"GET('%', 'новый')", is("текст")},
                            {"PLUS('%', 'новый', ' еще')", is(0)},
                            {"GET('%', 'новый')", is("текст еще")},
                            {"PLUS('%', 'новый', 2)", fails(kTypes)},
                            {"SET('%', 'ноль', 0)", is(0)},
                            {"GET('%', 'ноль')", is(0)},
                            {"GET('%', 'никогда')", is(0)},
                            {"GET('%', 'сумма итог', -3)", is(7)},
                            {"GET('%', 'сумма итог', '1')", fails(kNotNumber)},
                            {"GET('%', 'сумма итог', 1, 'x')", fails(kNotNumber)},
                        });
  // Names: blanks of the parameter become "_", blanks of the account are dropped.
  EXPECT_EQ(stored(store, "сумма_итог %", 0, 0), ExprValue(7.0));
  // The values are already there as of month 0, day 0, so the report form wrote them without a
  // later date.
  EXPECT_EQ(stored(store, "новый %", 0, 0), ExprValue::of_text("текст еще"));
}

TEST(ExtraParams, CoefficientFilesWriteDatedValuesOfAccounts) {
  ExtraStore store;
  RunEnvironment env;
  env.stores.extra_store = &store;
  env.policy.coefficient_mode = true;
  // Returns only the error, so nullopt means that the source both compiled and ran.
  const auto run = [&](std::vector<std::string> source) {
    test::ProgramRun r = test::run_lines(env, source);
    return r.error ? std::optional<std::string>(*r.error) : std::nullopt;
  };
  EXPECT_EQ(run({"mc = 3", "dc = 10", "$ = [SET('6 0', 'цена', 2.5)]"}), std::nullopt);
  EXPECT_EQ(stored(store, "цена 60", 3, 10), ExprValue(2.5));
  EXPECT_EQ(stored(store, "цена 60", 3, 9), std::nullopt);
  // PLUS starts from the value in force on its date: 2.5 from day 10 plus 1 gives 3.5. The sum is
  // stored under day 12, and day 11 still reads 2.5.
  EXPECT_EQ(run({"mc = 3", "dc = 12", "$ = [PLUS(60, 'цена', 1)]"}), std::nullopt);
  EXPECT_EQ(stored(store, "цена 60", 3, 12), ExprValue(3.5));
  EXPECT_EQ(stored(store, "цена 60", 3, 11), ExprValue(2.5));
  // A month below 1 dates the value before the year.
  EXPECT_EQ(run({"mc = -2", "dc = 1", "$ = [SET(60, 'вход', 9)]"}), std::nullopt);
  EXPECT_EQ(stored(store, "вход 60", 0, 1), ExprValue(9.0));

  // GET with two arguments reads as of MC and DC; with a month as of its day 31.
  test::ProgramRun got = test::run_lines(env, {"mc = 3", "dc = 11", "$ = [GET(60, 'цена')]"});
  ASSERT_FALSE(got.error) << *got.error;
  EXPECT_EQ(got.result, ExprValue(2.5));
  test::eval_cases(env, {
                            {"GET(60, 'цена', 3)", is(3.5)},
                            {"GET(60, 'цена', 3, 10)", is(2.5)},
                            {"GET(60, 'цена', 2)", is(0)},
                        });

  // The account is recognised as % even with a blank before it. Months are refused from 13 on, and
  // 300 checks that a number too large for one byte does not wrap round to a valid month.
  const std::vector<std::pair<std::vector<std::string>, std::string_view>> refused = {
      {{"mc = 3", "$ = [SET('%', 'p', 1)]"}, kPercentInCoefficients},
      {{"mc = 3", "$ = [PLUS(' %', 'p', 1)]"}, kPercentInCoefficients},
      // A month the base cannot hold is refused before anything is stored.
      {{"mc = 13", "$ = [SET(60, 'p', 1)]"}, kMonthAbove},
      {{"mc = 300", "$ = [PLUS(60, 'p', 1)]"}, kMonthAbove},
  };
  for (const auto& [source, message] : refused) {
    const std::optional<std::string> error = run(source);
    EXPECT_TRUE(error && test::same_error(*error, message))
        << source.back() << ": " << error.value_or("no error");
  }
  // The lookup takes the latest value up to the given date, so asking for month 255 shows that no
  // refused program left a value in any earlier month either.
  EXPECT_EQ(stored(store, "p 60", 255, 31), std::nullopt);
  // Month 12, day 31 is accepted, which places the limit exactly between 12 and 13.
  EXPECT_EQ(run({"mc = 12", "dc = 31", "$ = [SET(60, 'p', 1)]"}), std::nullopt);
  EXPECT_EQ(stored(store, "p 60", 12, 31), ExprValue(1.0));
}

}  // namespace
}  // namespace qor
