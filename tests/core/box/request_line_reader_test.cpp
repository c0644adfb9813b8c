/*
 * Feeds byte strings to a RequestReader and checks the lines it gives back. read_request_line ends
 * a line at LF or 0xFF, drops CRs, undoes escapes, cuts to 255 bytes and trims trailing blanks.
 * read_program_lines takes the rest of the same reader by other rules, so a directive line has to
 * be read before its program.
 */
#include "core/box/request_line_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qor {
namespace {

// Reads until the reader has no further line. An empty line is still a value, so it does not stop
// the loop.
std::vector<std::string> all_lines(std::string_view content) {
  RequestReader reader{as_bytes(content)};
  std::vector<std::string> lines;
  while (auto line = read_request_line(reader)) lines.emplace_back(as_chars(*line));
  return lines;
}

TEST(RequestLineReader, LineEnds) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  // An end closes a line and opens none: "\n" is one empty line, and empty content is no line. In
  // the last row LF ends "AB", then 0xFF and LF each end an empty line.
  const std::vector<Case> cases = {
      {"AB\r\rC\n", {"ABC"}},
      {"AB\r", {"AB"}},
      {"A\xFF"
       "B",
       {"A", "B"}},
      {"A\r\nB\r\xFF"
       "C",
       {"A", "B", "C"}},
      {"A\n\nB", {"A", "", "B"}},
      {"\n", {""}},
      {"", {}},
      {"A\r\rB", {"AB"}},
      {"trailing   \n  x  ", {"trailing", "  x"}},
      // Lines that end before any CR and lines with CRs, one after another.
      {"A\nB\r\nC\n\r\nD", {"A", "B", "C", "", "D"}},
      {"AB\r\r\n\xFF\n", {"AB", "", ""}},
  };
  for (const Case& c : cases) EXPECT_EQ(all_lines(c.content), c.lines) << c.content;
}

TEST(RequestLineReader, LongLinesAreCutAfterUnescaping) {
  EXPECT_EQ(all_lines(std::string(12000, 'A')), std::vector<std::string>{std::string(255, 'A')});
  // Escapes are undone before the cut, so 300 escaped bytes still fill the 255 bytes.
  std::string escaped;
  for (int i = 0; i < 300; ++i) escaped += "//066//";
  EXPECT_EQ(all_lines(escaped), std::vector<std::string>{std::string(255, 'B')});
  // Only the first 10000 bytes are held: an escape beyond them is lost, whichever way the line
  // ends, and the line after it is read from its own beginning.
  for (const std::string end : {"\n", "\r\n", "\xFF"}) {
    // The 9999 blanks and the first slash fill the held bytes. The cut to 255 leaves only blanks,
    // and these are trimmed after it, which gives the empty line.
    EXPECT_EQ(all_lines(std::string(9999, ' ') + "//065//" + end + "Z"),
              (std::vector<std::string>{"", "Z"}))
        << end.size();
  }
}

TEST(RequestLineReader, Unescape) {
  struct Case {
    std::string line;
    std::string expected;
  };
  // An escape is exactly three decimal digits, up to 255, between double slashes; anything else
  // stays as it is. In "//0//054//5//" the inner escape is the character 6, which makes "//065//"
  // and then A.
  const std::vector<Case> cases = {
      {"//065//", "A"},
      {"//256//", "//256//"},
      {"///047//", "//"},
      {"x//013//y", "x\ry"},
      {"//255//", "\xFF"},
      {"//06//", "//06//"},
      {"//0a5//", "//0a5//"},
      // A replaced byte forms a new escape with the bytes around it.
      {"//0//054//5//", "A"},
      {"x////047//047//", "x//"},
      {"a//066//b//067//", "aBbC"},
  };
  for (const Case& c : cases) {
    Bytes line = to_bytes(c.line);
    // The line is changed in place and its new length returned.
    EXPECT_EQ(unescape_request_line(line), c.expected.size()) << c.line;
    EXPECT_EQ(as_chars(line), c.expected) << c.line;
  }
}

TEST(RequestLineReader, EscapedLineEndsStayInsideTheLine) {
  // Lines are split before escapes are undone, so an escaped LF or 0xFF is content and only the
  // real LF ends the line.
  EXPECT_EQ(all_lines("A//010//B//255//C\nD"), (std::vector<std::string>{"A\nB\xFF"
                                                                         "C",
                                                                         "D"}));
}

TEST(RequestLineReader, ProgramLines) {
  struct Case {
    std::string content;
    std::vector<std::string> lines;
  };
  // In a program only LF ends a line. 0xFF, escapes and trailing blanks stay as written, while CRs
  // are still dropped and the cut to 255 bytes still holds.
  const std::vector<Case> cases = {
      {"a\nb", {"a", "b"}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\rb\n", {"ab"}},
      {"a\r", {"a"}},
      {"a\xFF"
       "b //065//  \n",
       {"a\xFF"
        "b //065//  "}},
      {"\n\n", {"", ""}},
      {std::string(300, 'x'), {std::string(255, 'x')}},
  };
  for (const Case& c : cases) {
    RequestReader reader{as_bytes(c.content)};
    std::vector<std::string> lines;
    for (const Bytes& line : read_program_lines(reader)) lines.emplace_back(as_chars(line));
    EXPECT_EQ(lines, c.lines) << c.content;
    // The program takes everything that is left in the reader.
    EXPECT_FALSE(read_request_line(reader).has_value());
  }
}

TEST(RequestLineReader, ProgramStartsWhereTheDirectiveLineEnded) {
  const std::string content = "G FORM\xFFline 1\r\n";
  RequestReader reader{as_bytes(content)};
  ASSERT_EQ(as_chars(*read_request_line(reader)), "G FORM");
  const std::vector<Bytes> program = read_program_lines(reader);
  ASSERT_EQ(program.size(), 1u);
  EXPECT_EQ(as_chars(program[0]), "line 1");
}

}  // namespace
}  // namespace qor
