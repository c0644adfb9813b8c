// The instruction loop where its compact code decides: the number steps it takes by itself, the
// passes of a loop it charges at once, the general way it falls back to. Each case gives what the
// one-instruction-at-a-time rules give: the same count at the cancel check, the same profile
// counts, the same cells written (and put back), the same values and the same errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "platform/time.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/run/run_case.hpp"
#include "shared/lang/run/run_limits.hpp"
#include "shared/profiler/profile_data.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

std::shared_ptr<const CompiledProgram> compile(const Lines& lines) {
  auto compiled = compile_coefficient(lines, kFormMode, nullptr);
  EXPECT_TRUE(compiled) << (compiled ? "" : compiled.error().display());
  return std::make_shared<const CompiledProgram>(std::move(*compiled));
}

// A run's environment; `profiled`, a coefficient run with a profile, which runs one instruction at
// a time, the way the loop's shortcuts must answer as.
struct LoopEnvironment {
  explicit LoopEnvironment(bool profiled) {
    if (profiled) {
      environment.policy.profile = handle.data;
      environment.policy.coefficient_mode = true;
    }
  }
  RunEnvironment environment;
  ProfileHandle handle{new_profile_data(), true};
};

// The code the compiler gave the instruction of a source line (its first).
CompactCode code_of_line(const CompiledProgram& program, std::uint64_t line) {
  for (const CoefficientInstruction& ins : program.instructions) {
    if (ins.line == line) return ins.compact.code;
  }
  return CompactCode::kGeneral;
}

// With a cancel check that always says stop, a run stops before its 100000th instruction: 99999
// have run, whether the loop runs its passes by the count or charged at once, by the number
// steps or through the evaluator. What the variables hold tells how far it got.
TEST(RunLoopTest, ACancelCheckThatStopsEndsTheRunAfter99999Instructions) {
  struct Case {
    std::string what;
    Lines source;
    std::vector<std::pair<std::string, ExprValue>> vars;
  };
  // FOR: s = 0 and the head, then (body, ENDFOR) pairs; the 99999th is the 49999th body.
  // WHILE: i = 0, then (condition, body, ENDWHILE); the 99999th is the 33333rd body.
  // A body of built-ins: n = 0 and the head, then (t, n, ENDFOR); the 99999th is a t, of i 33333.
  const std::vector<Case> cases = {
      {"FOR of numbers",
       {"s = 0", "for i = 1 to 1000000", "s = s + 1", "endfor"},
       {{"S", ExprValue(49999.0)}, {"I", ExprValue(49999.0)}}},
      {"WHILE of numbers",
       {"i = 0", "while 1", "i = i + 1", "endwhile"},
       {{"I", ExprValue(33333.0)}}},
      {"WHILE with a condition of a variable",
       {"i = 0", "while i < 1000000", "i = i + 1", "endwhile"},
       {{"I", ExprValue(33333.0)}}},
      {"FOR of built-ins and a join",
       {"n = 0", "for i = 1 to 1000000", "t = [CH(65 + i % 26)] + 'x'", "n = n + [LENGTH t]",
        "endfor"},
       {{"N", ExprValue(66664.0)}, {"I", ExprValue(33333.0)}, {"T", ExprValue::of_text("Bx")}}},
  };
  for (const bool profiled : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.what + (profiled ? ", profiled" : ""));
      const auto program = compile(c.source);
      int calls = 0;
      VariableTable variables = variable_table_new();
      RunEnvironment environment;
      environment.hooks.cancel_check = [&] {
        ++calls;
        return true;
      };
      ProfileHandle handle(new_profile_data(), true);
      if (profiled) environment.policy.profile = handle.data;
      const std::int64_t started = platform::monotonic_ns();
      const RunOutput out = run_program(program, variables, environment);
      const std::int64_t took = platform::monotonic_ns() - started;
      EXPECT_FALSE(out.error) << out.error->message;
      EXPECT_EQ(calls, 1);
      // The check is asked by the clock too, once its interval has passed: on a loaded machine
      // the run may be stopped sooner, never later.
      if (took >= kCancelIntervalNs) continue;
      for (const auto& [name, value] : c.vars) {
        EXPECT_EQ(var_get(variables, name[0], '?'), value) << name;
      }
    }
  }
  // The loops above ran by the compact code, not by the general way.
  const auto numbers = compile(cases[0].source);
  EXPECT_EQ(code_of_line(*numbers, 3), CompactCode::kSetBinary);
  EXPECT_EQ(code_of_line(*numbers, 4), CompactCode::kForEnd);
  EXPECT_NE(numbers->instructions[3].compact.pass, 0u);
  const auto builtins = compile(cases[3].source);
  EXPECT_EQ(code_of_line(*builtins, 3), CompactCode::kSetValue);
  EXPECT_NE(builtins->instructions[4].compact.pass, 0u);
}

// A profiled run counts every instruction it runs, once an execution, as the loop of one
// instruction at a time did: the profile report reads the same whatever the loop charged at once.
TEST(RunLoopTest, AProfiledNumericLoopCountsEveryInstruction) {
  struct Case {
    Lines source;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> counts;  // profile code, executions
  };
  const std::vector<Case> cases = {
      {{"s = 0", "for i = 1 to 1000", "s = s + 1", "endfor"},
       {{0x73, 1001}, {0x8D, 1}, {0x8E, 1000}}},
      {{"i = 0", "while i < 500", "i = i + 2", "endwhile"},
       {{0x73, 251}, {0x21, 251}, {0x8E, 250}}},
      {{"s = 0", "for i = 1 to 10", "for j = 1 to 10", "s = s + i * j", "endfor", "endfor"},
       {{0x73, 101}, {0x8D, 11}, {0x8E, 110}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source[1]);
    ProfileHandle handle(new_profile_data(), true);
    VariableTable variables = variable_table_new();
    RunEnvironment environment;
    environment.policy.profile = handle.data;
    environment.policy.coefficient_mode = true;
    const RunOutput out = run_program(compile(c.source), variables, environment);
    ASSERT_FALSE(out.error) << out.error->message;
    std::uint64_t all = 0;
    for (const auto& n : handle.data->instruction_counts) all += n;
    std::uint64_t expected = 0;
    for (const auto& [code, n] : c.counts) {
      EXPECT_EQ(handle.data->instruction_counts[code], n) << static_cast<int>(code);
      expected += n;
    }
    EXPECT_EQ(all, expected);
    EXPECT_EQ(handle.data->instructions.size(), c.source.size());
  }
}

// A loop whose passes are charged at once and which fails in a later pass, by a number step's zero
// divisor or by the evaluator's, with or without an instruction of the general way in its body,
// ends as the run of one instruction at a time (a profiled run) ends: the same error at the same
// line and column, the same variables.
TEST(RunLoopTest, APassChargedAtOnceFailsAsOneInstructionAtATime) {
  const std::vector<Lines> sources = {
      {"n = 0", "for i = 1 to 1000", "d = 700 - i", "r = n / d", "n = n + 1", "endfor"},
      {"n = 0", "for i = 1 to 1000", "d = 700 - i", "r = [LENGTH 'ab'] + n / d", "n = n + 1",
       "endfor"},
      {"n = 0", "for i = 1 to 1000", "$ = 700 - i", "d = $", "r = n / d", "n = n + 1", "endfor"},
  };
  for (const Lines& source : sources) {
    SCOPED_TRACE(source[3]);
    const auto program = compile(source);
    ASSERT_NE(program->instructions.back().compact.pass, 0u);
    std::vector<std::string> answers;
    for (const bool profiled : {false, true}) {
      VariableTable variables = variable_table_new();
      LoopEnvironment loop(profiled);
      const RunOutput out = run_program(program, variables, loop.environment);
      ASSERT_TRUE(out.error);
      answers.push_back(fmt::format(
          "{} {}:{} n={} d={} r={} i={}", out.error->message, out.error->line, out.error->column,
          var_get(variables, 'N', '?').number(), var_get(variables, 'D', '?').number(),
          var_get(variables, 'R', '?').number(), var_get(variables, 'I', '?').is_text()));
    }
    EXPECT_EQ(answers[0], answers[1]);
  }
}

// A table that notes its writes gets the cells of the number steps noted as any other store: put
// back, it is the table it was, whether the run wrote through its own columns or the general way.
TEST(RunLoopTest, TheWrittenCellsLogPutsBackWhatTheNumberStepsWrote) {
  VariableTable before = variable_table_new();
  var_set_number(before, 'A', 'B', 1.0);
  var_set_text(before, 'C', 'D', "was a text");
  var_set_number(before, 'M', 'C', 4.0);
  const Lines source = {"ab = 5", "for i = 1 to 10", "cd = ab + i", "mc = mc * 2", "endfor",
                        "i = 0",  "while i < 3",     "i = i + 1",   "endwhile",    "t = 'x' + 'y'"};
  for (const bool profiled : {false, true}) {
    SCOPED_TRACE(profiled ? "profiled" : "not profiled");
    VariableTable table = before;
    note_written_cells(table);
    RunEnvironment environment;
    ProfileHandle handle(new_profile_data(), true);
    if (profiled) environment.policy.profile = handle.data;
    const RunOutput out = run_program(compile(source), table, environment);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(var_get(table, 'C', 'D'), ExprValue(15.0));
    EXPECT_EQ(var_get(table, 'M', 'C'), ExprValue(4096.0));
    EXPECT_EQ(table.written->cells.size(), 5u);  // AB I CD MC T
    restore_written_cells(table, before);
    EXPECT_TRUE(table == before);
    // The log starts anew: the next run's stores are noted again.
    ASSERT_FALSE(run_program(compile({"ab = 7"}), table, environment).error);
    EXPECT_EQ(table.written->cells.size(), 1u);
    restore_written_cells(table, before);
    EXPECT_TRUE(table == before);
  }
}

// Names whose characters agree in their low bytes name one cell, for the number steps as for the
// evaluator: the Cyrillic с (U+0441) beside the Latin A reads and writes the cell of AA.
TEST(RunLoopTest, NamesThatShareACellWriteOneCell) {
  struct Case {
    Lines source;
    double aa;
    double s;
  };
  const std::vector<Case> cases = {
      {{"aa = 5", "aa = сA + 1"}, 6, 0},
      {{"aa = 2", "s = сA * aa"}, 2, 4},
      {{"s = 0", "for сA = 1 to 4", "s = s + aa", "endfor"}, 5, 10},
      {{"aa = 0", "s = 0", "while сA < 3", "aa = aa + 1", "s = s + сA", "endwhile"}, 3, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source.back());
    VariableTable variables = variable_table_new();
    RunEnvironment environment;
    const RunOutput out = testing::run_source(c.source, variables, environment);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(var_get(variables, 'A', 'A'), ExprValue(c.aa));
    EXPECT_EQ(var_get(variables, U'с', 'A'), ExprValue(c.aa));
    EXPECT_EQ(var_get(variables, 'S', '?'), ExprValue(c.s));
  }
  EXPECT_EQ(code_of_line(*compile(cases[0].source), 2), CompactCode::kSetBinary);
}

// The remainder of whole numbers is taken as an integer one, and gives what fmod gives: the sign
// of a, that of a zero too; beyond 2^53, and for numbers that are not whole, fmod itself.
TEST(RunLoopTest, TheRemainderIsFmodsWhereverItIsTaken) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<std::pair<double, double>> cases = {
      {-6, 3},      {-7, 3},      {7, 0.5},  {7, -3},
      {-7, -3},     {6, -3},      {0, 5},    {-0.0, 5},
      {7.5, 2},     {-7.25, 0.5}, {1e17, 7}, {9007199254740993.0, 10},
      {-1e300, 3},  {5, inf},     {inf, 3},  {4503599627370497.0, 2},
      {-1, 1e-300},
  };
  // Through the number step of an assignment, and through the evaluator (an expression of more
  // than one operator); the operands are variables, so no constant is folded.
  const Lines source = {"r = a % b", "s = a % b * 1"};
  for (const auto& [a, b] : cases) {
    SCOPED_TRACE(fmt::format("{} % {}", a, b));
    VariableTable variables = variable_table_new();
    var_set_number(variables, 'A', '?', a);
    var_set_number(variables, 'B', '?', b);
    RunEnvironment environment;
    const auto program = compile(source);
    ASSERT_EQ(code_of_line(*program, 1), CompactCode::kSetBinary);
    const RunOutput out = run_program(program, variables, environment);
    ASSERT_FALSE(out.error) << out.error->message;
    const double expected = std::fmod(a, b);
    for (const char name : {'R', 'S'}) {
      const double got = var_get(variables, name, '?').number();
      EXPECT_EQ(std::bit_cast<std::uint64_t>(got), std::bit_cast<std::uint64_t>(expected))
          << name << " " << got << " " << expected;
    }
  }
  // Folded when compiled, or taken when run: the same values, a zero's sign too.
  VariableTable variables = variable_table_new();
  RunEnvironment environment;
  const RunOutput out =
      testing::run_source({"a = -6", "b = -7", "c = 7", "x = a % 3", "y = b % 3", "z = c % 0.5",
                           "v = -6 % 3", "w = -7 % 3", "u = 7 % 0.5"},
                          variables, environment);
  ASSERT_FALSE(out.error) << out.error->message;
  for (const char name : {'X', 'V'}) {
    const double zero = var_get(variables, name, '?').number();
    EXPECT_EQ(zero, 0.0);
    EXPECT_TRUE(std::signbit(zero)) << name;
  }
  for (const char name : {'Y', 'W'}) EXPECT_EQ(var_get(variables, name, '?'), ExprValue(-1.0));
  for (const char name : {'Z', 'U'}) {
    EXPECT_EQ(var_get(variables, name, '?'), ExprValue(0.0));
    EXPECT_FALSE(std::signbit(var_get(variables, name, '?').number())) << name;
  }
}

// Every binary operator taken by the loop itself, as an assignment's number step and as a
// condition, gives the language's value: a sum, a truth as 1 or 0, equality within the tolerance.
TEST(RunLoopTest, EveryOperatorOfTheNumberStepsGivesItsValue) {
  struct Case {
    const char* op;
    double a;
    double b;
    double value;
  };
  const std::vector<Case> cases = {
      {"+", 7, 2, 9},    {"-", 7, 2, 5},        {"*", 7, -2, -14}, {"/", 7, 2, 3.5},
      {"%", -7, 2, -1},  {"&", 7, 2, 1},        {"&", 7, 0, 0},    {"|", 0, 0, 0},
      {"|", 0, -2, 1},   {"<", 2, 7, 1},        {"<", 7, 7, 0},    {">", 2, 7, 0},
      {">", 7, 2, 1},    {">=", 2, 2, 1},       {">=", 1, 2, 0},   {"<=", 7, 2, 0},
      {"<=", 2, 2, 1},   {"=", 1, 1.000001, 1}, {"=", 1, 1.1, 0},  {"<>", 1, 1.000001, 0},
      {"<>", 1, 1.1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} {}", c.a, c.op, c.b));
    const Lines source = {fmt::format("r = a {} b", c.op),
                          fmt::format("if a {} b", c.op),
                          "t = 1",
                          "else",
                          "t = 0",
                          "endif"};
    const auto program = compile(source);
    ASSERT_EQ(code_of_line(*program, 1), CompactCode::kSetBinary);
    ASSERT_EQ(code_of_line(*program, 2), CompactCode::kTest);
    VariableTable variables = variable_table_new();
    var_set_number(variables, 'A', '?', c.a);
    var_set_number(variables, 'B', '?', c.b);
    RunEnvironment environment;
    const RunOutput out = run_program(program, variables, environment);
    ASSERT_FALSE(out.error) << out.error->message;
    EXPECT_EQ(var_get(variables, 'R', '?'), ExprValue(c.value));
    EXPECT_EQ(var_get(variables, 'T', '?'), ExprValue(c.value != 0 ? 1.0 : 0.0));
  }
}

// A number step that cannot take its own way (a zero divisor, a text) fails the general way: in a
// library linked after a form, at the library's own line and column.
TEST(RunLoopTest, AnErrorOfALinkedLibrarysNumberStepIsAtItsOwnLineAndColumn) {
  auto form = compile_coefficient({"z = 0", "call div 1", "print no more"}, kFormMode, nullptr);
  ASSERT_TRUE(form);
  struct Case {
    Lines library;
    std::string error;
    std::uint64_t column;
  };
  const std::vector<Case> cases = {
      {{": div(p)", "q = p", "r = q / z", "return r"}, "3:9 Деление на 0", 9},
      {{": div(p)", "q = 'a'", "    r = q * p", "return r"},
       "3:13 Нечисловое значение в аpифметической опеpации",
       13},
      {{": div(p)", "q = p", "r = q % z", "return r"}, "3:9 Деление на 0", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.library[2]);
    auto library = compile_coefficient(c.library, kPlainMode, nullptr);
    ASSERT_TRUE(library);
    EXPECT_EQ(code_of_line(*library, 3), CompactCode::kSetBinary);
    CompiledProgram linked = *form;
    link_after_stop(linked, *library);
    VariableTable variables = variable_table_new();
    RunEnvironment environment;
    const RunOutput out = run_program(std::make_shared<const CompiledProgram>(std::move(linked)),
                                      variables, environment);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message, c.error);
    EXPECT_EQ(out.error->line, 3u);
    EXPECT_EQ(out.error->column, c.column);
    // Alone, the library's instruction fails the same way.
    VariableTable alone = variable_table_new();
    var_set_number(alone, 'P', '?', 1.0);
    auto only = compile_coefficient({c.library[1], c.library[2]}, kPlainMode, nullptr);
    ASSERT_TRUE(only);
    const RunOutput single =
        run_program(std::make_shared<const CompiledProgram>(std::move(*only)), alone, environment);
    ASSERT_TRUE(single.error);
    EXPECT_EQ(single.error->message.substr(single.error->message.find(' ')),
              c.error.substr(c.error.find(' ')));
  }
}

// CH and LENGTH, called by the loop's evaluator without the frame when no profile counts the calls,
// answer as the frame does (a run with a profile takes the frame, which counts them): the same
// values, and the same errors with their lines and columns, a long text's too (the frame charges
// its work and the body answers after it).
TEST(RunLoopTest, TheBuiltinsCalledWithoutTheFrameAnswerAsTheFrameDoes) {
  const std::vector<std::string> expressions = {
      "[CH(65)]",     "[CH(65.5)]",         "[CH(65.49)]",        "[CH(-0.4)]",
      "[CH(255.49)]", "[CH(255.5)]",        "[CH(-0.5)]",         "[CH(241)] + [CH(176)]",
      "[CH('a')]",    "[LENGTH 'abc']",     "[LENGTH 'абв' + t]", "[LENGTH '']",
      "[LENGTH 5]",   "[LENGTH t + t + t]", "[LENGTH [CH(200)]]", "[CH([LENGTH t])]",
  };
  // t is a text of 200 characters: three of them are a long text.
  const std::string t(200, 'z');
  struct Answer {
    ExprValue value;
    std::string error;
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    std::uint64_t ch_calls = 0;
    std::uint64_t length_calls = 0;
  };
  const auto run = [&](const std::string& expression, bool profiled) {
    const auto program =
        compile({"n = 0", "for i = 1 to 3", "r = " + expression, "n = n + 1", "endfor"});
    VariableTable variables = variable_table_new();
    var_set_text(variables, 'T', '?', t);
    LoopEnvironment loop(profiled);
    const RunOutput out = run_program(program, variables, loop.environment);
    Answer answer;
    answer.value = var_get(variables, 'R', '?');
    if (out.error) {
      answer.error = out.error->message;
      answer.line = out.error->line;
      answer.column = out.error->column;
    }
    answer.ch_calls = loop.handle.data->builtin_counts[32];
    answer.length_calls = loop.handle.data->builtin_counts[84];
    return answer;
  };
  for (const std::string& expression : expressions) {
    SCOPED_TRACE(expression);
    // The calls of the loop have direct bodies: the way decides.
    const auto program = compile({"r = " + expression});
    bool direct = false;
    for (const RegisterStep& step : program->instructions[0].compiled_operands[0]->code.steps) {
      if (step.code == RegisterStep::Code::kCall) direct = direct || step.direct != nullptr;
    }
    EXPECT_TRUE(direct);
    const Answer plain = run(expression, false);
    const Answer framed = run(expression, true);
    EXPECT_EQ(plain.value, framed.value);
    EXPECT_EQ(plain.error, framed.error);
    EXPECT_EQ(plain.line, framed.line);
    EXPECT_EQ(plain.column, framed.column);
    // Only the profiled run counts, each call once.
    EXPECT_EQ(plain.ch_calls + plain.length_calls, 0u);
    const auto calls = [&](std::string_view name) {
      std::uint64_t n = 0;
      for (std::size_t at = expression.find(name); at != std::string::npos;
           at = expression.find(name, at + 1)) {
        ++n;
      }
      return n;
    };
    if (framed.error.empty()) {
      EXPECT_EQ(framed.ch_calls, 3 * calls("CH("));
      EXPECT_EQ(framed.length_calls, 3 * calls("LENGTH"));
    }
  }
  // What the values are.
  EXPECT_EQ(run("[CH(65.5)]", false).value, ExprValue::of_text("B"));
  EXPECT_EQ(run("[CH(65.49)]", false).value, ExprValue::of_text("A"));
  EXPECT_EQ(run("[CH(241)] + [CH(176)]", false).value, ExprValue::of_text("ё░"));
  EXPECT_EQ(run("[LENGTH 'абв' + t]", false).value, ExprValue(203.0));
  EXPECT_EQ(run("[LENGTH t + t + t]", false).value, ExprValue(600.0));
  for (const std::string bad : {"[CH(255.5)]", "[CH(-0.5)]", "[CH('a')]", "[LENGTH 5]"}) {
    const Answer answer = run(bad, false);
    EXPECT_FALSE(answer.error.empty()) << bad;
    EXPECT_EQ(answer.line, 3u) << bad;
  }
}

}  // namespace
}  // namespace qor
