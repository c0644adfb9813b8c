/*
 * Builds Cp866 request lines from a name, a key, a header and a directive, and checks what the
 * parser makes of them. Tests of the parse join the parts with line and hand the bytes to
 * parse_request through parse, with no RequestReader in between. The first test does use the
 * reader, to hold the line found in a piece of a file to the one found in the whole. Another holds
 * request_line_head to the full parse, so the two must change together. The later tests call the
 * header, name and sorting helpers directly.
 */
#include "core/box/request_header.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "core/box/request_line_reader.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

// The separator "·" as its single Cp866 byte. Kept apart from the texts it joins, since a hex
// escape takes in any hex digits that follow it in the same literal.
const std::string kDot = "\xFA";

RequestHeader parse(std::string_view cp866) { return parse_request(as_bytes(cp866)); }

// A line of four parts in Cp866.
std::string line(std::string_view name, std::string_view key, std::string_view header,
                 std::string_view directive) {
  // Three separators for four parts: none follows the directive, so a separator inside the
  // directive can be passed in as part of it.
  return std::string(name) + kDot + std::string(key) + kDot + std::string(header) + kDot +
         std::string(directive);
}

// Whenever the first piece of a file settles its first line, that is the line the whole file
// gives: ended within the piece, or held to the reader's bound; a line that runs on past the
// piece with less held is left to the whole file.
TEST(RequestHeader, FirstLineFromTheFirstPiece) {
  const auto whole_first = [](std::string_view content) {
    RequestReader reader{as_bytes(content)};
    return read_request_line(reader);
  };
  // Exactly the bound: one ordinary byte less must leave the line open.
  const std::string held(kMaxHeldLineBytes, 'x');
  struct Case {
    std::string content;
    std::size_t piece;
    bool settled;
  };
  // The short line is 12 bytes, so a piece of 20 takes in its end, while a piece of 18 ends among
  // the CRs before the LF. In the last row but one, the three CRs are not held: a piece of the
  // bound plus 2 has only the bound less 1 bytes of the line, and so settles nothing.
  const std::vector<Case> cases = {
      {line("nobody", "k", "h", "V") + "\r\n" + line("admin", "k", "h", "V"), 20, true},
      {line("nobody", "k", "h", "V") + "\xFF" + "rest", 20, true},
      {line("nobody", "k", "h", "V") + std::string(20, '\r') + "\n", 18, false},
      {"//065//" + kDot + "k" + kDot + "h" + kDot + "V" + std::string(100, ' ') + "\n", 40, false},
      {held + "tail\n", kMaxHeldLineBytes + 2, true},
      {std::string(3, '\r') + held + "\n", kMaxHeldLineBytes + 2, false},
      {"no end here at all", 10, false},
  };
  for (const Case& c : cases) {
    const std::optional<Bytes> first =
        first_request_line(as_bytes(std::string_view(c.content).substr(0, c.piece)));
    EXPECT_EQ(first.has_value(), c.settled) << c.content.substr(0, 30);
    // An unsettled piece has no line to compare; the check above has already covered it.
    if (first) {
      EXPECT_EQ(*first, *whole_first(c.content)) << c.content.substr(0, 30);
    }
  }
}

TEST(RequestHeader, FullLine) {
  // Eight header characters, counted from 0: the digit at 1, the months at 3 and 5, the days at 6
  // and 7. Letters count from A as 1, but an A for the first day gives 0.
  const RequestHeader h = parse(line("clerk", "k#9", "x1xAxBAB", "J 1"));
  EXPECT_EQ(h.user_name, "CLERK");
  EXPECT_EQ(h.user_key, "k#9");
  EXPECT_TRUE(h.group_digits);
  EXPECT_FALSE(h.use_precision);
  EXPECT_EQ(h.first_month, 1u);
  EXPECT_EQ(h.last_month, 2u);
  EXPECT_EQ(h.first_day, 0u);
  EXPECT_EQ(h.last_day, 2u);
  EXPECT_EQ(h.directive, "J 1");
  // Counted from 1 in characters: 5 + 1 + 3 + 1 + 8 + 1 = 19 come before the directive.
  EXPECT_EQ(h.directive_column, 20u);
  // The header ends at column 7 and field 1 starts at column 8, so the field is a single blank,
  // not an empty string.
  EXPECT_EQ(h.header_field_1, " ");
  EXPECT_EQ(h.header_field_2, " ");
  EXPECT_EQ(h.header_text, "x1xAxBAB");
  EXPECT_EQ(h.line_text, cp866_to_string(as_bytes(line("clerk", "k#9", "x1xAxBAB", "J 1"))));
  EXPECT_EQ(h.header_mode, 6u);
  EXPECT_TRUE(h.cache_allowed);
}

TEST(RequestHeader, PartialLinesKeepDefaults) {
  struct Case {
    std::string line;
    std::string name;
    std::string key;
    std::string header_text;
    std::string directive;
    std::string field_1;  // empty: the parser never read the columns
  };
  // A name, key or header counts only once the separator after it is there: "ann·key" gives no
  // key, "ann·key·" does. Without a directive the text is "x" and the columns stay unread, even
  // where the header itself is complete. With one, an empty header is still read and field 1
  // becomes a blank. The last row shows that the directive runs to the end of the line, separators
  // included.
  const std::vector<Case> cases = {
      {"", "", "", "", "x", ""},
      {"no separator", "", "", "", "x", ""},
      {"ann" + kDot, "ANN", "", "", "x", ""},
      {"ann" + kDot + "key", "ANN", "", "", "x", ""},
      {"ann" + kDot + "key" + kDot, "ANN", "key", "", "x", ""},
      {"ann" + kDot + "key" + kDot + "hdr", "ANN", "key", "", "x", ""},
      {"ann" + kDot + "key" + kDot + "hdr" + kDot, "ANN", "key", "hdr", "x", ""},
      {line("ann", "key", "", "V"), "ANN", "key", "", "V", " "},
      {line("ann", "key", "h", "R ·a" + kDot + "b"), "ANN", "key", "h", "R ·a" + kDot + "b", " "},
  };
  for (const Case& c : cases) {
    const RequestHeader h = parse(c.line);
    EXPECT_EQ(h.user_name, c.name) << c.line;
    EXPECT_EQ(h.user_key, c.key) << c.line;
    EXPECT_EQ(h.header_text, cp866_to_string(as_bytes(c.header_text))) << c.line;
    EXPECT_EQ(h.directive, cp866_to_string(as_bytes(c.directive))) << c.line;
    EXPECT_EQ(h.header_field_1, c.field_1) << c.line;
  }
}

TEST(RequestHeader, NameAndKeyLimits) {
  // 15 Latin letters keep 12; Cyrillic letters keep their case (Cp866 а = 0xA0).
  const RequestHeader h = parse(line("abcdefghijklmno", "0123456789abcdef", "", "V"));
  EXPECT_EQ(h.user_name, "ABCDEFGHIJKL");
  // The key has the same limit of 12 characters, but its letters are not raised.
  EXPECT_EQ(h.user_key, "0123456789ab");
  const RequestHeader cyr = parse(line("\xA0\xA1x", "k", "", "V"));
  EXPECT_EQ(cyr.user_name, "абX");
}

// The head of a line (who sent it, its directive's letter) is what the whole parse reads, for
// lines cut at every part, long and Cyrillic names, and letters of either case and alphabet.
TEST(RequestHeader, TheHeadOfALineIsWhatItsParseReads) {
  const std::vector<std::string> lines = {
      "",
      "no separator",
      "ann" + kDot,
      "ann" + kDot + "key",
      "ann" + kDot + "key" + kDot,
      "ann" + kDot + "key" + kDot + "hdr",
      "ann" + kDot + "key" + kDot + "hdr" + kDot,
      line("ann", "key", "", "V"),
      line("ann", "key", "h", "r ·a" + kDot + "b"),
      line("abcdefghijklmno", "0123456789abcdef", "1 A2L", "E 1+1"),
      line("\xA0\xA1x", "\xA2", "", "\x8F 1"),
      line("ann", "", "", kDot + "V"),
      line("", "", "", "\xFF"),
  };
  // The lines go to both functions as they are, so a 0xFF in one is an ordinary character here and
  // does not end the line.
  for (const std::string& text : lines) {
    const RequestHeader parsed = parse(text);
    const RequestLineHead head = request_line_head(as_bytes(text));
    EXPECT_EQ(head.user_name, parsed.user_name) << text;
    EXPECT_EQ(head.user_key, parsed.user_key) << text;
    // The letter is compared as one whole UTF-8 character: a Cyrillic one takes two bytes, so
    // cutting the directive after its first byte would split it. Only the position that utf8_next
    // moves is needed.
    std::size_t first_char = 0;
    (void)utf8_next(parsed.directive, first_char);
    EXPECT_EQ(head.letter, parsed.directive.substr(0, first_char)) << text;
  }
}

TEST(RequestHeader, Columns) {
  struct Case {
    std::string header;
    bool group_digits, use_precision, cache_allowed;
    std::uint64_t first_month, last_month, first_day, last_day;
  };
  // The second character picks the number flags: 1 groups digits, 2 uses precision, 3 does both.
  // Months run from A as 1 to L as 12, and days go on past Z by character code, so "a" is 97 - 65
  // + 1 = 33. A column that is missing or out of range keeps its default: months 1 to 12, days 0.
  // A first value above the last is kept as given, as in 12 to 1.
  const std::vector<Case> cases = {
      {"x2x", false, true, true, 1, 12, 0, 0},
      {"x3", true, true, true, 1, 12, 0, 0},
      {"x9xL2A", false, false, false, 12, 1, 0, 0},
      {"xxxM3M", false, false, true, 1, 12, 0, 0},     // M is past L: unchanged
      {"xxxaxaBa", false, false, true, 1, 12, 2, 33},  // lower-case months are not months
      {"xxxxxx@b", false, false, true, 1, 12, 0, 0},   // outside "A".."a": unchanged
      {"xxxxxxaA", false, false, true, 1, 12, 33, 1},
  };
  for (const Case& c : cases) {
    const RequestHeader h = parse(line("u", "k", c.header, "V"));
    EXPECT_EQ(h.group_digits, c.group_digits) << c.header;
    EXPECT_EQ(h.use_precision, c.use_precision) << c.header;
    EXPECT_EQ(h.cache_allowed, c.cache_allowed) << c.header;
    EXPECT_EQ(h.first_month, c.first_month) << c.header;
    EXPECT_EQ(h.last_month, c.last_month) << c.header;
    EXPECT_EQ(h.first_day, c.first_day) << c.header;
    EXPECT_EQ(h.last_day, c.last_day) << c.header;
  }
}

// A Cp866 header of the given length with the texts placed at their columns.
std::string header_with(std::vector<std::pair<std::size_t, std::string>> parts,
                        std::size_t length) {
  // Columns are bytes here, one for each character in Cp866, so the texts are encoded before they
  // are placed; in UTF-8 a Cyrillic text would push the later columns along.
  Bytes header(length, ' ');
  for (const auto& [column, text] : parts) {
    const Bytes encoded = to_cp866_bytes(text);
    // The column must not lie past the end, or replace throws. A text that runs over the end makes
    // the header longer: "NAME" at column 72 of 75 blanks takes the place of the last 3 and leaves
    // 76 characters.
    header.replace(column, encoded.size(), encoded);
  }
  return std::string(as_chars(header));
}

TEST(RequestHeader, TextFieldsAndNamedValues) {
  // The two fields start at 8 and 20. The named pairs follow from 32, each a name of 10 columns
  // and a value of 10, so pair 1 has its name at 52 and its value at 62.
  const std::string header = header_with(
      {{8, "ОТДЕЛ"}, {20, "второе поле"}, {32, "$A"}, {42, "5"}, {52, ""}, {62, "5"}, {72, "NAME"}},
      75);
  const RequestHeader h = parse(line("u", "k", header, "V"));
  EXPECT_EQ(h.header_field_1, "ОТДЕЛ");
  EXPECT_EQ(h.header_field_2, "второе поле");
  EXPECT_EQ(h.named_values[0], std::make_pair(std::string("$A"), std::string("5")));
  // A name column of blanks gives an empty name, and the value beside it is still read.
  EXPECT_EQ(h.named_values[1], std::make_pair(std::string(), std::string("5")));
  // Pair 2's name is reached (72 < 75) but its value is not.
  EXPECT_EQ(h.named_values[2], std::make_pair(std::string("NAME"), std::string(" ")));
  EXPECT_EQ(h.named_values[3], std::make_pair(std::string(), std::string(" ")));
  EXPECT_EQ(h.named_count, 2u);
}

TEST(RequestHeader, FieldsCutAtTheirColumns) {
  // Field 1 is 12 characters wide: the 13th belongs to field 2. A header of 9 characters sets
  // field 1 from its one column; one of exactly 20 leaves field 2 a blank.
  const RequestHeader wide = parse(line("u", "k", std::string(8, 'x') + "ABCDEFGHIJKLM", "V"));
  // The header is 21 characters long: A to L fill columns 8 to 19, and M at column 20 is the whole
  // of field 2.
  EXPECT_EQ(wide.header_field_1, "ABCDEFGHIJKL");
  EXPECT_EQ(wide.header_field_2, "M");
  EXPECT_EQ(parse(line("u", "k", std::string(8, 'x') + "Q", "V")).header_field_1, "Q");
  EXPECT_EQ(parse(line("u", "k", std::string(20, 'x'), "V")).header_field_2, " ");
}

TEST(RequestHeader, ParseHeaderFromItsText) {
  RequestHeader h = new_request_header();
  // The columns can be read from header_text alone, without a request line. Six characters end
  // before the day columns.
  h.header_text = "x3xCxD";
  parse_request_header(h);
  EXPECT_TRUE(h.group_digits && h.use_precision);
  EXPECT_EQ(h.first_month, 3u);
  EXPECT_EQ(h.last_month, 4u);
}

TEST(RequestHeader, SmallHelpers) {
  // Trailing blanks go, but a field never becomes empty: a blank or empty one gives a single
  // blank.
  EXPECT_EQ(trim_field("ab  "), "ab");
  EXPECT_EQ(trim_field("   "), " ");
  EXPECT_EQ(trim_field(""), " ");
  EXPECT_EQ(directive_text_upper("e 1"), "E 1");
  // Only the first character is raised, and only a Latin one: the q stays, and so does the
  // Cyrillic letter below.
  EXPECT_EQ(directive_text_upper("Jq"), "Jq");
  EXPECT_EQ(directive_text_upper("ж"), "ж");
  EXPECT_EQ(directive_text_upper(""), "");

  RequestHeader h;
  h.named_values[0] = {"A", "1"};
  h.named_values[1] = {"", "2"};
  h.named_values[2] = {"A", "3"};
  const auto index = index_by_name(h.named_values);
  // Pairs without a name are left out, and of two pairs with the same name the later one wins, so
  // A gives 3.
  EXPECT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("A"), "3");
}

TEST(RequestHeader, NextEqualName) {
  const std::vector<std::string> names = {"F1", "f1", "F2", "F1"};
  NameCursor cursor{names};
  EXPECT_TRUE(next_equal_name(cursor, "F1"));
  // The cursor stops one past the match, so that the next search goes on from there. The second
  // search passes "f1", as case counts, finds the "F1" at index 3 and stops at 4. A miss leaves
  // the cursor at the end.
  EXPECT_EQ(cursor.pos, 1u);
  EXPECT_TRUE(next_equal_name(cursor, "F1"));
  EXPECT_EQ(cursor.pos, 4u);
  EXPECT_FALSE(next_equal_name(cursor, "F1"));
  NameCursor fresh{names};
  EXPECT_FALSE(next_equal_name(fresh, "F3"));
  EXPECT_EQ(fresh.pos, names.size());
}

TEST(RequestHeader, ProfileOrdering) {
  // No two entries tie on both amount and lowered name, as std::sort may put equal ones in either
  // order.
  std::vector<NamedAmount> entries = {{"beta", 5}, {"Бета", 9}, {"alpha", 5},
                                      {"ALP", 5},  {"бет", 9},  {"Zed", 1}};
  std::sort(entries.begin(), entries.end(), cmp_amount_then_lower);
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name);
  // Larger amounts come first, then names compared in lower case: "бет" is a prefix of "бета" and
  // goes before it, though a capital Б has the smaller code.
  EXPECT_EQ(names, (std::vector<std::string>{"бет", "Бета", "ALP", "alpha", "beta", "Zed"}));
}

}  // namespace
}  // namespace qor
