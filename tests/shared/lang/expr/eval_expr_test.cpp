#include "shared/lang/expr/eval_expr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "shared/encoding.hpp"
#include "shared/lang/expr/builtin_names.hpp"
#include "shared/text/number_words.hpp"

namespace qor {
namespace {

std::string name_text(const VariableName& v) {
  std::string out;
  utf8_append(v.c1, out);
  utf8_append(v.c2, out);
  return out;
}

// One token per item: numbers as digits, 'text', v:XY, @[display|query|fallback] with "!" when
// checked, [NAME/args], operator characters.
std::string render_items(const std::vector<ExprItem>& items) {
  std::string out;
  for (const ExprItem& item : items) {
    if (!out.empty()) out += ' ';
    switch (item.kind()) {
      case ExprItemKind::kNumber:
        out += fmt::format("{}", std::get<double>(item.payload));
        break;
      case ExprItemKind::kText:
        out += "'" + *std::get<SharedText>(item.payload) + "'";
        break;
      case ExprItemKind::kVariable:
        out += "v:" + name_text(std::get<VariableName>(item.payload));
        break;
      case ExprItemKind::kAccountRef: {
        const auto& ref = std::get<AccountRef>(item.payload);
        std::string query = ref.query_variable ? "*" + name_text(*ref.query_variable) : ref.query;
        std::string fallback = "0";
        if (ref.fallback == AccountRef::Fallback::kNumber) {
          fallback = fmt::format("n{}", ref.fallback_number);
        } else if (ref.fallback == AccountRef::Fallback::kVariable) {
          fallback = "v" + name_text(ref.fallback_variable);
        }
        out +=
            fmt::format("@[{}|{}|{}]{}", ref.display, query, fallback, ref.check_exists ? "!" : "");
        break;
      }
      case ExprItemKind::kCall: {
        const auto& call = std::get<FunctionCall>(item.payload);
        out += fmt::format("[{}/{}]", call.name, call.arg_count);
        break;
      }
      case ExprItemKind::kOperator:
        out += std::get<OperatorItem>(item.payload).op;
        break;
    }
  }
  return out;
}

std::string render_value(const ExprValue& v) {
  return v.is_text() ? "'" + v.text() + "'" : fmt::format("{}", v.number());
}

std::string render(const std::expected<ExprValue, ExprError>& r) {
  if (!r) return fmt::format("E:{}@{}", r.error().message, r.error().position);
  return render_value(*r);
}

struct ParseCase {
  std::string text;
  std::string items;
};

TEST(CompileExpression, PostfixItems) {
  const std::vector<ParseCase> cases = {
      {"1+2*3", "1 2 3 * +"},
      {"-2*3", "2 3 * ^"},
      {"-ab+cd", "v:AB ^ v:CD +"},
      {"2 - 3 - 4", "2 3 - 4 -"},
      {"a | b & c", "v:A? v:B? v:C? & |"},
      {"x IN 1 .. 5", "v:X? 1 5 i"},
      {"x in 1..5", "v:X? 1 5 i"},
      {"1..5", "1"},
      {"a <> b", "v:A? v:B? n"},
      {"a < > b", "v:A? v:B? n"},
      {"a > = b", "v:A? v:B? g"},
      {"a <= b", "v:A? v:B? l"},
      {"a < b < c", "v:A? v:B? <"},
      {"SUMMA = .5", "v:SU 0.5 ="},
      {"'ab''cd'", "'ab'"},
      {"''", "' '"},
      {"2+3 X", "2 3 +"},
      {"~(a)", "v:A? ~"},
      {"счет", "v:сч"},
      {"[SQRT 4]", "4 [SQRT/1]"},
      {"[sqrt(4)]", "4 [sqrt/1]"},
      {"[SQRT (4)]", "4 [SQRT/1]"},
      {"[SQRT (4)+1]", "4 1 + [SQRT/1]"},
      {"[F 1 2]", "1 2 [F/2]"},
      {"[F('(' , 2) ]", "'(' 2 [F/2]"},
      {"[IM 'a'.'b']", "'a' 'b' [IM/2]"},
      {"[IM a .b]", "v:A? v:B? [IM/2]"},
      {"[WN 5,руб.]", "5 'руб.' [WN/2]"},
      {"[WN(21, 2.5)]", "21 2.5 [WN/2]"},
      {"[X]", "[X/0]"},
      {"[_ABC 1 2 3]", "1 2 3 [_ABC/3]"},
      {"[:lab 1]", "1 [:lab/1]"},
      {"$d1+2", "[$d1/0] 2 +"},
      {"[F a.b]", "v:A. [F/1]"},
      // account arguments
      {"[OP 60, 51]", "@[60|60|n60] @[51|51|n51] [OP/2]"},
      {"[NA (60)]", "@[60|60|n60] [NA/1]"},
      {"[NA 60.50]", "@[60.50|60.50|n60.5] [NA/1]"},
      {"[EA $d ]", "@[$d|$D|0]! [EA/1]"},
      {"[EA @ Abc]", "@[@Abc|@ABC|0]! [EA/1]"},
      {"[EA *ab]", "@[*ab|*AB|0]! [EA/1]"},
      {"[EA *a]", "@[*a|*A?|0]! [EA/1]"},
      {"[EA %x %%]", "@[%x|%X%%|0] [EA/1]"},
      {"[EA #sub]", "@[#sub|#|0] [EA/1]"},
      {"[EA abc]", "@[ABC|ABC|vAB] [EA/1]"},
      {"[EX $D]", "@[$D|$D|0] [EX/1]"},
      {"[EA 60, 51]", "@[60|60|n60] 51 [EA/2]"},
      {"[OP [X 60], 51]", "60 [X/1] @[51|51|n51] [OP/2]"},
      {"[NA 'x']", "'x' [NA/1]"},
  };
  for (const ParseCase& c : cases) {
    const CompiledExpr compiled = compile_expression(c.text);
    ASSERT_NE(compiled.tag, CompiledExpr::Tag::kError)
        << c.text << ": " << compiled.error.message << "@" << compiled.error.position;
    EXPECT_EQ(render_items(compiled.items), c.items) << c.text;
  }
}

TEST(CompileExpression, CallCodesAreResolvedWhenCompiling) {
  struct CodeCase {
    std::string text;
    std::string upper;
    std::int16_t code;
  };
  const std::vector<CodeCase> cases = {
      {"[sqrt 4]", "SQRT", static_cast<std::int16_t>(BuiltinCode::kSQRT)},
      {"$d", "$D", static_cast<std::int16_t>(BuiltinCode::kDollarD)},
      {"[:sqrt 1]", ":SQRT", -1},
      {"[_UNKNOWN]", "_UNKNOWN", -1},
  };
  for (const CodeCase& c : cases) {
    const CompiledExpr compiled = compile_expression(c.text);
    ASSERT_EQ(compiled.tag, CompiledExpr::Tag::kCode) << c.text;
    const auto& call = std::get<FunctionCall>(compiled.items.back().payload);
    EXPECT_EQ(call.upper_name, c.upper) << c.text;
    EXPECT_EQ(call.code, c.code) << c.text;
  }
}

struct ErrorCase {
  std::string text;
  std::string message;
  std::size_t position;
};

TEST(CompileExpression, SyntaxErrors) {
  const std::string unexpected = "Неожиданный символ";
  const std::string bracket = "Должна идти \"]\"";
  const std::string comma = "Должна идти \",\"";
  const std::string unknown = " Неизвестная функция";
  const std::vector<ErrorCase> cases = {
      {"", unexpected, 0},
      {"   ", unexpected, 3},
      {"a*-b", unexpected, 2},
      {"a => b", unexpected, 3},
      {"2+", unexpected, 2},
      {"1+\t2", unexpected, 2},
      {"x IN 1 5", " Должно идти \"..\"", 7},
      {"x IN 1 . 5", " Должно идти \"..\"", 9},
      {"(1+2", "Должна идти \")\"", 4},
      {"'abc", " Должна идти '", 4},
      {"[F 1", bracket, 4},
      {"[sqrt(4", bracket, 7},
      {"[WN 5,руб. x]", bracket, 11},
      {"[SQRT 1, 2]", bracket, 11},
      {"[SQRT]", unexpected, 6},
      {"[MP 1]", comma, 6},
      {"[DA 1]", comma, 6},
      {"[DA 1,2,3,4]", bracket, 12},
      {"[IM a.b]", comma, 8},
      {"[AB 1]", unknown, 6},
      {"[]", unknown, 2},
      {"[F 1,]", unexpected, 5},
  };
  for (const ErrorCase& c : cases) {
    const CompiledExpr compiled = compile_expression(c.text);
    ASSERT_EQ(compiled.tag, CompiledExpr::Tag::kError) << c.text;
    EXPECT_EQ(compiled.error.message, c.message) << c.text;
    EXPECT_EQ(compiled.error.position, c.position) << c.text;
  }
}

TEST(CompileExpression, NestingIsBoundedInsteadOfExhaustingTheStack) {
  auto nested = [](std::size_t depth) {
    return std::string(depth, '(') + "1" + std::string(depth, ')');
  };
  const CompiledExpr deep = compile_expression(nested(200));
  ASSERT_EQ(deep.tag, CompiledExpr::Tag::kCode);
  EXPECT_EQ(render_items(deep.items), "1");

  const CompiledExpr hostile = compile_expression(nested(100000));
  ASSERT_EQ(hostile.tag, CompiledExpr::Tag::kError);
  EXPECT_EQ(hostile.error, (ExprError{"Неожиданный символ", 500}));
  EXPECT_EQ(compile_expression(std::string(100000, '~') + "1").tag, CompiledExpr::Tag::kError);
  EXPECT_EQ(compile_expression(std::string(100000, '[') + "F]").tag, CompiledExpr::Tag::kError);
}

TEST(CompileExpression, AccountCheckerSeesLiteralCodes) {
  std::vector<std::string> asked;
  const AccountChecker checker = [&asked](std::string_view code) {
    asked.emplace_back(code);
    return code != "60" && code != "1234567890";
  };
  const CompiledExpr refused = compile_expression("[EA  60, 1]", &checker);
  ASSERT_EQ(refused.tag, CompiledExpr::Tag::kError);
  EXPECT_EQ(refused.error, (ExprError{" Счет 60 отсутствует", 6}));

  const CompiledExpr long_code = compile_expression("[NA 12345678901234]", &checker);
  ASSERT_EQ(long_code.tag, CompiledExpr::Tag::kError);
  EXPECT_EQ(long_code.error.message, " Счет 12345678901234 отсутствует");

  asked.clear();
  EXPECT_EQ(compile_expression("[EX 60]", &checker).tag, CompiledExpr::Tag::kCode);
  EXPECT_EQ(compile_expression("[OP 51, 62]", &checker).tag, CompiledExpr::Tag::kCode);
  EXPECT_EQ(compile_expression("[EA 51, 60]", &checker).tag, CompiledExpr::Tag::kCode);
  EXPECT_EQ(asked, (std::vector<std::string>{"51", "62", "51"}));
}

TEST(CompileExpression, LiteralOnlyExpressionsFold) {
  const CompiledExpr four = compile_expression("2+2");
  ASSERT_EQ(four.tag, CompiledExpr::Tag::kConstant);
  EXPECT_EQ(four.constant, ExprValue(4.0));
  EXPECT_EQ(four.text, "2+2");
  EXPECT_EQ(render_items(four.items), "2 2 +");

  const CompiledExpr joined = compile_expression("'a'+'b'");
  ASSERT_EQ(joined.tag, CompiledExpr::Tag::kConstant);
  EXPECT_EQ(joined.constant, ExprValue::of_text("ab"));

  for (const char* code : {"1/0", "(1+2)", "~0", "a+1", "[VER]", "$D"}) {
    EXPECT_EQ(compile_expression(code).tag, CompiledExpr::Tag::kCode) << code;
  }
}

// A host that records what it is asked; other calls echo their first argument, _EVAL runs a nested
// evaluation while the outer one holds its stack.
class RecordingHost final : public EvalHost {
 public:
  explicit RecordingHost(const VariableTable& table) : table_(table) {}

  ExprValue get_variable(char32_t c1, char32_t c2) override { return var_get(table_, c1, c2); }
  CallResult call_function(const FunctionCall& call, std::span<const ExprValue> args) override {
    calls.push_back(fmt::format("{}#{}/{}", call.upper_name, call.code, args.size()));
    if (call.upper_name == "_EVAL") {
      const CompiledExpr inner = compile_expression("2*3 + AB");
      auto value = eval_compiled(inner, *this);
      if (!value) return std::unexpected(value.error().message);
      return ExprValue(value->number() * args[0].number());
    }
    if (call.upper_name == "_FAIL") return std::unexpected(std::string("Q-вопрос"));
    return args.empty() ? ExprValue() : args[0];
  }
  std::optional<ExprValue> account_name(std::string_view query) override {
    if (query == "$D") return ExprValue::of_text("601");
    if (query == "#") return ExprValue::of_text("41");
    return std::nullopt;
  }
  bool account_exists(std::string_view query) override {
    exists_asked.emplace_back(query);
    return query == "$D" || query == "60";
  }

  std::vector<std::string> calls;
  std::vector<std::string> exists_asked;

 private:
  const VariableTable& table_;
};

VariableTable sample_table() {
  VariableTable table = variable_table_new();
  var_set_number(table, 'A', 'B', 5);
  var_set_number(table, 'N', 'N', 60);
  var_set_text(table, 'T', 'X', "abc");
  var_set_text(table, 'E', 'M', "");
  return table;
}

struct EvalCase {
  std::string text;
  std::string result;  // rendered value, or E:message@position
};

void expect_results(EvalHost& host, const std::vector<EvalCase>& cases) {
  for (const EvalCase& c : cases) {
    const CompiledExpr compiled = compile_expression(c.text);
    ASSERT_NE(compiled.tag, CompiledExpr::Tag::kError) << c.text << ": " << compiled.error.message;
    EXPECT_EQ(render(eval_compiled(compiled, host)), c.result) << c.text;
  }
}

TEST(EvalCompiled, Operators) {
  const VariableTable table = sample_table();
  SimpleEvalHost host(table, "");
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

TEST(EvalCompiled, AccountReferencesAskTheHost) {
  const VariableTable table = sample_table();
  RecordingHost host(table);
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
  expect_results(
      host, {
                {"[EA 'a' 'b'] + 'c'", "'ac'"},
                {"[_FAIL 1]", "E:Q-вопрос@9"},
                // The inner evaluation takes a stack of its own while the outer one holds 1 and 2.
                {"1 + [_EVAL 2] * 2", "45"},
            });
  ASSERT_EQ(host.calls.size(), 3u);
  EXPECT_EQ(host.calls[0], fmt::format("EA#{}/2", static_cast<int>(BuiltinCode::kEA)));
  EXPECT_EQ(host.calls[2], "_EVAL#-1/1");
}

// A host that must never be asked: constants are answered without it.
class RefusingHost final : public EvalHost {
 public:
  ExprValue get_variable(char32_t, char32_t) override {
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

TEST(SimpleEvalHost, KnowsFourFunctions) {
  const VariableTable table = sample_table();
  SimpleEvalHost host(table, "Иванов");
  const std::string words21 = number_in_words(21, true);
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
  const auto& ref = std::get<AccountRef>(compiled.items.front().payload);
  EXPECT_EQ(host.account_name(ref.query), std::nullopt);
  EXPECT_TRUE(host.account_exists("$NOSUCH"));
}

TEST(EvalSimple, GivesTheMessageWithoutPosition) {
  const VariableTable table = sample_table();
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
    EXPECT_EQ(r ? render_value(*r) : "E:" + r.error(), c.result) << c.text;
  }
}

TEST(SplitArgumentList, CutsAtTopLevelCommas) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" x ", {"x"}},
      {"a, (b, c), 'd, e', [f, g]", {"a", "(b, c)", "'d, e'", "[f, g]"}},
      {"a,,", {"a", "", ""}},
      {"a)), b", {"a))", "b"}},
      {"'(', b", {"'('", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(split_argument_list(c.text), c.parts) << c.text;
}

}  // namespace
}  // namespace qor
