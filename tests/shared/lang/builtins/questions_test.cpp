/*
 * Checks the built-ins that put a question to the user of a program: IM, IR, IS, IY and IA. An
 * answer waiting in input_lines is consumed and turned into the value; with none left the run
 * stops with an error whose text, starting with Q-, is the question itself. The first test covers
 * wording and conversion one expression at a time, the second the order in which several questions
 * take their answers and the refusal when input is disabled.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/base/trees/account_tree.hpp"
#include "shared/lang/builtins/builtin_run.hpp"

namespace qor {
namespace {

using test::fails;
using test::is;

constexpr std::string_view kDisabled = "NULLCG: Standart Input is disabled";
constexpr std::string_view kNotText = " Это выpажение должно выдавать стpоку, а не число";
constexpr std::string_view kNotNumber = " Нечисловое значение в аpифметической опеpации";

// Node 0 is the root and its own parent; 60A sits under it at index 1, so the child index and the
// push order must agree.
AccountTree small_chart() {
  std::vector<AccountNode> nodes(1);
  nodes[0].parent = 0;
  AccountNode a;
  a.parent = 0;
  a.code = "60A";
  nodes[0].children.push_back(1);
  nodes.push_back(a);
  return AccountTree(std::move(nodes));
}

struct QuestionCase {
  std::string expression;
  std::vector<std::string> answers;
  test::Expected expected;
};

TEST(Questions, AskedWhenNoAnswerIsLeft) {
  const AccountTree chart = small_chart();
  // IM names its options last to first with the heading at the end, and drops a blank heading but
  // keeps a blank option. IR rounds its precision, 1.6 to 2, and shows 2.5 as 3 at precision -1.
  // Of the answers tried for IY, just the exact text 0 gives 0. IA squeezes ' 6 0a ' to 60A and
  // refuses 99 without asking, yet returns the answer 51 though the chart lacks it.
  const std::vector<QuestionCase> cases = {
      {"IM('Выбор', 'a', 'b', 'c')", {}, fails("Q-M: ·c·b·a·Выбор·")},
      {"IM('   ', 'a', 'b')", {}, fails("Q-M: ·b·a·")},
      {"IM('Выбор', ' ')", {}, fails("Q-M: · ·Выбор·")},
      {"IM('Выбор', 'a', 'b', 'c')", {"2"}, is(2)},
      {"IM('Выбор', 'a')", {"два"}, is(0)},
      {"IM('Выбор', 1)", {"1"}, fails(kNotText)},
      {"IR('Сумма', 2.5, 2)", {}, fails("Q-R: ·Сумма·2.50·2·")},
      {"IR('Сумма', 2.5, -1)", {}, fails("Q-R: ·Сумма·3·-1·")},
      {"IR('Сумма', 2.5, 1.6)", {}, fails("Q-R: ·Сумма·2.50·2·")},
      {"IR('Сумма', 2.5, 2)", {"  12.5"}, is(12.5)},
      // The default's decimals do not grow with the asked precision.
      {"IR('Сумма', 2.5, 1000000000)",
       {},
       fails("Q-R: ·Сумма·2.5" + std::string(29, '0') + "·1000000000·")},
      {"IR('Сумма', 2.5, 2)", {"12,5"}, is(0)},
      {"IR('Сумма', 2.5, 2)", {"12 "}, is(0)},
      {"IR(1, 2.5, 2)", {}, fails(kNotText)},
      {"IR('Сумма', '2.5', 2)", {}, fails(kNotNumber)},
      {"IS('Имя', 'Иван', 20)", {}, fails("Q-S: ·Имя·Иван·20·")},
      {"IS('Имя', 'Иван', 19.5)", {"Петр"}, is("Петр")},
      {"IS('Имя', 5, 20)", {}, fails(kNotText)},
      {"IY('Согласны?')", {}, fails("Q-Y: Согласны?")},
      {"IY(5)", {}, fails("Q-Y: ")},
      {"IY('?')", {"0"}, is(0)},
      {"IY('?')", {"00"}, is(1)},
      {"IY('?')", {" 0"}, is(1)},
      {"IY('?')", {"нет"}, is(1)},
      {"IY('?')", {""}, is(1)},
      {"IA(' 6 0a ')", {}, fails("Q-A: ·60A·")},
      {"IA('60A')", {"51"}, is("51")},
      {"IA('99')", {"51"}, fails(" Счет \"99\" отсутствует")},
  };
  for (const QuestionCase& c : cases) {
    RunEnvironment env;
    env.stores.account_tree = &chart;
    env.request.input_lines.input_enabled = true;
    env.request.input_lines.lines = c.answers;
    auto r = test::eval_in(env, c.expression);
    const bool ok = c.expected.value
                        ? r.has_value() && *r == *c.expected.value
                        : !r.has_value() && test::same_error(r.error(), c.expected.error);
    EXPECT_TRUE(ok) << c.expression << " gave " << test::shown(r);
    // A question passes without the place of the statement.
    if (!r && c.expected.error.starts_with("Q-")) {
      EXPECT_EQ(r.error(), c.expected.error);
      EXPECT_TRUE(env.request.input_lines.asked) << c.expression;
    }
  }
}

TEST(Questions, AnswersAreTakenInOrder) {
  RunEnvironment env;
  env.request.input_lines.input_enabled = true;
  env.request.input_lines.lines = {"Петр"};
  test::ProgramRun run =
      test::run_lines(env, {"AA = [IS('Имя', '', 10)]", "BB = [IS('Еще', '', 5)]"});
  // The first IS used up the sole answer, so the second becomes the error; its empty default shows
  // as one blank.
  EXPECT_EQ(run.error, std::optional<std::string>("Q-S: ·Еще· ·5·"));
  EXPECT_EQ(env.request.input_lines.read_position, 1u);

  env.request.input_lines.lines = {"1", "Да"};
  // The position survives between runs of one environment; left at 1, IM would be handed Да
  // instead of 1.
  env.request.input_lines.read_position = 0;
  run = test::run_lines(env, {"AA = [IM('м', 'x')]", "$ = [IS('п', '', 2)]"});
  EXPECT_EQ(run.error, std::nullopt);
  EXPECT_EQ(run.result, ExprValue::of_text("Да"));

  RunEnvironment off;
  off.request.input_lines.lines = {"1"};
  test::eval_cases(off, {{"IY('?')", fails(kDisabled)}, {"IM('м', 'a')", fails(kDisabled)}});
  // A refused question must neither mark itself as asked nor use up the waiting line.
  EXPECT_FALSE(off.request.input_lines.asked);
  EXPECT_EQ(off.request.input_lines.read_position, 0u);
}

}  // namespace
}  // namespace qor
