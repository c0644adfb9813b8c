/*
 * Checks the evaluation host used when no chart of accounts is at hand. SimpleEvalHost answers
 * from a variable table and a user name; the first test reads its results with error positions,
 * the next asks it directly, and eval_simple is then shown to return the bare message. The last
 * test holds this host and the built-ins of a full run to the same answers, so a change to VER,
 * USER, SQRT or WN has to hold in both.
 */
#include "shared/lang/builtins/simple_host.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/lang/builtins/builtin_run.hpp"
#include "shared/lang/expr/eval_cases.hpp"
#include "shared/lang/expr/parser.hpp"
#include "shared/text/number_words.hpp"

namespace qor {
namespace {

using expr_testing::expect_results;
using expr_testing::render;
using expr_testing::sample_table;

TEST(SimpleEvalHost, KnowsFourFunctions) {
  const VariableTable table = sample_table();
  SimpleEvalHost host(table, "Иванов");
  // Taken from the library function, so the cases test what WN adds to the words and not their
  // spelling.
  const std::string words21 = number_in_words(21, true);
  // The number after @ counts characters up to and including the closing bracket. In parentheses
  // the second argument of WN belongs to the call: text is cut to ten characters and 2.5 rounds to
  // 3. Without them the comma starts another value, printed as 2.5.
  expect_results(host, {
                           {"[VER]", "4.4"},
                           {"[user]", "'Иванов'"},
                           {"[SQRT 4]", "2"},
                           {"[SQRT -1]", "E:Коpень из отpицательного числа@9"},
                           {"[SQRT 'x']", "E: Нечисловое значение в аpифметической опеpации@10"},
                           {"[WN 21]", "'" + words21 + "'"},
                           {"[WN(21, 'рублей и копеек')]", "'" + words21 + "рублей и к'"},
                           {"[WN(21, 2.5)]", "'" + words21 + "3'"},
                           {"[WN 21, 2.5]", "'" + words21 + "2.5'"},
                           {"[WN 'x']", "E: Нечисловое значение в аpифметической опеpации@8"},
                           {"[F 1]", "E:Неожиданный символ@5"},
                           {"[X]", "E:Неожиданный символ@3"},
                           {"[EA $Q]", "E:Неожиданный символ@7"},
                           {"[OP 60, $Q] ", "E:Неожиданный символ@11"},
                       });
}

TEST(SimpleEvalHost, AccountReferencesYieldTheirFallback) {
  const VariableTable table = sample_table();
  SimpleEvalHost host(table, "");
  const CompiledExpr compiled = compile_expression("[EA abc]");
  const AccountRef& ref = compiled.items.front().account_ref();
  EXPECT_EQ(host.account_name(ref.query), std::nullopt);
  // There is no chart to consult, so even an unknown account counts as present, while its name
  // stays absent.
  EXPECT_TRUE(host.account_exists("$NOSUCH"));
}

TEST(EvalSimple, GivesTheMessageWithoutPosition) {
  VariableTable table = variable_table_new();
  var_set_number(table, 'A', 'B', 5);
  struct Case {
    std::string text;
    std::string result;
  };
  const std::vector<Case> cases = {
      {"AB + 1", "6"},
      {"[USER]", "'петр'"},
      {"2+", "E:Неожиданный символ"},
      {"1/0", "E:0:3 Деление на 0"},
      {"[AB 1]", "E: Неизвестная функция"},
  };
  for (const Case& c : cases) {
    auto r = eval_simple(c.text, table, "петр");
    std::string got;
    if (!r) {
      got = "E:" + r.error();
    } else {
      // Quotes keep a text such as '6' apart from the number 6.
      got = r->is_text() ? "'" + std::string(r->text()) + "'" : fmt::format("{}", r->number());
    }
    EXPECT_EQ(got, c.result) << c.text;
  }
}

// The four built-ins E answers without a chart are the rows' own: E without a chart, a program
// run as a report form and one run as a posting description's coefficient program give the same
// answer, errors as well as values.
TEST(SimpleEvalHost, AnswersAsTheRunsDo) {
  const VariableTable table = variable_table_new();
  RunEnvironment form;
  form.request.user_name = "петр";
  RunEnvironment posting = form;
  posting.policy.coefficient_mode = true;
  for (const std::string text :
       {"VER", "USER", "SQRT 6.25", "SQRT -0.5", "SQRT 'x'", "WN 21", "WN(7, 'рублей и копеек')",
        "WN(7, 'ab' + 'ж')", "WN(7, 2.5)", "WN(7, '')", "WN 'x'"}) {
    // Brackets are added for eval_simple only; eval_in is given the bare call.
    const auto simple = eval_simple("[" + text + "]", table, "петр");
    for (RunEnvironment* env : {&form, &posting}) {
      const char* where = env == &form ? " in a form" : " in a posting";
      const auto in_run = test::eval_in(*env, text);
      if (simple) {
        EXPECT_EQ(render(in_run), render(simple)) << text << where;
      } else {
        // A run's error carries its place; the message is the same.
        EXPECT_TRUE(!in_run && test::same_error(in_run.error(), simple.error()))
            << text << where << " gave " << render(in_run) << ", not " << render(simple);
      }
    }
  }
}

}  // namespace
}  // namespace qor
