/*
 * Runs compiled expressions against several hosts and compares the rendered values or errors. A
 * text goes through compile_expression, then eval_compiled turns to the EvalHost for variables,
 * calls and account references. TableEvalHost answers from a variable table, while RecordingHost
 * also logs calls and existence questions, so tests can check what was asked and in which order.
 * The logs grow through a whole case list, so their expected contents depend on the order of the
 * cases.
 */
#include "shared/lang/expr/eval_expr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared/lang/expr/builtin_row.hpp"
#include "shared/lang/expr/eval_cases.hpp"
#include "shared/lang/expr/parser.hpp"

namespace qor {
namespace {

using expr_testing::expect_results;
using expr_testing::render;
using expr_testing::sample_table;

// A host that records what it is asked; other calls echo their first argument, _EVAL runs a nested
// evaluation while the outer one holds its stack.
class RecordingHost final : public EvalHost {
 public:
  // Keeps a reference, so the table must outlive the host.
  explicit RecordingHost(const VariableTable& table) : table_(table) {}

  ExprValue get_variable(char32_t c1, char32_t c2) override { return var_get(table_, c1, c2); }
  CallResult call_function(const FunctionCall& call, std::span<const ExprValue> args) override {
    // Logged before any branch, so failing calls count too; the form is name#code/argument count.
    calls.push_back(fmt::format("{}#{}/{}", call.upper_name, call.code, args.size()));
    if (call.upper_name == "_EVAL") {
      const CompiledExpr inner = compile_expression("2*3 + AB");
      // Re-enters the evaluator with this same host: with AB at 5 the inner value is 6 + 5 = 11,
      // so an argument of 2 gives 22.
      auto value = eval_compiled(inner, *this);
      // A call's error is a message alone, so the inner position is dropped here.
      if (!value) return std::unexpected(value.error().message);
      return ExprValue(value->number() * args[0].number());
    }
    if (call.upper_name == "_FAIL") return std::unexpected(std::string("Q-вопрос"));
    return args.empty() ? ExprValue() : args[0];
  }
  // An empty optional makes the evaluator use the fallback stored in the reference, such as the
  // number 60 of [EA 60].
  std::optional<ExprValue> account_name(std::string_view query) override {
    if (query == "$D") return ExprValue::of_text("601");
    if (query == "#") return ExprValue::of_text("41");
    return std::nullopt;
  }
  bool account_exists(std::string_view query) override {
    // Logged before the answer, so refused queries appear in the list as well.
    exists_asked.emplace_back(query);
    return query == "$D" || query == "60";
  }

  std::vector<std::string> calls;
  std::vector<std::string> exists_asked;

 private:
  const VariableTable& table_;
};

TEST(EvalCompiled, Operators) {
  const VariableTable table = sample_table();
  TableEvalHost host(table);
  // Unary minus covers the whole product after it, so -7 % 3 is -(7 % 3); (0-7) % 3 has a truly
  // negative left operand, whose sign the remainder takes. Text operands are refused before a zero
  // divisor is noticed. Equality ignores case and trailing spaces and tolerates a difference of
  // 0.000001, while ordering heeds case and the exact number, so 1 = 1.000001 and 1 < 1.000001
  // both hold. ~'' gives 0 because '' compiles to a single space. IN includes both bounds and does
  // not swap reversed ones.
  expect_results(host,
                 {
                     {"1+2*3", "7"},
                     {"-2*3+1", "-5"},
                     {"-7 % 3", "-1"},
                     {"7 % (0-3)", "1"},
                     {"(0-7) % 3", "-1"},
                     {"2 - 3 - 4", "-5"},
                     {"AB * 2", "10"},
                     {"TX + 'd'", "'abcd'"},
                     {"7 % 0", "E:0:5 Деление на 0@5"},
                     {"7 / 0", "E:0:5 Деление на 0@5"},
                     {"1/0", "E:0:3 Деление на 0@3"},
                     {"1/(0-0)", "E:0:7 Деление на 0@7"},
                     {"'a' + 1", "E:0:7 Сложение стpоки с числом@7"},
                     {"1 + 'a'", "E:0:7 Сложение стpоки с числом@7"},
                     {"'a' * 1", "E:0:7 Нечисловое значение в аpифметической опеpации@7"},
                     {"'a' - 'b'", "E:0:9 Нечисловое значение в аpифметической опеpации@9"},
                     {"-'a'", "E:0:4 Нечисловое значение в аpифметической опеpации@4"},
                     {"'a' / 0", "E:0:7 Нечисловое значение в аpифметической опеpации@7"},
                     {"1 = 'a'", "0"},
                     {"1 <> 'a'", "1"},
                     {"1 < 'a'", "E:0:7 Число сpавнивается со стpокой@7"},
                     {"TX >= 1", "E:0:7 Число сpавнивается со стpокой@7"},
                     {"EM = 'x'", "1"},
                     {"EM <> 'x'", "0"},
                     {"'abc' = ''", "0"},
                     {"'A' = 'a'", "1"},
                     {"'с' = 'C'", "1"},
                     {"'ab' = 'ab  '", "1"},
                     {"'A' < 'a'", "1"},
                     {"'a' < 'A'", "0"},
                     {"'я' > 'z'", "1"},
                     {"'ab' < 'abc'", "1"},
                     // Cp866 order, not UTF-8's: Ё lies after я there, before А here, and
                     // the two texts part inside a character's bytes.
                     {"'Ё' > 'я'", "1"},
                     {"'ЖЁ' > 'ЖА'", "1"},
                     {"'abcdefghЁ' > 'abcdefghя'", "1"},
                     {"'abcdefgh1' < 'abcdefgh2'", "1"},
                     {"'abcdefghij' > 'abcdefgh'", "1"},
                     {"'Жa' < 'Жb'", "1"},
                     {"'ab' >= 'abc'", "0"},
                     {"'b' <= 'abc'", "0"},
                     {"1 = 1.000001", "1"},
                     {"1 <> 1.000001", "0"},
                     {"1 >= 1.000001", "0"},
                     {"1 < 1.000001", "1"},
                     {"1 <= 1", "1"},
                     {"~0", "1"},
                     {"~(0 & 5)", "1"},
                     {"~EM", "1"},
                     {"~'x'", "0"},
                     {"~''", "0"},
                     {"1 | 0", "1"},
                     {"0 | EM", "0"},
                     {"'x' & 1", "1"},
                     {"5 IN 5 .. 5", "1"},
                     {"5 IN 6 .. 4", "0"},
                     {"'a' IN 1..2", "E:0:11 Нечисловое значение в аpифметической опеpации@11"},
                 });
}

// "open 1 + (2 + ( ... + (n + inner) ... ))": every number waits on the stack until the innermost
// value is known, so the stack is n + 1 deep.
std::string nested_sum(int n, std::string_view inner) {
  // For n = 2 and AB this builds 1 + (2 + (AB)), worth n(n+1)/2 plus the inner value.
  std::string text;
  for (int i = 1; i <= n; ++i) text += fmt::format("{} + (", i);
  text += inner;
  text.append(static_cast<std::size_t>(n), ')');
  return text;
}

TEST(EvalCompiled, DeepExpressionsKeepEveryValue) {
  const VariableTable table = sample_table();
  TableEvalHost host(table);
  std::string joined = "TX";
  // Each round puts a digit in front, so the last one, for i = 40, ends up leftmost; expected
  // therefore counts down from 40.
  for (int i = 1; i <= 40; ++i) joined = fmt::format("'{}' + ({})", i % 10, joined);
  std::string expected;
  for (int i = 40; i >= 1; --i) expected += static_cast<char>('0' + i % 10);
  // 15 and 16 levels hold 16 and 17 values on the stack, and give 120 + 5 and 136 + 5.
  expect_results(host, {
                           {nested_sum(15, "AB"), "125"},
                           {nested_sum(16, "AB"), "141"},
                           {nested_sum(40, "AB"), "825"},
                           {joined, "'" + expected + "abc'"},
                       });
}

TEST(EvalCompiled, AccountReferencesAskTheHost) {
  const VariableTable table = sample_table();
  RecordingHost host(table);
  // *TX and *NN put the variable's value in the query, so the host is asked about abc and 60,
  // while the error still shows *TX. *NN passes the check but gets no name from this host, so its
  // fallback 0 is the result. The unchecked name abc falls back to the variable AB, hence 5.
  expect_results(host, {
                           {"[EA $D]", "'601'"},
                           {"[EA $Q]", "E: Счет \"$Q\" отсутствует@6"},
                           {"[EA 60]", "60"},
                           {"[EA abc]", "5"},
                           {"[EA #]", "'41'"},
                           {"[EA *TX]", "E: Счет \"*TX\" отсутствует@7"},
                           {"[EA *NN]", "0"},
                           {"[EX $Q]", "0"},
                           {"[EA %x]", "0"},
                       });
  // Only checked references ask whether the account exists; a variable query asks its value.
  EXPECT_EQ(host.exists_asked, (std::vector<std::string>{"$D", "$Q", "abc", "60"}));
}

TEST(EvalCompiled, CallsGetTheirCodeAndArgumentsInOrder) {
  const VariableTable table = sample_table();
  RecordingHost host(table);
  // EA echoes its first argument, so 'a' + 'c' shows the order was kept. A message from the host
  // gains the position past the call's closing bracket. 45 is 1 + 22 * 2, and 487 is 465, the sum
  // of 1 to 30, plus 22.
  expect_results(
      host, {
                {"[EA 'a' 'b'] + 'c'", "'ac'"},
                {"[_FAIL 1]", "E:Q-вопрос@9"},
                // The inner evaluation takes a stack of its own while the outer one holds 1 and 2.
                {"1 + [_EVAL 2] * 2", "45"},
                // The arguments of a call deep in a long expression stay in place while it runs.
                {nested_sum(30, "[_EVAL 2]"), "487"},
            });
  // Stops the test if the count is off, since the lines below index the list.
  ASSERT_EQ(host.calls.size(), 4u);
  EXPECT_EQ(host.calls[0], fmt::format("EA#{}/2", static_cast<int>(BuiltinCode::kEA)));
  EXPECT_EQ(host.calls[2], "_EVAL#-1/1");
}

// A variable alone, or two numbers or variables with a binary operator, take a shorter way with a
// host that lends its table; what they give is what the general way gives without one.
TEST(EvalCompiled, ShapedExpressionsAnswerAsTheGeneralWay) {
  const VariableTable table = sample_table();
  TableEvalHost lending(table);
  RecordingHost general(table);
  // Errors are compared too, message and position, so both ways must also fail alike, as with AB /
  // 0.
  for (const std::string text :
       {"AB",       "TX",      "EM",       "ZZ",      "AB + NN", "AB - 1",        "1 - AB",
        "AB * NN",  "AB / 0",  "AB / 2",   "AB % 2",  "7 % 0",   "AB = 5.000001", "AB = 5.1",
        "AB <> 5",  "AB < NN", "AB >= NN", "AB <= 5", "AB > 5",  "AB & 0",        "AB | 0",
        "EM | 0",   "TX + TX", "TX + 1",   "AB + TX", "TX = TX", "AB = TX",       "TX < AB",
        "TX >= TX", "TX & 1"}) {
    const CompiledExpr compiled = compile_expression(text);
    ASSERT_EQ(compiled.tag, CompiledExpr::Tag::kCode) << text;
    EXPECT_NE(compiled.shape, CompiledExpr::Shape::kGeneral) << text;
    EXPECT_EQ(render(eval_compiled(compiled, lending)), render(eval_compiled(compiled, general)))
        << text;
  }
  // A third operand or a unary operator is enough to need the general way.
  EXPECT_EQ(compile_expression("AB + NN * 2").shape, CompiledExpr::Shape::kGeneral);
  EXPECT_EQ(compile_expression("-AB").shape, CompiledExpr::Shape::kGeneral);
}

// A host that must never be asked: constants are answered without it.
class RefusingHost final : public EvalHost {
 public:
  ExprValue get_variable(char32_t, char32_t) override {
    // ADD_FAILURE marks the test as failed but does not return, so a dummy value follows.
    ADD_FAILURE();
    return {};
  }
  CallResult call_function(const FunctionCall&, std::span<const ExprValue>) override {
    ADD_FAILURE();
    return ExprValue();
  }
  std::optional<ExprValue> account_name(std::string_view) override {
    ADD_FAILURE();
    return std::nullopt;
  }
  bool account_exists(std::string_view) override {
    ADD_FAILURE();
    return false;
  }
};

TEST(EvalCompiled, ConstantNeverAsksTheHost) {
  RefusingHost host;
  EXPECT_EQ(render(eval_compiled(compile_expression("'a'+'b'"), host)), "'ab'");
}

TEST(TableEvalHost, KnowsNoFunctionAndEveryAccount) {
  const VariableTable table = sample_table();
  TableEvalHost host(table);
  // Calls that compile still fail when evaluated with this host, at the position past their
  // closing bracket.
  expect_results(host, {
                           {"[VER]", "E:Неожиданный символ@5"},
                           {"[SQRT 4]", "E:Неожиданный символ@8"},
                           {"AB + NN", "65"},
                       });
  // With no name given, a reference uses its fallback, and an unknown code still passes the
  // existence check.
  EXPECT_EQ(host.account_name("60"), std::nullopt);
  EXPECT_TRUE(host.account_exists("$NOSUCH"));
}

}  // namespace
}  // namespace qor
