/*
 * Pins the 380-byte journal record: a header, a text field of 56 characters and twelve level
 * fields of 25, each with a length byte in front. A record assembled by hand serves as the
 * reference for both getters and setters, so a mistake shared by the two would still show. Further
 * tests cover blanking, the sort key, the operation key inside the text and cutting of long input.
 */
#include "shared/base/records/journal_record.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shared/encoding.hpp"

namespace qor {
namespace {

// A record written byte by byte from the layout table, independent of the accessors.
Bytes hand_made_record() {
  Bytes raw(380, 0);
  raw[0] = 0xFC;                                          // flags
  raw[1] = 7;                                             // day
  raw[2] = 2;                                             // pd
  // 1.5 is 0x3FF8000000000000 as a double, stored with the lowest byte first.
  const Byte amount[8] = {0, 0, 0, 0, 0, 0, 0xF8, 0x3F};  // 1.5
  for (int i = 0; i < 8; ++i) raw[3 + i] = amount[i];
  raw[11] = 3;  // text "ABC"
  raw[12] = 'A';
  raw[13] = 'B';
  raw[14] = 'C';
  raw[68] = 1;  // level 1 "{"
  raw[69] = '{';
  // Level n starts at 68 + 26 * (n - 1), its length byte first. Level 12 starts at 354 and ends at
  // 379, the last byte of the record.
  raw[68 + 26] = 4;  // level 2 "Kass"
  for (int i = 0; i < 4; ++i) raw[68 + 26 + 1 + i] = "Kass"[i];
  raw[68 + 26 * 11] = 2;  // level 12 "Zz"
  raw[68 + 26 * 11 + 1] = 'Z';
  raw[68 + 26 * 11 + 2] = 'z';
  raw[379] = 0x5A;  // a stray byte at the very end of level 12
  return raw;
}

TEST(JournalRecord, ReadsTheFieldsOfAHandMadeRecord) {
  Bytes raw = hand_made_record();
  JournalRecord record = JournalRecord::from_bytes(raw);
  EXPECT_EQ(record.flags(), 0xFC);
  EXPECT_EQ(record.day(), 7);
  EXPECT_EQ(record.pd(), 2);
  EXPECT_EQ(record.amount(), 1.5);
  EXPECT_EQ(record.text(), "ABC");
  EXPECT_EQ(record.cas_level(1), "{");
  EXPECT_EQ(record.cas_level(2), "Kass");
  EXPECT_EQ(record.cas_level(3), "");
  EXPECT_EQ(record.cas_level(12), "Zz");
  // The key is day * 10 + pd, here 7 * 10 + 2.
  EXPECT_EQ(record.sort_key(), 72);
  EXPECT_FALSE(record.is_blank());
}

TEST(JournalRecord, SettersWriteTheSameBytesAsTheLayout) {
  JournalRecord record;
  record.set_flags(0xFC);
  record.set_day(7);
  record.set_pd(2);
  record.set_amount(1.5);
  record.store_text("ABC");
  record.store_cas_level(1, "{");
  record.store_cas_level(2, "Kass");
  record.store_cas_level(12, "Zz");
  Bytes expected = hand_made_record();
  // The setters start from a zeroed record, so the stray byte of the reference has no counterpart.
  expected[379] = 0;
  EXPECT_EQ(Bytes(record.bytes()), expected);
}

TEST(JournalRecord, TextsAreCutToTheirFieldsAndReadThroughCp866) {
  JournalRecord record;
  record.store_text(std::string(70, 'x'));
  EXPECT_EQ(record.bytes()[11], 56);
  EXPECT_EQ(record.text(), std::string(56, 'x'));
  EXPECT_EQ(record.bytes()[68], 0);  // nothing spilled into CasArr
  // A letter takes one byte in the Cp866 field but two in UTF-8. Thirty letters are cut to 25
  // characters, which is 50 bytes of the returned string.
  std::string thirty_letters;
  for (int i = 0; i < 30; ++i) thirty_letters += "Ж";
  record.store_cas_level(1, thirty_letters);
  EXPECT_EQ(record.cas_level(1), thirty_letters.substr(0, 25 * 2));  // 2 UTF-8 bytes a letter
  EXPECT_EQ(record.bytes()[68], 25);
  EXPECT_EQ(record.bytes()[68 + 26], 0);

  // A length byte above the capacity reads as the capacity.
  Bytes raw(380, 'q');
  // The length bytes 200 and 90 exceed the fields. Without the limit on reading, the text would
  // run into the levels and level 1 into level 2.
  raw[11] = 200;
  raw[68] = 90;
  JournalRecord wide = JournalRecord::from_bytes(raw);
  EXPECT_EQ(wide.text().size(), 56u);
  EXPECT_EQ(wide.cas_level(1).size(), 25u);
}

// Flags, day and pd survive, so a blanked record keeps its place in the order of its file. For the
// strings just the length is reset, and the old characters remain in the bytes; comparing whole
// records shows this, while the getters would not.
TEST(JournalRecord, MakeBlankKeepsEverythingButTheNamedBytes) {
  Bytes raw = hand_made_record();
  raw[68 + 26 * 2] = 3;  // level 3 "abc" must survive
  raw[68 + 26 * 2 + 1] = 'a';
  JournalRecord record = JournalRecord::from_bytes(raw);
  record.make_blank();

  Bytes expected = raw;
  for (int i = 3; i < 11; ++i) expected[i] = 0;  // amount 0.0
  expected[11] = 0;                              // text length only; "ABC" stays behind it
  expected[68] = 4;                              // level 1 "null" over "{"
  for (int i = 0; i < 4; ++i) expected[69 + i] = "null"[i];
  expected[68 + 26] = 0;  // level 2 length; "Kass" stays behind it
  EXPECT_EQ(Bytes(record.bytes()), expected);
  EXPECT_TRUE(record.is_blank());
}

// Unlike a blanked record, a spare one has no leftovers: apart from day, pd and "null" it is
// zeros, flags included.
TEST(JournalRecord, SpareBlankIsZerosWithDayPdAndNull) {
  Bytes expected(380, 0);
  expected[1] = 9;
  expected[2] = 3;
  expected[68] = 4;
  for (int i = 0; i < 4; ++i) expected[69 + i] = "null"[i];
  EXPECT_EQ(Bytes(JournalRecord::spare_blank(9, 3).bytes()), expected);
}

// The comparison is exact in case and length, so an operation whose level 1 merely resembles the
// marker is not taken for a free slot.
TEST(JournalRecord, BlankMeansExactlyNull) {
  struct Case {
    std::string level1;
    bool blank;
  };
  for (const Case& c : std::vector<Case>{
           {"null", true}, {"NULL", false}, {"null ", false}, {"nul", false}, {"", false}}) {
    JournalRecord record;
    record.store_cas_level(1, c.level1);
    EXPECT_EQ(record.is_blank(), c.blank) << c.level1;
  }
}

// 0xFF and 0xFE are read as -1 and -2, so the key is -1 * 10 - 2 = -12. Read as unsigned they
// would sort behind day 31 instead of before day 1.
TEST(JournalRecord, SortKeyReadsDayAndPdAsSigned) {
  JournalRecord record;
  record.set_day(0xFF);
  record.set_pd(0xFE);
  EXPECT_EQ(record.sort_key(), -12);
  record.set_day(31);
  record.set_pd(9);
  EXPECT_EQ(record.sort_key(), 319);
}

// The key takes positions 48..55 and is returned when the text reaches 56 characters and has the
// separator just before it. A text of 57 characters still yields a key because store_text cuts the
// surplus from the end.
TEST(JournalRecord, KeyBytesNeedFiftySixCharactersAndTheSeparatorAt47) {
  auto text_of = [](std::size_t length, std::size_t dot_at) {
    Bytes text(length, 'a');
    if (dot_at < length) text[dot_at] = 0xFA;
    if (length >= 56) {
      const std::string key = "CABD-017";
      for (std::size_t i = 0; i < 8; ++i) text[48 + i] = static_cast<Byte>(key[i]);
    }
    return cp866_to_string(text);
  };
  struct Case {
    std::size_t length, dot_at;
    std::string key;
  };
  for (const Case& c :
       std::vector<Case>{{56, 47, "CABD-017"}, {56, 46, ""}, {55, 47, ""}, {57, 47, "CABD-017"}}) {
    JournalRecord record;
    record.store_text(text_of(c.length, c.dot_at));
    EXPECT_EQ(std::string(as_chars(record.key_bytes())), c.key) << c.length << " " << c.dot_at;
  }
}

// Position 37 is where the ten-character stamp stands. The overwrite changes bytes in place,
// leaving 56 - 47 = 9 characters behind it.
TEST(JournalRecord, OverwriteTextBytesKeepsTheLength) {
  JournalRecord record;
  record.store_text(std::string(56, '.'));
  record.overwrite_text_bytes(37, as_bytes("0303000000"));
  EXPECT_EQ(record.text(), std::string(37, '.') + "0303000000" + std::string(9, '.'));
}

TEST(JournalRecordDeathTest, WrongBufferLengthStopsTheProgram) {
  EXPECT_DEATH(JournalRecord::from_bytes(Bytes(379, 0)), "ожидается 380 байт, получено 379");
}

}  // namespace
}  // namespace qor
