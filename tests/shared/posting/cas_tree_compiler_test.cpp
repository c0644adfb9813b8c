/*
 * Compiles single posting lines and a small tree against program files in a temporary folder and
 * checks the compiled fields, the error text and what the context has gathered. Each test has one
 * CasTreeCompiler that carries the data folder in, and the error, the programs by key, the file
 * list and the scanned sum usage out. Later lines of a test therefore see programs compiled by
 * earlier ones. The files must be written before the line that names them is compiled. The
 * remaining tests cover the linked library, the length limit of the file list and the stop at the
 * first error in a tree.
 */
#include "shared/posting/cas_tree_compiler.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/temp_folder.hpp"
#include "shared/lang/expr/messages.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/program/messages.hpp"

namespace qor {
namespace {

// The message texts as the posting lines report them.
constexpr std::string_view kEmptyLine = R"m(Пустая стpока в описании пpоводки)m";
// The leading blank is part of the text, and the braces take the whole posting line. Some letters
// that look Cyrillic here, as in the text above, are a Latin p, so retyping them breaks the
// comparisons.
constexpr std::string_view kPragmaError = R"m( ошибка PRAGMA: {})m";
constexpr std::string_view kNoFile = R"m(Нет файла {})m";

class CasTreeCompilerTest : public ::testing::Test {
 protected:
  CasTreeCompilerTest() {
    context_.data_dir = folder_.path();
    folder_.write("PROG.RPT", "x = 1\n");
    folder_.write("ORDER.RPT", "$ = 5\n");
    folder_.write("ASSIGN.RPT", "* $ read in a comment\n$=A1*2\n");
    folder_.write("READS.RPT", "$=$*2\n");
    folder_.write("DOLLARA.RPT", "$A = 5; y = '$'\n");
    folder_.write("BROKEN.RPT", "if a\n");
  }

  CompiledOperation compile(std::string_view text) { return compile_operation(context_, text); }

  testing::TempFolder folder_;
  CasTreeCompiler context_;
};

TEST_F(CasTreeCompilerTest, PlainAndExpressionLines) {
  const CompiledOperation plain = compile("  60   51  ");
  EXPECT_EQ(plain.debit, "60");
  EXPECT_EQ(plain.credit, "51");
  EXPECT_TRUE(plain.uses_sum);
  EXPECT_FALSE(plain.program || plain.constant_amount || plain.multiline || plain.hot_key);

  // A bare amount without brackets is folded while compiling: 100*2 becomes the constant 200 and
  // no program is made. It still uses the sum, as the constant is a factor of it.
  const CompiledOperation constant = compile("60 51 100*2");
  EXPECT_EQ(constant.constant_amount, 200.0);
  EXPECT_EQ(constant.program, nullptr);
  EXPECT_TRUE(constant.uses_sum);

  const CompiledOperation reads = compile("60 51 ($*0.2)");
  ASSERT_NE(reads.program, nullptr);
  EXPECT_FALSE(reads.constant_amount);
  EXPECT_TRUE(reads.uses_sum);
  EXPECT_TRUE(reads.program->expressions.contains("($*0.2)"));

  const CompiledOperation other = compile("60 51 (X1*2)");
  ASSERT_NE(other.program, nullptr);
  EXPECT_FALSE(other.uses_sum);
  // A "$" between apostrophes is no reference to the sum.
  EXPECT_FALSE(compile("60 51 ('$' + 1)").uses_sum);
  EXPECT_FALSE(context_.error);

  // An account code is cut to its first ten characters, so the 13 digits end at the 0.
  EXPECT_EQ(compile("1234567890123 ABCDEFGHIJKL").debit, "1234567890");
}

TEST_F(CasTreeCompilerTest, LineErrors) {
  struct Case {
    std::string_view text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"60", std::string(kEmptyLine)},
      {"   ", std::string(kEmptyLine)},
      {"60 51 $*2", fmt::format(fmt::runtime(kNoFile), (folder_.path() / "$*2.RPT").string())},
      {"60 51 PROG X PRAGMA 2 3 4",
       fmt::format(fmt::runtime(kPragmaError), "60 51 PROG X PRAGMA 2 3 4")},
      {"60 51 PROG PRAGMA A", fmt::format(fmt::runtime(kPragmaError), "60 51 PROG PRAGMA A")},
      {"60 51 1/", std::string(expr::kUnexpectedChar)},
      {"60 51 (1/", "1:5 " + std::string(expr::kUnexpectedChar)},
      {"60 51 BROKEN", fmt::format("{}: 1:4 {}", (folder_.path() / "BROKEN.RPT").string(),
                                   coefficient::kEndifExpected)},
  };
  for (const Case& c : cases) {
    // A context of its own for each case keeps the error and the programs of one case out of the
    // next.
    CasTreeCompiler context;
    context.data_dir = folder_.path();
    compile_operation(context, c.text);
    EXPECT_EQ(context.error, c.error) << c.text;
  }
}

TEST_F(CasTreeCompilerTest, ProgramLinesShareOneCompilationPerKey) {
  const CompiledOperation prog = compile("60 51 prog X PRAGMA 2 3");
  EXPECT_EQ(prog.program_name, "prog");
  EXPECT_EQ(prog.parameter, "X");
  EXPECT_EQ(prog.pragma1, 2);
  EXPECT_EQ(prog.pragma2, 3);
  ASSERT_NE(prog.program, nullptr);
  EXPECT_TRUE(prog.uses_sum);  // PROG.RPT never assigns the sum
  EXPECT_EQ(compile("62 51 prog").program, prog.program);

  const CompiledOperation order = compile("create document ORDER MULTILINE");
  EXPECT_TRUE(order.create_document);
  EXPECT_TRUE(order.multiline);
  EXPECT_FALSE(order.uses_sum);  // a document line never uses the sum
  const CompiledOperation posting = compile("60 51 ORDER");
  EXPECT_NE(posting.program, order.program);  // RO and RW are compiled apart
  EXPECT_TRUE(context_.programs_by_key.contains("RW ORDER"));
  EXPECT_TRUE(context_.programs_by_key.contains("RO ORDER"));
  // The list keeps the spelling of the first use and names ORDER once, though it was compiled
  // under two keys.
  EXPECT_EQ(context_.coefficient_files, (std::vector<std::string>{"prog", "ORDER"}));
  EXPECT_EQ(context_.usage_by_path.size(), 2u);  // ORDER.RPT scanned once for both keys
  EXPECT_FALSE(context_.error);

  EXPECT_EQ(compile("60 51 PROG PRAGMA 2.5").pragma1, 2);  // ties to even
  EXPECT_EQ(compile("60 51 PROG PRAGMA 3.5").pragma2, -1);
}

TEST_F(CasTreeCompilerTest, SumUsageOfProgramFiles) {
  struct Case {
    std::string_view file;
    SumUsage usage;
    bool uses_sum;
  };
  // The usage pair is read, then assigned. A program does without the sum when it assigns it and
  // never reads it; PROG.RPT does neither, so the document amount stays its result.
  const Case cases[] = {
      {"ASSIGN.RPT", {false, true}, false},  {"READS.RPT", {true, true}, true},
      {"DOLLARA.RPT", {false, true}, false},  // "$A = 5" assigns; the quoted "$" is no read
      {"PROG.RPT", {false, false}, true},    {"MISSING.RPT", {false, false}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_program_file(folder_.path() / c.file), c.usage) << c.file;
    if (c.file != "MISSING.RPT") {
      const std::string name(c.file.substr(0, c.file.size() - 4));
      EXPECT_EQ(compile("60 51 " + name).uses_sum, c.uses_sum) << c.file;
    }
  }
  EXPECT_TRUE(has_dollar_reference("a + $"));
  EXPECT_FALSE(has_dollar_reference("$A + '$' + 'x"));
  // Blanks replace characters, not bytes: the quoted part with its two apostrophes is four
  // characters and gives four blanks, although ц takes two bytes. An unclosed quote runs to the
  // end.
  EXPECT_EQ(blank_quoted_text("a'bц'c'd"), "a    c  ");
}

TEST_F(CasTreeCompilerTest, SpecialLines) {
  for (std::string_view text : {"hot key F5 PRAGMA 7", R"m(гоpячая клавиша F5 PRAGMA 7)m"}) {
    const CompiledOperation op = compile(text);
    EXPECT_TRUE(op.hot_key) << text;
    EXPECT_EQ(op.pragma1, 7) << text;
    EXPECT_FALSE(op.program || op.constant_amount || op.uses_sum) << text;
  }
  const CompiledOperation stop = compile(R"m(выход если 1)m");
  EXPECT_TRUE(stop.break_if);
  EXPECT_EQ(stop.constant_amount, 1.0);
  EXPECT_TRUE(compile("continue IF (x > 1)").continue_if);
  EXPECT_FALSE(context_.error);
}

TEST_F(CasTreeCompilerTest, LibraryIsLinkedAfterAStop) {
  CompileResult library = compile_coefficient({": helper", "return 1"}, kPlainMode, nullptr);
  ASSERT_TRUE(library);
  // The library has to be in the context before the line is compiled, because linking happens
  // during that compilation.
  context_.library = std::make_shared<const CompiledProgram>(std::move(*library));
  const CompiledOperation op = compile("60 51 PROG");
  ASSERT_NE(op.program, nullptr);
  ASSERT_EQ(op.program->instructions.size(), 4u);
  // The assignment is instruction 0 and the Stop is 1, so the helper label moves to 2. Without the
  // Stop a finished program would run on into the library.
  EXPECT_TRUE(std::holds_alternative<instr::Stop>(op.program->instructions[1].kind));
  EXPECT_EQ(op.program->labels.at("helper"), 2u);
}

TEST_F(CasTreeCompilerTest, CoefficientFilesStopGrowingAt500) {
  // Each of the 501 names is new. The file list stops at its limit without an error, while each
  // program is still compiled and kept under its key.
  for (int i = 0; i < 501; ++i) {
    folder_.write(fmt::format("P{}.RPT", i), "x = 1\n");
    compile(fmt::format("60 51 P{}", i));
  }
  EXPECT_FALSE(context_.error);
  EXPECT_EQ(context_.coefficient_files.size(), kMaxCoefficientFiles);
  EXPECT_EQ(context_.programs_by_key.size(), 501u);
}

TEST_F(CasTreeCompilerTest, TreeStopsAtTheFirstError) {
  auto line = [](std::string name) {
    CasNode node;
    node.parent = 0;
    node.name = std::move(name);
    node.leaf = true;
    return node;
  };
  CasNode root;
  root.children = {{1, 1}, {2, 2}, {3, 3}};
  // The position in this list is the node index that the children of the root refer to, so node 2
  // is the line without a credit account.
  CasTree tree({root, line("60 51"), line("60"), line("60 52")});
  compile_tree(context_, tree, 0);
  EXPECT_EQ(context_.error, kEmptyLine);
  ASSERT_NE(tree.node(1).compiled, nullptr);
  EXPECT_EQ(tree.node(1).compiled->credit, "51");
  ASSERT_NE(tree.node(2).compiled, nullptr);  // the failing line keeps what was compiled
  EXPECT_EQ(tree.node(2).compiled->debit, "60");
  EXPECT_EQ(tree.node(3).compiled, nullptr);
}

}  // namespace
}  // namespace qor
