/*
 * Runs the built-ins that read an account's properties over a small hand-made chart, and checks
 * text_before_at by itself. SetUp rebuilds tree_ for each fixture test, and run() lends it to an
 * AccountRun, which compiles and runs one expression at a time. The tables hold an expression with
 * the value or message it must give. One test calls the body of EX directly, to pass it arguments
 * that an expression cannot.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/lang/builtins/account_run.hpp"
#include "shared/lang/builtins/accounts.hpp"

namespace qor {
namespace {

// Root "", then 12 (kind "А", two sub-accounts), 41 (kind "П", sub-account 41.1), 60 ("Д"),
// 90 (another kind letter).
class AccountPropertiesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::vector<AccountNode> nodes(1);
    nodes[0].parent = 0;
    const auto add = [&](std::size_t parent, std::string code, Byte kind, std::string name) {
      AccountNode n;
      n.parent = parent;
      n.code = std::move(code);
      n.record.set_attribute(kind);
      n.record.rest.store_name(name);
      // The child's index is the current size, so it must be recorded before the node is pushed.
      // The parent is reached by index, since a push may move the whole vector.
      nodes[parent].children.push_back(nodes.size());
      nodes.push_back(std::move(n));
      return nodes.size() - 1;
    };
    const std::size_t a12 = add(0, "12", kAttributeActive, "Два  слова @ скрыто");
    add(a12, "12.1", 0, "Первый");
    add(a12, "12.2", 0, "@");
    const std::size_t a41 = add(0, "41", kAttributePassive, "Товары");
    add(a41, "41.1", 0, "Склад");
    add(0, "60", kAttributeDebit, "Поставщики");
    add(0, "90", kAttributeNew, "Продажи");
    // The names are stored on the accounts 41 and 12 alone, so NP('41.1',2) can find one only by
    // going up to the parent.
    set_extra_param_name(nodes[a41].record.rest, 2, "Количество");
    set_extra_param_name(nodes[a12].record.rest, 1, "Цена");
    tree_ = AccountTree(std::move(nodes));
  }
  // The result points at tree_, so it must not outlive the fixture. It has no cross matrix, and
  // the working month is 1.
  test::AccountRun run() const { return {&tree_, nullptr, 1}; }

  AccountTree tree_;
};

TEST_F(AccountPropertiesTest, Values) {
  struct Case {
    std::string expression;
    std::optional<double> number;
    std::string text;
  };
  // A row with a number expects a numeric result and its text is not looked at; nullopt expects a
  // text. A name with nothing to show comes out as one blank, as for 12.2, whose name begins with
  // "@".
  const std::vector<Case> cases = {
      {"EX(' 12 ')", 1, ""},
      {"EX('12.3')", 0, ""},
      {"AA(12)", 1, ""},
      {"AA(60)", 0, ""},
      {"AA(41)", -1, ""},
      {"AA(90)", 2, ""},
      {"AS(12)", 2, ""},
      {"AS(60)", 0, ""},
      {"PA('12.2')", std::nullopt, "12"},
      {"PA(60)", std::nullopt, ""},
      {"SA(12,2)", std::nullopt, "12.2"},
      {"SA(12,1.4)", std::nullopt, "12.1"},
      {"N1(' 4 1 ')", std::nullopt, "41"},
      {"N2(12)", std::nullopt, "Два слова"},
      {"N2('12.2')", std::nullopt, " "},
      {"NA(41)", std::nullopt, "41 Товары"},
      {"NP(12)", std::nullopt, "Цена"},
      {"NP('41.1',2)", std::nullopt, "Количество"},  // the names of its account
      {"NP(41,2)", std::nullopt, "Количество"},
      {"NP(41)", std::nullopt, " "},
  };
  const test::AccountRun r = run();
  for (const Case& c : cases) {
    if (c.number) {
      EXPECT_EQ(r.number(c.expression), *c.number) << c.expression;
    } else {
      EXPECT_EQ(r.text(c.expression), c.text) << c.expression;
    }
  }
}

TEST_F(AccountPropertiesTest, Errors) {
  struct Case {
    std::string expression;
    std::string_view message;
  };
  const std::vector<Case> cases = {
      {"AA('12.1')", " Функции AA и AS пpименимы к счетам, а не субсчетам"},
      {"AS('41.1')", " Функции AA и AS пpименимы к счетам, а не субсчетам"},
      {"SA(60,0)", "Номеp субсчета меньше 1"},  // the number is checked first
      {"SA(60,1)", " Счет 60 не имеет субсчетов"},
      {"SA(12,3)", " Нет субсчета с таким номеpом"},
      {"SA(12,'1')", " Нечисловое значение в аpифметической опеpации"},
      {"NP(41,10)", " Номеp паpаметpа вне диапазона 1..10"},
      {"NP(41,0)", " Номеp паpаметpа вне диапазона 1..10"},
      {"N1(77)", " Счет \"77\" отсутствует"},
  };
  const test::AccountRun r = run();
  for (const Case& c : cases) EXPECT_TRUE(r.fails(c.expression, c.message));
}

TEST_F(AccountPropertiesTest, ExLooksUpTextsOnly) {
  // The language passes the words inside EX as texts; a number reaches it only as a value.
  VariableTable variables = variable_table_new();
  RunEnvironment environment;
  environment.stores.account_tree = &tree_;
  CoefficientHost host(std::make_shared<const CompiledProgram>(), variables, environment,
                       ExprValue());
  // The chart does have an account 12, so the 0 below comes from the argument being a number and
  // not from a failed search.
  const std::vector<ExprValue> number{ExprValue(12.0)};
  const std::vector<ExprValue> text{ExprValue::of_text("12")};
  EXPECT_EQ(builtin_body::ex(host, number)->number(), 0);
  EXPECT_EQ(builtin_body::ex(host, text)->number(), 1);
  EXPECT_EQ(builtin_body::ex(host, {})->number(), 0);
}

TEST_F(AccountPropertiesTest, ExWithoutChartIsZero) {
  // Without a chart EX answers 0, while N1 must report the account as missing.
  const test::AccountRun r{nullptr, nullptr, 1};
  EXPECT_EQ(r.number("EX('12')"), 0);
  EXPECT_TRUE(r.fails("N1(12)", " Счет \"12\" отсутствует"));
}

TEST(TextBeforeAtTest, Cases) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The text is cut at the first "@", runs of blanks shrink to one and the trailing blank goes:
  // "Два  слова @ x" becomes "Два  слова " and then "Два слова". If nothing is left, the result is
  // one blank, not an empty text.
  const std::vector<Case> cases = {
      {"Касса", "Касса"}, {"Два  слова @ x", "Два слова"},
      {"a   b  ", "a b"}, {"@только", " "},
      {"", " "},          {"   ", " "},
      {"x@y@z", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(builtin_body::text_before_at(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qor
