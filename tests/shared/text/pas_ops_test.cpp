#include "shared/text/pas_ops.hpp"

#include <gtest/gtest.h>

#include <climits>

#include "shared/encoding.hpp"

namespace qor {
namespace {

TEST(PasCopy, Cases) {
  struct Case {
    std::string text;
    std::int32_t index;
    std::int32_t count;
    std::string result;
  };
  const Case cases[] = {
      {"ABCDE", 2, 3, "BCD"},
      {"ABCDE", 0, 3, "AB"},
      {"ABCDE", -1, 3, "A"},
      {"ABCDE", -2, 3, ""},
      {"ABCDE", 6, 1, ""},
      {"ABCDE", 5, 1, "E"},
      {"ABCDE", 4, 10, "DE"},
      {"ABCDE", 1, 0, ""},
      {"ABCDE", 1, -5, ""},
      {"ABCDE", INT32_MIN, INT32_MAX, ""},
      {"ABCDE", INT32_MAX, INT32_MAX, ""},
      {"ABCDE", 1, INT32_MAX, "ABCDE"},
      {"", 1, 1, ""},
      {"АБВГД", 2, 3, "БВГ"},
      {"А·Б", 2, 1, "·"},
      {"АБВ", 3, 1, "В"},
      {"АБВ", 4, 1, ""},
      // ASCII up to the last character taken is counted in bytes, eight at a time.
      {"abcdefghijkl", 3, 8, "cdefghij"},
      {"abcdefghij", 9, 5, "ij"},
      {"abcdefghijЖ", 1, 10, "abcdefghij"},
      {"abcdefghЖij", 8, 3, "hЖi"},
      {"abcdefgЖ", 8, 1, "Ж"},
      {"ЖabcdefghijЖ", 2, 10, "abcdefghij"},
      {"a\x80"
       "bc",
       3, 2, "bc"},  // a stray continuation byte is one character
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pas_copy(c.text, c.index, c.count), c.result)
        << c.text << " from " << c.index << " count " << c.count;
    const std::string_view view = pas_copy_view(c.text, c.index, c.count);
    EXPECT_EQ(view, c.result) << c.text << " from " << c.index << " count " << c.count;
  }
}

TEST(PasPos, Cases) {
  struct Case {
    std::string sub;
    std::string text;
    std::int32_t position;
  };
  const Case cases[] = {
      {"CD", "ABCDCD", 3}, {"cd", "ABCD", 0}, {"", "ABCD", 0}, {"", "", 0},
      {"Б", "АБВ", 2},     {"В", "АБВ", 3},   {"A", "ЖA", 2},  {"ABCDE", "ABCD", 0},
      {"D", "ABCD", 4},    {"·", "ab·c", 3},  {"x", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pas_pos(c.sub, c.text), c.position) << "'" << c.sub << "' in '" << c.text << "'";
  }
}

// The position as its definition gives it: the needle tried at every character of the text.
std::int32_t pos_by_definition(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  std::int32_t position = 1;
  for (std::size_t pos = 0; pos < text.size(); ++position) {
    if (text.substr(pos).starts_with(sub)) return position;
    utf8_next(text, pos);
  }
  return 0;
}

// Texts of a few symbols, so that needles and texts meet in every way the search has to tell
// apart: needles of one repeated symbol and of periods of every length, occurrences that overlap,
// texts where the needle nearly fits at every place. The symbols hold a two-byte character and a
// stray continuation byte, so that some occurrences of the bytes begin inside a character and
// are none of the text.
TEST(PasPos, FindsWhatTheDefinitionFinds) {
  const std::string symbols[] = {"a", "b", "Ж", "\x96", "\xD0"};
  std::uint64_t state = 42;
  const auto next = [&state](std::uint64_t n) {
    state = state * 6364136223846793005u + 1442695040888963407u;
    return (state >> 33) % n;
  };
  const auto random_text = [&](std::size_t length, std::size_t alphabet) {
    std::string text;
    for (std::size_t k = 0; k < length; ++k) text += symbols[next(alphabet)];
    return text;
  };
  int found = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::size_t alphabet = 1 + next(5);
    std::string text = random_text(next(40), alphabet);
    std::string sub = random_text(1 + next(8), alphabet);
    // Half of the needles are taken from the text, so that they occur.
    if (round % 2 == 0 && text.size() > 2) {
      const std::size_t from = next(text.size());
      sub = text.substr(from, 1 + next(text.size() - from));
    }
    const std::int32_t expected = pos_by_definition(sub, text);
    if (expected > 0) ++found;
    ASSERT_EQ(pas_pos(sub, text), expected) << "'" << sub << "' in '" << text << "'";
  }
  EXPECT_GT(found, 5000);
}

// Long needles that nearly fit at every place of a long text, which a comparison at every place
// takes the product of their lengths to answer.
TEST(PasPos, LongNeedlesThatNearlyFit) {
  const std::string run(100000, 'a');
  struct Case {
    std::string sub;
    std::string text;
    std::int32_t position;
  };
  const Case cases[] = {
      {std::string(50000, 'a') + "b", run, 0},
      {std::string(50000, 'a') + "b", run + "b", 50001},
      {"b" + std::string(50000, 'a'), "b" + run, 1},
      {"ЖЖЖЖЖa", std::string(40000, 'a') + "ЖЖЖЖЖЖa", 40002},
      {run, run, 1},
      {run + "a", run, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(pas_pos(c.sub, c.text), c.position) << c.sub.size();
}

TEST(ReplaceBlanks, Cases) {
  EXPECT_EQ(replace_blanks("A B C", ""), "ABC");
  EXPECT_EQ(replace_blanks("A B C", "0"), "A0B0C");
  EXPECT_EQ(replace_blanks("  Ж  ", "0"), "00Ж00");
  EXPECT_EQ(replace_blanks("A\tB", ""), "A\tB");
  EXPECT_EQ(replace_blanks("", "0"), "");
}

TEST(RptFileName, Cases) {
  struct Case {
    std::string name;
    std::string file;
  };
  const Case cases[] = {
      {"abc", "ABC.RPT"},
      {"abc.rpt", "ABC.RPT"},
      {"ABC.RPT  ", "ABC.RPT  "},
      {"ABC ", "ABC .RPT"},
      {"", ""},
      {"   ", "   "},
      {"отчет", "отчет.RPT"},
      {"Отчет.rpt", "Отчет.RPT"},
      {"a.rp", "A.RP.RPT"},
      {".RPT", ".RPT"},
  };
  for (const Case& c : cases) EXPECT_EQ(rpt_file_name(c.name), c.file) << "'" << c.name << "'";
}

TEST(DotFields, Cases) {
  struct Case {
    std::string text;
    std::vector<std::string> fields;
    std::string field_1;
    std::string field_2;
  };
  const Case cases[] = {
      {"a·b·c·d", {"b", "c"}, "b", "c"},
      {"·x·y·", {"x", "y"}, "x", "y"},
      {"··", {""}, "", ""},
      {"a·b", {}, "b", ""},
      {"abc", {}, "", ""},
      {"a·b·c", {"b"}, "b", "c"},
      {"a··c", {""}, "", "c"},
      {"a·b·", {"b"}, "b", ""},
      {"", {}, "", ""},
      {"Счет·Дебет 1·Кредит", {"Дебет 1"}, "Дебет 1", "Кредит"},
      {"a\xC2"
       "b·x",
       {},
       "x",
       ""},  // a broken sequence before the mark
  };
  for (const Case& c : cases) {
    EXPECT_EQ(dot_fields(c.text), c.fields) << c.text;
    EXPECT_EQ(dot_field_1(c.text), c.field_1) << c.text;
    EXPECT_EQ(dot_field_2(c.text), c.field_2) << c.text;
  }
}

// An operation text as the journal builds it: padded description, mark, short text, stamp, month
// letter and operation number.
std::string operation_text(std::string_view description, std::string_view short_text) {
  std::string text(description);
  const std::size_t pad = 35 - utf8_length(description) - utf8_length(short_text);
  text.append(pad, ' ');
  text += "·";
  text += short_text;
  text += "·1503101530·CАБВ-123";
  return text;
}

TEST(OperationText, KeyAndHead) {
  const std::string op = operation_text("Оплата поставщику", "Z1");
  ASSERT_EQ(utf8_length(op), 56u);
  const OperationTextKey key = operation_text_key(op);
  EXPECT_EQ(key.operation_number, "АБВ-123");
  EXPECT_EQ(key.month_letter, "C");
  EXPECT_EQ(operation_text_head(op), "Оплата поставщику                ");

  // No mark in the description part at all: the whole text.
  std::string no_mark = op;
  no_mark.replace(no_mark.find("·Z1"), std::string_view("·").size(), " ");
  EXPECT_EQ(utf8_length(no_mark), 56u);
  EXPECT_EQ(operation_text_head(no_mark), no_mark);

  // The last of several marks among 0..35 ends the head.
  const std::string two_marks = operation_text("A·B", "Z");
  EXPECT_EQ(operation_text_head(two_marks), "A·B" + std::string(31, ' '));
}

TEST(OperationText, NotAnOperationText) {
  const std::string op = operation_text("Оплата", "Z1");
  const std::string shorter = pas_copy(op, 2, 55);  // still ending with the key
  const OperationTextKey short_key = operation_text_key(shorter);
  EXPECT_EQ(short_key.operation_number, "");
  EXPECT_EQ(short_key.month_letter, "");
  EXPECT_EQ(operation_text_head(shorter), shorter);

  const std::string longer = op + "x";
  EXPECT_EQ(operation_text_key(longer).operation_number, "");
  EXPECT_EQ(operation_text_head(longer), longer);

  // The mark at 47 missing: no key; the mark at 36 missing: the whole text as head.
  std::string no_47 = op;
  no_47.replace(no_47.rfind("·"), std::string_view("·").size(), "-");
  EXPECT_EQ(operation_text_key(no_47).operation_number, "");
  EXPECT_EQ(operation_text_head(no_47), no_47);

  std::string no_36 = op;
  const std::size_t mark_36 = no_36.rfind("·", no_36.rfind("·") - 1);
  no_36.replace(mark_36, std::string_view("·").size(), "-");
  EXPECT_EQ(utf8_length(no_36), 56u);
  EXPECT_EQ(operation_text_key(no_36).operation_number, "АБВ-123");
  EXPECT_EQ(operation_text_head(no_36), no_36);
}

}  // namespace
}  // namespace qor
