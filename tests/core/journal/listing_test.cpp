// The lines of one operation in the table form and the O form, on records built byte by byte.
#include <gtest/gtest.h>

#include "core/journal/query.hpp"
#include "shared/encoding.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// The width of the table's first columns: 5 for day and month, 15 for the amount and 1 space.
// Wrapped levels start under the first one.
const std::string kIndent(21, ' ');
// Six letters and 23 spaces put the tail after 29 characters. The table form prints the padding as
// it is, while the O form drops it.
const std::string kText = "Оплата" + std::string(23, ' ') + "·IVANOV·0101000000·CAAA-002";

// The cases fill this by position, as in {5, 0, 12.0, kText, {}}, so the order of the fields must
// not change.
struct RecordSpec {
  int day = 5;
  int pd = 0;
  double amount = 0.0;
  std::string text = kText;
  std::vector<std::string> levels;
};

JournalRecord make_record(const RecordSpec& spec) {
  JournalRecord record;
  // A negative day is stored as its byte, -2 as 254, and has to come back signed: the O form
  // expects DC=-2.
  record.set_day(static_cast<Byte>(spec.day));
  record.set_pd(static_cast<Byte>(spec.pd));
  record.set_amount(spec.amount);
  record.store_text(spec.text);
  for (std::size_t i = 0; i < spec.levels.size(); ++i) {
    // Levels are numbered from 1 in the record and from 0 in the vector.
    record.store_cas_level(static_cast<int>(i) + 1, spec.levels[i]);
  }
  return record;
}

// A parameter level written by hand: the name field "?name" and the value at byte 13 of the slot.
JournalRecord with_parameter(const JournalRecord& record, int level, std::string_view name,
                             std::string_view value) {
  Bytes bytes(record.bytes());
  // Slots are 26 bytes apart from byte 68 on, so level 2 starts at 94 and level 3 at 120.
  const std::size_t slot = 68 + 26 * static_cast<std::size_t>(level - 1);
  const Bytes name_bytes = to_cp866_bytes(name);
  const Bytes value_bytes = to_cp866_bytes(value);
  // The length includes the question mark: "Кол" is 3 bytes in CP866, so 4 is stored. The name
  // must fit the 11 bytes before the value's length, and the value the 12 bytes left in the slot.
  bytes[slot] = static_cast<Byte>(name_bytes.size() + 1);
  bytes[slot + 1] = '?';
  std::copy(name_bytes.begin(), name_bytes.end(), bytes.begin() + slot + 2);
  bytes[slot + 13] = static_cast<Byte>(value_bytes.size());
  std::copy(value_bytes.begin(), value_bytes.end(), bytes.begin() + slot + 14);
  return JournalRecord::from_bytes(bytes);
}

JournalQueryContext listing_context(std::uint64_t lines_per_operation, bool decimals,
                                    bool separators) {
  JournalQueryContext context;
  context.lines_per_operation = lines_per_operation;
  context.amount_decimals = decimals;
  context.amount_separators = separators;
  return context;
}

// The month is fixed at 3, which is where ".03" and "MC=3" in the expected lines come from. The
// answer must be complete in its lines, with nothing left pending.
Lines lines_of(const JournalRecord& record, bool o_form, std::uint64_t lines_per_operation = 6,
               bool decimals = false, bool separators = false) {
  JournalQueryContext context;
  context.lines_per_operation = lines_per_operation;
  context.amount_decimals = decimals;
  context.amount_separators = separators;
  DirectiveAnswer answer;
  format_journal_lines(context, answer, record, 3, o_form);
  EXPECT_FALSE(answer.pending.has_value());
  return answer.lines;
}

// The leading dot comes on top of the indent, so the text starts one column to the right of the
// wrapped levels.
const std::string kTextLine = "·" + kIndent + kText;
const std::string k20A(20, 'A');
const std::string k20B(20, 'B');
const std::string k20C(20, 'C');

// Levels have 55 columns after the first 21. Two levels of 20 take 42 with their spaces, so a
// third one wraps; when lines_per_operation is 2 the second line belongs to the text, and the
// third level is cut to the 13 columns left. In the backslash case 52 are taken: "XY" would end at
// 54, but the unprinted backslash is counted too and sends the level to the next line.
TEST(TableForm, LevelsWrapAndFill) {
  const struct {
    std::string name;
    RecordSpec spec;
    // Empty lines fill the operation up to this number. It is not an upper limit at 1, where the
    // level line and the text line both still appear.
    std::uint64_t lines_per_operation;
    Lines expected;
  } cases[] = {
      {"no levels",
       {5, 0, 12.0, kText, {}},
       6,
       {" 5.03             12 ", kTextLine, "", "", "", ""}},
      {"third level wraps",
       {5, 0, 1.0, kText, {k20A, k20B, k20C}},
       6,
       {" 5.03              1 " + k20A + " " + k20B + " ", kIndent + k20C + " ", kTextLine, "", "",
        ""}},
      {"two lines cut at 55",
       {5, 0, 1.0, kText, {k20A, k20B, k20C}},
       2,
       {" 5.03              1 " + k20A + " " + k20B + " " + std::string(13, 'C'), kTextLine}},
      {"one line only",
       {5, 0, 1.0, kText, {k20A}},
       1,
       {" 5.03              1 " + k20A + " ", kTextLine}},
      {"backslash counts in the wrap",
       {5, 0, 1.0, kText, {std::string(25, 'A'), std::string(25, 'B'), "X\\Y"}},
       6,
       {" 5.03              1 " + std::string(25, 'A') + " " + std::string(25, 'B') + " ",
        kIndent + "XY ", kTextLine, "", "", ""}},
      {"marked levels skipped, first empty ends",
       {12, 0, 1.0, kText, {"<скрыт", "Касса", ">нет", "Приход", "", "Потом"}},
       3,
       {"12.03              1 Касса Приход ", kTextLine, ""}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(make_record(c.spec), false, c.lines_per_operation), c.expected) << c.name;
  }
}

// The amount is right-aligned in 15 columns under every combination of flags, so the levels stay
// in the same column. Without decimals the value is rounded, not cut: 1234567.891 becomes 1234568.
TEST(TableForm, AmountFlags) {
  const JournalRecord record = make_record({5, 0, 1234567.891, kText, {"Касса"}});
  const struct {
    bool decimals;
    bool separators;
    std::string first_line;
  } cases[] = {
      {false, false, " 5.03        1234568 Касса "},
      {true, false, " 5.03     1234567.89 Касса "},
      {true, true, " 5.03   1,234,567.89 Касса "},
      {false, true, " 5.03      1,234,568 Касса "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lines_of(record, false, 6, c.decimals, c.separators)[0], c.first_line)
        << c.decimals << c.separators;
  }
}

TEST(TableForm, ParameterLevel) {
  const JournalRecord record =
      with_parameter(make_record({5, 0, 1.0, kText, {"Касса", "?"}}), 2, "Кол", "12");
  EXPECT_EQ(lines_of(record, false)[0], " 5.03              1 Касса Кол 12 ");
  // A parameter that no longer fits and has no line left is left out.
  const JournalRecord wide = with_parameter(
      make_record({5, 0, 1.0, kText, {std::string(25, 'A'), std::string(20, 'B'), "?"}}), 3, "Кол",
      "12");
  // An ordinary level would be cut to the space left, but a parameter is dropped whole, since part
  // of a value would mislead. With three lines, as checked next, it moves to the second one.
  EXPECT_EQ(lines_of(wide, false, 2)[0],
            " 5.03              1 " + std::string(25, 'A') + " " + std::string(20, 'B') + " ");
  EXPECT_EQ(lines_of(wide, false, 3)[1], kIndent + "Кол 12 ");
}

// PD appears only when it is not zero, and the amount has two decimals whatever the context's
// flags say. A single dot separates levels, a parameter adds one dot before its name and one
// before its value, and three dots end the levels. In the NUL case the explicit length 5 keeps the
// zero byte inside the string; it prints as a block, and the backslash disappears.
TEST(OForm, Lines) {
  const struct {
    std::string name;
    JournalRecord record;
    std::string expected;
  } cases[] = {
      {"plain", make_record({5, 0, 1234.5, kText, {"Касса", "Приход"}}),
       "O MC=3 DC=5 1234.50 ·Касса·Приход···Оплата·IVANOV·0101000000·CAAA-002·"},
      {"pd and negative day", make_record({-2, 4, 0.0, "Текст", {"Касса"}}),
       "O MC=3 PD=4 DC=-2  0.00 ·Касса···Текст·"},
      {"nul and backslash", make_record({5, 0, 7.0, "Т", {std::string("A\0B\\C", 5), "<x"}}),
       "O MC=3 DC=5  7.00 ·A■BC···Т·"},
      {"parameter", with_parameter(make_record({5, 0, 1.0, "Т", {"Касса", "?"}}), 2, "Кол", "12"),
       "O MC=3 DC=5  1.00 ·Касса··Кол·12···Т·"},
  };
  // The O form is a single line and is not filled up, although lines_of asks for 6 lines per
  // operation.
  for (const auto& c : cases) EXPECT_EQ(lines_of(c.record, true), Lines{c.expected}) << c.name;
}

// The lines encoded straight for the answer file are the texts as the answer writer writes them,
// for every shape of record: wrapped and cut levels, marks, parameters, NUL and backslash, and
// line feeds in the text and the levels (which the writer turns into CR LF).
TEST(EncodedLines, AreTheWrittenTexts) {
  const std::string lf_text =
      "Строка\nE-1 вторая" + std::string(10, ' ') + "·IVANOV·0101000000·CAAA-002";
  const JournalRecord records[] = {
      make_record({5, 0, 12.0, kText, {}}),
      make_record({5, 0, 1.0, kText, {k20A, k20B, k20C}}),
      make_record({12, 0, 1.0, kText, {"<скрыт", "Касса", ">нет", "Приход", "", "Потом"}}),
      make_record({5, 0, 1.0, kText, {std::string(25, 'A'), std::string(25, 'B'), "X\\Y"}}),
      make_record({-2, 4, 1234567.891, "Текст", {"Касса"}}),
      make_record({5, 0, 7.0, "Т", {std::string("A\0B\\C", 5), "<x"}}),
      make_record({5, 0, 7.0, lf_text, {"Кас\nса", "Приход"}}),
      with_parameter(make_record({5, 0, 1.0, kText, {"Касса", "?"}}), 2, "Кол", "1\n2"),
      with_parameter(
          make_record({5, 0, 1.0, kText, {std::string(25, 'A'), std::string(20, 'B'), "?"}}), 3,
          "Кол", "12"),
      // Line feeds where the copy's eight-byte words begin, end and overlap the last one.
      make_record({5, 0, 2.0, "1234567\n12345678\nABCDEFGHIJK\nM", {"ABCDEFGHI\nJ", "12345678"}}),
      make_record({5, 0, 2.0, "ABCDEFGHIJK\nM", {"\nABCDEFGHIJ", "ABCDEFGHIJKLMNO\n"}}),
  };
  // The encoder must append to what the answer already holds. The separate buffers below all start
  // empty and would not show an encoder that overwrites or depends on its start position.
  Bytes all_encoded;  // every case written one after another into one answer
  Bytes all_expected;
  for (std::size_t r = 0; r < std::size(records); ++r) {
    for (const bool o_form : {false, true}) {
      // The values run from fewer lines than the levels need to 100, far more than these records
      // fill, so cutting, wrapping and filling all occur.
      for (const std::uint64_t lines_per_operation : {1u, 2u, 3u, 6u, 100u}) {
        for (const bool flags : {false, true}) {
          const JournalQueryContext context = listing_context(lines_per_operation, flags, flags);
          DirectiveAnswer answer;
          format_journal_lines(context, answer, records[r], 3, o_form);
          Bytes expected;
          // The expected bytes come from the formatter and the writer, so this test proves only
          // that the two ways agree; the tests above fix the texts themselves.
          write_answer_bytes(answer, expected);
          Bytes encoded;
          encode_journal_lines(context, encoded, records[r], 3, o_form);
          EXPECT_EQ(encoded, expected) << "record " << r << " o_form " << o_form << " lines "
                                       << lines_per_operation << " flags " << flags;
          // Eleven records, two forms, five line counts and two flag settings put 220 operations
          // one after another.
          encode_journal_lines(context, all_encoded, records[r], 3, o_form);
          all_expected += expected;
        }
      }
    }
  }
  EXPECT_EQ(all_encoded, all_expected);
}

}  // namespace
}  // namespace qor
