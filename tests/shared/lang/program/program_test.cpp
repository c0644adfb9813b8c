/*
 * Checks what can be done to a program once it is compiled: joining it to another, finding a
 * label, patching a jump, stamping a file name. Programs come mostly from short source texts
 * through compile_plain, and the tests then compare indexes, links and profiles. A join moves the
 * appended indexes by the number of instructions in front of them. It also shares profiles between
 * the programs, which is why stamping has to come before joining. The last tests fix the profile
 * codes with their names and the two text forms of a compile error.
 */
#include "shared/lang/program/program.hpp"

#include <gtest/gtest.h>

#include "shared/lang/expr/parser.hpp"
#include "shared/lang/program/compiler.hpp"
#include "shared/lang/program/listing.hpp"
#include "shared/lang/program/messages.hpp"

namespace qor {
namespace {

// A text that does not compile is recorded as a failure with its message, and the test goes on
// with an empty program.
CompiledProgram compile_plain(std::string_view text) {
  CompileResult result = compile_coefficient_text(text);
  if (!result) ADD_FAILURE() << result.error().display();
  return result ? std::move(*result) : CompiledProgram{};
}

// The first program has three instructions, 0 to 2, so the STOP lands at 3 and instruction i of
// the second program at i + 4.
TEST(LinkAfterStop, ShiftsLinksAndLabelsAndKeepsExistingLabels) {
  CompiledProgram first = compile_plain(": common\ncall 'lib'\ngoto later\n");
  const CompiledProgram second = compile_plain(
      "x = 1\n: common\n: lib\nwhile x\nendwhile\nfor i = 1 to 2\nendfor\n# 60\n#\n"
      "if a\nelse\nendif\n: later\n#\nfor j = 1 to 2\n");
  // Taken before the join, which makes the first program longer.
  const std::size_t n = first.instructions.size();
  link_after_stop(first, second);

  ASSERT_EQ(first.instructions.size(), n + 1 + second.instructions.size());
  // The reference is taken after the join, since growing the list may move its elements.
  const CoefficientInstruction& stop = first.instructions[n];
  EXPECT_TRUE(std::holds_alternative<instr::Stop>(stop.kind));
  EXPECT_EQ(stop.line, 0u);
  EXPECT_EQ(stop.position, 0u);
  EXPECT_EQ(stop.source_line, nullptr);
  EXPECT_EQ(stop.profile->code, 0x78u);

  EXPECT_EQ(first.labels.at("common"), 0u);  // the first program's label wins
  // lib is instruction 2 of the second program, so it ends up at 2 + 3 + 1 = 6.
  EXPECT_EQ(first.labels.at("lib"), second.labels.at("lib") + n + 1);
  // Labels named before the join now reach the appended code.
  EXPECT_EQ(std::get<instr::Call>(first.instructions[1].kind).resolved, first.labels.at("lib"));
  EXPECT_EQ(std::get<instr::Goto>(first.instructions[2].kind).resolved, first.labels.at("later"));
  EXPECT_TRUE(links_in_range(first));

  const std::string expected_tail =
      "4 1:1 Assign var=\"X?\" expr=\"1\"\n"
      "5 2:1 Label params=[]\n"
      "6 3:1 Label params=[]\n"
      "7 4:1 JumpUnless cond=\"x\" target=9\n"
      "8 5:1 WhileEnd head=7\n"
      "9 6:1 ForHead var=\"I?\" from=\"1\" to=\" 2\" step=\"1\" exit=11\n"
      "10 7:1 ForEnd var=\"I?\" head=9\n"
      "11 8:1 AccountLoop account=\"60\" sort=none end=13\n"
      "12 9:1 AccountLoopEnd head=11\n"
      "13 10:1 JumpUnless cond=\"a\" target=15\n"
      "14 11:1 Jump target=15\n"
      "15 13:1 Label params=[]\n"
      "16 14:1 AccountLoopEnd head=none\n"
      "17 15:1 ForHead var=\"J?\" from=\"1\" to=\" 2\" step=\"1\" exit=none\n";
  const std::string listing = testing::program_listing(first);
  // Starts at the first appended instruction, leaving out the first program and the STOP. Were
  // that line missing, find would return npos and substr would throw.
  EXPECT_EQ(listing.substr(listing.find("4 1:1")), expected_tail);
}

TEST(AppendProgram, EmptyOtherOnlyMergesMapsAndFeatures) {
  CompiledProgram program = compile_plain("x = 1\n");
  CompiledProgram other;
  // This program has labels, expressions and a feature but no instructions. Its label 0 must still
  // move, to 1, behind the single instruction already there.
  other.labels["only"] = 0;
  other.expressions["2 + 2"] = std::make_shared<CompiledExpr>(compile_expression("2 + 2"));
  other.features[3] = 1;
  append_program(program, other);
  EXPECT_EQ(program.instructions.size(), 1u);
  EXPECT_EQ(program.labels.at("only"), 1u);
  EXPECT_TRUE(program.expressions.contains("2 + 2"));
  EXPECT_TRUE(program.expressions.contains("1"));
  EXPECT_EQ(program.features, (FeatureFlags{0, 0, 0, 1, 0, 0, 0, 0, 0}));
}

// The comparisons are of pointers: a copied instruction refers to the very same profile, source
// line and compiled expression as the original, not to equal ones.
TEST(AppendProgram, CopiesShareProfilesAndCompiledOperands) {
  const CompiledProgram source = compile_plain("x = 1 + y\n");
  CompiledProgram target;
  append_program(target, source);
  const CoefficientInstruction& copy = target.instructions[0];
  const CoefficientInstruction& original = source.instructions[0];
  EXPECT_EQ(copy.profile, original.profile);
  EXPECT_EQ(copy.source_line, original.source_line);
  ASSERT_EQ(copy.compiled_operands.size(), 1u);
  EXPECT_EQ(copy.compiled_operands[0], source.expressions.at("1 + y"));
}

// The labels get indexes 0 to 3 in the order written. Only outer blanks are trimmed, so "sub 2"
// does not find sub2, and an empty name finds nothing.
TEST(FindLabel, TrimsBlanksAndFallsBackToLowestIndexIgnoringCase) {
  const CompiledProgram program = compile_plain(": Sub\n: SUB\n:sub2\n: x_Y\n");
  struct Case {
    std::string_view name;
    std::optional<std::size_t> index;
  };
  const Case cases[] = {
      {"SUB", 1},    // exact wins over the lower index
      {" sub ", 0},  // no exact match: lowest index of the case-folded matches
      {"sub2", 2},  {"X_y", 3}, {"sub 2", std::nullopt}, {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(find_label(program, c.name), c.index) << c.name;
}

// Instruction 0 is an assignment, which has no target, and 5 lies past the end of a program of one
// instruction. The empty pattern accepts whatever is printed as the process dies.
TEST(PatchJumpTarget, RefusesOtherKinds) {
  CompiledProgram program = compile_plain("x = 1\n");
  EXPECT_DEATH(patch_jump_target(program.instructions, 0, 1), "");
  EXPECT_DEATH(patch_jump_target(program.instructions, 5, 1), "");
}

// The flag is expected for the extension .lib and for the whole name library.RPT, in any case of
// letters. A bare .LIB is a name without an extension, and LIBRARY.RPT followed by a further
// extension does not count.
TEST(StampSourceFile, WritesNameLineAndLibraryFlag) {
  struct Case {
    std::filesystem::path path;
    std::string_view name;
    bool library;
  };
  const Case cases[] = {
      {"/base/forms/UTIL.lib", "UTIL.lib", true},
      {"/base/x.LiB", "x.LiB", true},
      {"/base/library.RPT", "library.RPT", true},
      {"/base/.LIB", ".LIB", false},
      {"/base/MYLIBRARY.RPT", "MYLIBRARY.RPT", false},
      {"/base/LIBRARY.RPT.OLD", "LIBRARY.RPT.OLD", false},
      {"/base/REPORT.RPT", "REPORT.RPT", false},
      {"", "", false},
#ifdef _WIN32
      // Names are UTF-16 there: a lone surrogate is what no text holds.
      {std::filesystem::path(L"/base/\xD800.lib"), "\xEF\xBF\xBD.lib", true},
#else
      {"/base/\xFF.lib", "\xEF\xBF\xBD.lib", true},
#endif
  };
  for (const Case& c : cases) {
    CompiledProgram program = compile_plain("a = 1\n\nb = 2\n");
    stamp_source_file(program, c.path);
    for (const CoefficientInstruction& ins : program.instructions) {
      EXPECT_EQ(ins.profile->file, c.name) << c.path;
      EXPECT_EQ(ins.profile->line, ins.line) << c.path;
      EXPECT_EQ(ins.profile->library, c.library) << c.path;
    }
  }
}

TEST(StampSourceFile, RefusesSharedProfiles) {
  CompiledProgram program = compile_plain("a = 1\n");
  CompiledProgram linked;
  // The copy shares its profiles with the program, so a stamp would write the file name into both;
  // the call has to end the process instead.
  append_program(linked, program);
  EXPECT_DEATH(stamp_source_file(program, "A.RPT"), "");
}

// Each statement of the text matches the row at the same place in the table. Note that news ta
// shares code 0x53 with search, while 0x4E, the code named "news", comes from nerase ta.
TEST(InstructionProfile, CodesNamesAndIds) {
  const CompiledProgram program = compile_plain(
      "search ta\nnews ta\nerase ta\nnerase ta\nrewind facts\nrewind facts 1\n*. on\n*.\n*, on\n"
      "*,\n*{{{\n*}}}\nsort array a\n: l\n");
  const std::vector<std::pair<std::uint64_t, std::string_view>> expected = {
      {0x53, "search"},       {0x53, "search"},       {0x65, "erase"},    {0x4E, "news"},
      {0x52, "rewind facts"}, {0x47, "rewind range"}, {0xC1, "cents on"}, {0xC2, "cents off"},
      {0xBF, "comma on"},     {0xC0, "comma off"},    {0x80, "*{{{"},     {0x81, "*}}}"},
      {0x29, "unknown"},      {0x3A, "unknown"},
  };
  // Stops the test on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(program.instructions.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(program.instructions[i].profile->code, expected[i].first) << i;
    EXPECT_EQ(profile_name(program.instructions[i].profile->code), expected[i].second) << i;
    // Ids only have to rise from one instruction to the next; gaps are allowed.
    if (i > 0) {
      EXPECT_GT(program.instructions[i].profile->id, program.instructions[i - 1].profile->id);
    }
  }
  EXPECT_EQ(profile_name(0x23), "loop");
  EXPECT_EQ(profile_name(0x79), "unknown");
  // The code is wider than a byte, so a value above 0xFF must give a name too.
  EXPECT_EQ(profile_name(0x100), "unknown");
}

TEST(CompileError, DisplayAndDebugForms) {
  const CompileError error = compile_error_new(3, 3, std::string(coefficient::kEndifExpected));
  EXPECT_EQ(error.display(), fmt::format("3:3 {}", coefficient::kEndifExpected));
  EXPECT_TRUE(error.display().starts_with("3:3  "));  // the message's own blank stays
  // The doubled braces are how fmt writes single ones.
  EXPECT_EQ(error.debug(), fmt::format("CompileError {{ line: 3, position: 3, message: \"{}\" }}",
                                       coefficient::kEndifExpected));
}

}  // namespace
}  // namespace qor
