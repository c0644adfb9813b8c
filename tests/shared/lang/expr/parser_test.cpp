// The parser: postfix items, the checks of call names and account arguments, folding, and the
// cuts of operands and argument lists.
#include "shared/lang/expr/parser.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shared/encoding.hpp"
#include "shared/lang/expr/builtin_row.hpp"

namespace qor {
namespace {

// A one-letter variable carries '?' as its second character, so a renders as A?.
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
    // std::get throws when the payload does not match kind(), so an item whose two parts disagree
    // fails the test.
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
        const AccountRef& ref = item.account_ref();
        // A variable query prints as * and the name of the variable whose value is looked up at
        // run time; otherwise the stored query text is shown.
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
        const FunctionCall& call = item.call();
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

struct ParseCase {
  std::string text;
  std::string items;
};

// Account references keep the source form for display apart from the query: [NA 60.50] queries the
// text 60.50 but falls back to the number 60.5, and #sub queries just #. A nested call in an
// account position is compiled as an ordinary expression, so the 60 in [OP [X 60], 51] stays a
// number.
TEST(CompileExpression, PostfixItems) {
  // Operators follow their operands; ^ is unary minus, i is IN, and n, g and l are <>, >= and <=.
  // The minus comes after the whole product, as in 2 3 * ^. Parsing stops where the expression is
  // complete and leaves the rest unread, so 2+3 X compiles as 2+3 and a < b < c as its first
  // comparison. A variable name keeps two characters, and a dot may be one of them: a.b is the
  // single variable A. while a .b makes two arguments.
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
    // Only an error is ruled out, because a literal-only case may fold to a constant, which keeps
    // its items too.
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
  // The lookup ignores case, and -1 marks a name without a builtin code. A leading colon is part
  // of the name, so :sqrt does not find SQRT.
  const std::vector<CodeCase> cases = {
      {"[sqrt 4]", "SQRT", static_cast<std::int16_t>(BuiltinCode::kSQRT)},
      {"$d", "$D", static_cast<std::int16_t>(BuiltinCode::kDollarD)},
      {"[:sqrt 1]", ":SQRT", -1},
      {"[_UNKNOWN]", "_UNKNOWN", -1},
  };
  for (const CodeCase& c : cases) {
    const CompiledExpr compiled = compile_expression(c.text);
    ASSERT_EQ(compiled.tag, CompiledExpr::Tag::kCode) << c.text;
    // In postfix order a call follows its arguments, so it is the last item.
    const FunctionCall& call = compiled.items.back().call();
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
  // Positions count characters, not bytes: the stray x after руб. is at 11. Spaces are skipped but
  // a tab is not, so it fails where it stands. Too few arguments are noticed only after the
  // closing bracket, so [MP 1] reports the missing comma at 6, the length of the text.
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
  // Each parenthesis takes one character, so position 500 shows that the descent was given up 500
  // levels deep, long before the text ended.
  EXPECT_EQ(hostile.error, (ExprError{"Неожиданный символ", 500}));
  // Operators and call brackets nest by routes of their own, which must be bounded as well.
  EXPECT_EQ(compile_expression(std::string(100000, '~') + "1").tag, CompiledExpr::Tag::kError);
  EXPECT_EQ(compile_expression(std::string(100000, '[') + "F]").tag, CompiledExpr::Tag::kError);
}

TEST(CompileExpression, AccountCheckerSeesLiteralCodes) {
  std::vector<std::string> asked;
  // Refuses two codes and logs each question, so the test sees both what was asked and what a
  // refusal does.
  const AccountChecker checker = [&asked](std::string_view code) {
    asked.emplace_back(code);
    return code != "60" && code != "1234567890";
  };
  const CompiledExpr refused = compile_expression("[EA  60, 1]", &checker);
  ASSERT_EQ(refused.tag, CompiledExpr::Tag::kError);
  EXPECT_EQ(refused.error, (ExprError{" Счет 60 отсутствует", 6}));

  // The checker receives just the first ten characters, 1234567890, which it refuses, while the
  // message shows the code in full.
  const CompiledExpr long_code = compile_expression("[NA 12345678901234]", &checker);
  ASSERT_EQ(long_code.tag, CompiledExpr::Tag::kError);
  EXPECT_EQ(long_code.error.message, " Счет 12345678901234 отсутствует");

  asked.clear();
  EXPECT_EQ(compile_expression("[EX 60]", &checker).tag, CompiledExpr::Tag::kCode);
  EXPECT_EQ(compile_expression("[OP 51, 62]", &checker).tag, CompiledExpr::Tag::kCode);
  EXPECT_EQ(compile_expression("[EA 51, 60]", &checker).tag, CompiledExpr::Tag::kCode);
  // EX 60 compiles without a question, OP asks about both accounts and EA about its first only, so
  // the 60 in second place is not refused.
  EXPECT_EQ(asked, (std::vector<std::string>{"51", "62", "51"}));
}

TEST(CompileExpression, LiteralOnlyExpressionsFold) {
  // A constant keeps its source text and items beside the folded value.
  const CompiledExpr four = compile_expression("2+2");
  ASSERT_EQ(four.tag, CompiledExpr::Tag::kConstant);
  EXPECT_EQ(four.constant, ExprValue(4.0));
  EXPECT_EQ(four.text, "2+2");
  EXPECT_EQ(render_items(four.items), "2 2 +");

  const CompiledExpr joined = compile_expression("'a'+'b'");
  ASSERT_EQ(joined.tag, CompiledExpr::Tag::kConstant);
  EXPECT_EQ(joined.constant, ExprValue::of_text("ab"));

  // Division by zero is left for evaluation, which reports it with a position. Parentheses, ~,
  // variables and calls also keep an expression from folding here.
  for (const char* code : {"1/0", "(1+2)", "~0", "a+1", "[VER]", "$D"}) {
    EXPECT_EQ(compile_expression(code).tag, CompiledExpr::Tag::kCode) << code;
  }
}

// The check of a call name is made at its closing bracket, so an error points past it.
TEST(CompileExpression, CallNamesAreCheckedAsTheirRowsSay) {
  const std::string unexpected = "Неожиданный символ";
  const std::string bracket = "Должна идти \"]\"";
  const std::string comma = "Должна идти \",\"";
  const std::string unknown = " Неизвестная функция";
  struct Case {
    std::string text;
    std::string error;  // empty: compiled
  };
  // In these cases a call without the arguments it requires gives the unexpected-symbol error, too
  // few arguments ask for a comma, and too many for the closing bracket. DW takes none or three,
  // so with two it still wants a comma.
  const std::vector<Case> cases = {
      // Names the compiler has no rule for: refused, unless one character long or beginning
      // with "_"; "$D" is reached without brackets.
      {"[AB 1]", unknown},
      {"[$D]", unknown},
      {"[$$ADDR1]", unknown},
      {"[NOSUCH 1]", unknown},
      {"[Q 1, 2, 3, 4, 5]", ""},
      {"[0]", ""},
      {"[_NOSUCH 1, 2, 3, 4, 5, 6]", ""},
      // The underscore functions have a rule of their own.
      {"[_BA]", unexpected},
      {"[_BA 1, 2]", bracket},
      {"[_EP 1]", comma},
      // Exact counts, ranges and no greatest.
      {"[CO]", ""},
      {"[CO 1]", bracket},
      {"[USER 1]", bracket},
      {"[STAMP1 1]", bracket},
      {"[HZ 1]", comma},
      {"[TAFACTS 1]", comma},
      {"[EK 1, 2]", ""},
      {"[EK 1, 2, 3]", bracket},
      {"[GET 1, 2, 3, 4]", ""},
      {"[GET 1, 2, 3, 4, 5]", bracket},
      {"[TABLE 1]", comma},
      {"[TABLE 1, 2, 3, 4, 5, 6, 7, 8, 9]", ""},
      {"[IM 'a'.'b'.'c'.'d']", ""},
      // None or three.
      {"[DW]", ""},
      {"[DW 1, 2]", comma},
      {"[DW 1, 2, 3]", ""},
      {"[DW 1, 2, 3, 4]", bracket},
  };
  for (const Case& c : cases) {
    const CompiledExpr compiled = compile_expression(c.text);
    if (c.error.empty()) {
      EXPECT_NE(compiled.tag, CompiledExpr::Tag::kError)
          << c.text << ": " << compiled.error.message;
      continue;
    }
    ASSERT_EQ(compiled.tag, CompiledExpr::Tag::kError) << c.text;
    // The refused texts are ASCII and end with their bracket, so the byte size is also the
    // character position just past it.
    EXPECT_EQ(compiled.error, (ExprError{c.error, c.text.size()})) << c.text;
  }
}

// Which arguments are accounts, and which of them the checker sees; "!" marks a reference whose
// account must exist when run.
TEST(CompileExpression, AccountArgumentsAreTheRowsOnes) {
  std::vector<std::string> asked;
  // Accepts every code, so nothing is refused and the log alone shows which arguments were passed
  // to it.
  const AccountChecker checker = [&asked](std::string_view code) {
    asked.emplace_back(code);
    return true;
  };
  struct Case {
    std::string text;
    std::string items;
    std::vector<std::string> asked;
  };
  // A literal code such as 51 is asked about while compiling and carries no mark, whereas $D and
  // @x in AP are asked about here and also marked for a check at run time. The number of account
  // arguments depends on the function: SET has one and OP two, so the 63 in third place stays a
  // plain number.
  const std::vector<Case> cases = {
      {"[NA 51]", "@[51|51|n51] [NA/1]", {"51"}},
      {"[IA 51]", "@[51|51|n51] [IA/1]", {"51"}},
      {"[SET 51, 1, 2]", "@[51|51|n51] 1 2 [SET/3]", {"51"}},
      {"[GET 51, 1]", "@[51|51|n51] 1 [GET/2]", {"51"}},
      {"[MP 51, 62]", "@[51|51|n51] @[62|62|n62] [MP/2]", {"51", "62"}},
      {"[AP $D, @x]", "@[$D|$D|0]! @[@x|@X|0]! [AP/2]", {"$D", "@x"}},
      {"[OP 51, 62, 63]", "@[51|51|n51] @[62|62|n62] 63 [OP/3]", {"51", "62"}},
      // EX asks whether its account exists: never checked.
      {"[EX 51]", "@[51|51|n51] [EX/1]", {}},
      {"[EX @x]", "@[@x|@X|0] [EX/1]", {}},
      // The underscore functions and the EXTRD functions take no account argument.
      {"[_BA 51]", "51 [_BA/1]", {}},
      {"[GED 51]", "51 [GED/1]", {}},
      {"[ABS 51]", "51 [ABS/1]", {}},
  };
  for (const Case& c : cases) {
    asked.clear();
    const CompiledExpr compiled = compile_expression(c.text, &checker);
    ASSERT_NE(compiled.tag, CompiledExpr::Tag::kError) << c.text << ": " << compiled.error.message;
    EXPECT_EQ(render_items(compiled.items), c.items) << c.text;
    EXPECT_EQ(asked, c.asked) << c.text;
  }
}

TEST(SplitArgumentList, CutsAtTopLevelCommas) {
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  // Commas inside parentheses, brackets or quotes do not cut. A parenthesis within quotes is not
  // counted, and an unmatched closing one does not take the depth below zero, so the comma after
  // a)) still cuts. Parts lose their outer spaces, and a,, shows that each comma starts a new part
  // even when nothing follows it.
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
