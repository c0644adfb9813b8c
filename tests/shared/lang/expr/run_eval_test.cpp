#include "shared/lang/expr/run_eval.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "shared/lang/expr/parser.hpp"

namespace qor {

// GoogleTest finds this through argument-dependent lookup, so it stands in qor itself; in the
// unnamed namespace below it would not be found.
void PrintTo(const RunError& e, std::ostream* os) {
  *os << e.message << " (" << e.line << ":" << e.column << ")";
}

namespace {

// A host whose _ERR call fails with its first argument as the message.
class FailingHost final : public EvalHost {
 public:
  explicit FailingHost(const VariableTable& table) : table_(table) {}
  ExprValue get_variable(char32_t c1, char32_t c2) override { return var_get(table_, c1, c2); }
  CallResult call_function(const FunctionCall& call, std::span<const ExprValue> args) override {
    // Reads the first argument unchecked, so a test must pass _ERR at least one; other functions
    // answer 1.
    if (call.upper_name == "_ERR") return std::unexpected(std::string(args[0].text()));
    return ExprValue(1.0);
  }
  std::optional<ExprValue> account_name(std::string_view) override { return std::nullopt; }
  bool account_exists(std::string_view) override { return false; }

 private:
  // Held by reference: the table must outlive the host, and values stored later are seen too.
  const VariableTable& table_;
};

class FakeRun final : public ExprRunContext {
 public:
  FakeRun(EvalHost& host, std::optional<std::string> source) : host_(host), source_(source) {}

  EvalHost& eval_host() override { return host_; }
  std::uint64_t current_line() const override { return 7; }
  std::uint64_t current_column() const override { return 3; }
  std::optional<std::string_view> current_source_line() const override {
    if (!source_) return std::nullopt;
    // The view points into source_, so it is valid only while this run lives.
    return std::string_view(*source_);
  }
  const CompiledExpr* find_expression(std::string_view text) const override {
    auto it = expressions.find(std::string(text));
    return it == expressions.end() ? nullptr : &it->second;
  }

  std::map<std::string, CompiledExpr> expressions;

 private:
  EvalHost& host_;
  std::optional<std::string> source_;
};

// The column is checked apart from the message, because a message kept unplaced, such as
// "Q-вопрос", still carries the run's own column, 3.
struct PlaceCase {
  std::string expression;
  std::optional<std::string> source;
  std::string message;
  std::uint64_t column;
};

TEST(EvalInRun, ErrorsPointAtTheSourceColumn) {
  // Found in the source line, an expression adds its starting column to the error's: 10 + 4 gives
  // 14 for "12/0"; not found, the 4 stands alone. A message without a place gets the expression's
  // length plus four, 13 + 4 = 17 for 'boom'. A "0:" place whose number is missing or overflows
  // falls back to column 3.
  const std::string prefix = "let x := ";  // nine characters before the expression
  const std::vector<PlaceCase> cases = {
      {"12/0", prefix + "12/0 + 1", "7:14 Деление на 0", 14},
      {"12/0", "something else", "7:4 Деление на 0", 4},
      {"12/0", std::nullopt, "7:4 Деление на 0", 4},
      {"[_ERR 'boom']", "elsewhere", "7:17 boom", 17},
      // The position falls behind the end of the line: the last column.
      {"[_ERR 'boom']", prefix + "[_ERR 'boom']", "7:22 boom", 22},
      {"[_ERR ' lead']", "x", "7:18 lead", 18},
      {"[_ERR EM]", "x", "7:13 ", 13},
      {"[_ERR 'Q-вопрос']", "x", "Q-вопрос", 3},
      {"[_ERR '0:abc']", "x", "7:3 abc", 3},
      {"[_ERR '0:+5 x']", "x", "7:5 x", 5},
      {"[_ERR '0:5 x']", "ab [_ERR '0:5 x'] cd", "7:9 x", 9},
      {"[_ERR '0:x y']", "x", "7:3 y", 3},
      {"[_ERR '0: y']", "x", "7:3 y", 3},
      {"[_ERR '0:99999999999999999999 y']", "x", "7:3 y", 3},
      {"[_ERR '12:5 named']", "x", "12:5 named", 3},
      {"[_ERR '12: x']", "x", "7:18 12: x", 18},
  };
  VariableTable table = variable_table_new();
  var_set_text(table, 'E', 'M', "");
  FailingHost host(table);
  for (const PlaceCase& c : cases) {
    FakeRun run(host, c.source);
    const CompiledExpr compiled = compile_expression(c.expression);
    // The expression must compile, so that the error checked below comes from evaluating it.
    ASSERT_EQ(compiled.tag, CompiledExpr::Tag::kCode) << c.expression;
    auto result = eval_in_run(run, compiled);
    ASSERT_FALSE(result) << c.expression;
    EXPECT_EQ(result.error(), (RunError{c.message, 7, c.column})) << c.expression;
  }
}

TEST(EvalNameOrExpression, UsesTheProgramsExpressionsAndCompilesOthers) {
  VariableTable table = variable_table_new();
  var_set_number(table, 'Z', 'Z', 5);
  FailingHost host(table);
  FakeRun run(host, "print zz");
  // The stored "zz" gives 42 while the variable ZZ holds 5, so the result shows which was used:
  // "zz" finds the stored expression, "zz+1" is compiled and reads the variable.
  run.expressions.emplace("zz", compile_expression("40+2"));

  EXPECT_EQ(eval_name_or_expression(run, "zz"), ExprValue(42.0));
  EXPECT_EQ(eval_name_or_expression(run, "zz+1"), ExprValue(6.0));
  EXPECT_EQ(eval_name_or_expression(run, "zz+"),
            std::unexpected(RunError{"7:3 Неожиданный символ", 7, 3}));

  const CompiledExpr slot = compile_expression("2*3");
  // A compiled slot wins over the text; with a null slot the text is looked up, giving 42 again.
  EXPECT_EQ(eval_operand(run, &slot, "zz"), ExprValue(6.0));
  EXPECT_EQ(eval_operand(run, nullptr, "zz"), ExprValue(42.0));
}

TEST(EvalExpressionText, AnswerTexts) {
  struct Case {
    std::string text;
    std::string answer;
  };
  // Compile errors come back without a place. A host message gets the length of the text as its
  // column, 15 for "[_ERR 'Коpень']", and loses a leading blank; "Q-" and "E-03: " messages stay
  // whole, while "E-04: " is placed.
  const std::vector<Case> cases = {
      {"2+", "Неожиданный символ"},
      {"1/0", "0:3 Деление на 0"},
      {"[AB 1]", " Неизвестная функция"},
      {"(1", "Должна идти \")\""},
      {"'abc", " Должна идти '"},
      {"[EA $Q]", " Счет $Q отсутствует"},
      {"[_ERR 'Коpень']", "0:15 Коpень"},
      {"[_ERR ' Нечисловое']", "0:20 Нечисловое"},
      {"[_ERR 'Q-x']", "Q-x"},
      {"[_ERR 'E-03: доступ']", "E-03: доступ"},
      {"[_ERR 'E-04: нет']", "0:18 E-04: нет"},
  };
  const VariableTable table = variable_table_new();
  FailingHost host(table);
  for (const Case& c : cases) {
    auto result = eval_expression_text(c.text, host);
    ASSERT_FALSE(result) << c.text;
    EXPECT_EQ(result.error(), c.answer) << c.text;
  }
  EXPECT_EQ(eval_expression_text("2+3", host), ExprValue(5.0));
}

TEST(ExpressionAnswerError, KeepsKnownFormsAndPositionsTheRest) {
  struct Case {
    std::string message;
    std::string answer;
  };
  // A known form needs its leading blank and full wording: "Счет 60 отсутствует" without the blank
  // gets "0:4 ", as does the cut-off "Должн". An empty account loses its quotes.
  const std::vector<Case> cases = {
      {" Счет \"\" отсутствует", " Счет  отсутствует"},
      {" Счет 60 отсутствует", " Счет 60 отсутствует"},
      {"Счет 60 отсутствует", "0:4 Счет 60 отсутствует"},
      {"", "0:4 "},
      {"Должн", "0:4 Должн"},
      {"0:", "0:"},
  };
  for (const Case& c : cases) EXPECT_EQ(expression_answer_error(c.message, 4), c.answer);
}

}  // namespace
}  // namespace qor
