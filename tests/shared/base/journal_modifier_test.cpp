/*
 * Tests how journal operations are numbered, given their 56-character text and placed in a month
 * file of 380-byte records kept in order of day and pd. In the fixture, load() writes a file,
 * builds the index from it and starts a modifier on that index; insert() then works on file, index
 * and modifier together. records() reads the file back, so tests compare what is on disk, and
 * expect_index_in_step() holds the maintained index against one built anew. Positions in the key
 * trie count from 1, while day starts and vectors count from 0.
 */
#include "shared/base/journal_modifier.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;
constexpr int kMonth = 3;
const std::string kDot(kDotMark);

// Builds a text by fixed positions, counted from 0: separators at 29, 36 and 47, the author at
// 30..35, the stamp at 37..46, the month letter at 48 and the number at 49..55. The free text is
// padded to 29 characters for that reason. C is the letter of month 3.
std::string text_with_key(std::string_view number, std::string_view stamp = "0101000000") {
  return "Оплата" + std::string(23, ' ') + kDot + "IVANOV" + kDot + std::string(stamp) + kDot +
         "C" + std::string(number);
}

// Stands for a record already in the file. Its amount, level 1 and stamp differ from those of
// entry() and the fixed clock, so a test can tell old records from new ones.
JournalRecord op(Byte day, std::string_view number, Byte pd = 0,
                 std::string_view level1 = "Касса") {
  JournalRecord record;
  record.set_day(day);
  record.set_pd(pd);
  record.set_amount(10.0);
  record.store_text(text_with_key(number));
  record.store_cas_level(1, level1);
  return record;
}

// The blank keeps day and pd and therefore still has a place in the sort order, on which the tests
// with blank slots depend.
JournalRecord blank_of(JournalRecord record) {
  record.make_blank();
  return record;
}

// The caller's side of an entry: day, pd, amount, kind and the free text.
JournalRecord entry(Byte day, Byte pd = 0, std::string_view free_text = "Новая") {
  JournalRecord record;
  record.set_day(day);
  record.set_pd(pd);
  record.set_amount(5.0);
  record.store_text(free_text);
  record.store_cas_level(1, "Банк");
  return record;
}

JournalModifier modifier_after(std::string last) {
  return JournalModifier{
      .last_number = std::move(last), .clock = server_fixed_date(2024, 3, 3), .append_count = 0};
}

std::string number_of(const JournalRecord& record) {
  return operation_text_key(record.text()).operation_number;
}

class JournalModifierTest : public ::testing::Test {
 protected:
  // The test's name keeps the directories of the tests apart. Removing the directory first clears
  // what an interrupted run left, since an old month file would otherwise be read with the rest.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("journal_mod_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Order matters: the index is built from the file, and the modifier takes its last number from
  // the index. After loading AAA-001..AAA-004 the next number issued is AAA-005. A failed ASSERT
  // ends this helper but not the test that called it.
  void load(const std::vector<JournalRecord>& records) {
    ASSERT_TRUE(write_month_file(dir_, kYear, kMonth, records));
    auto built = build_operation_index(dir_, kYear);
    ASSERT_TRUE(built) << built.error().message;
    index_ = std::move(*built);
    modifier_ = new_journal_modifier(index_, clock_);
  }
  // The loop condition takes whole records and leaves out a partial one at the end.
  std::vector<JournalRecord> records() {
    auto data = platform::read_file(month_file_path(index_, kMonth));
    EXPECT_TRUE(data);
    std::vector<JournalRecord> out;
    for (std::size_t at = 0; data && at + 380 <= data->size(); at += 380) {
      out.push_back(JournalRecord::from_bytes(BytesView(*data).substr(at, 380)));
    }
    return out;
  }
  // True means the record belongs at the end of the file, false that it was placed among the
  // others; an error also gives false, after failing the test. The insertion writes the numbered
  // text into its argument, so that copy is kept in last_entry_ for a later call with kAppend.
  bool insert(JournalRecord record, InsertMode mode = InsertMode::kPlace) {
    auto placed = insert_journal_record(modifier_, index_, kMonth, record, mode, "PETROV", 0xFC);
    EXPECT_TRUE(placed) << placed.error().message;
    last_entry_ = record;
    return placed && *placed;
  }
  // The index kept in place must agree with a fresh build: counts, the position of every key,
  // and day starts that never lie after the first record of their day.
  void expect_index_in_step() {
    auto fresh = build_operation_index(dir_, kYear);
    ASSERT_TRUE(fresh) << fresh.error().message;
    EXPECT_EQ(index_.record_counts[kMonth], fresh->record_counts[kMonth]);
    std::vector<JournalRecord> all = records();
    for (std::size_t at = 0; at < all.size(); ++at) {
      std::string number = number_of(all[at]);
      if (!number.empty()) {
        EXPECT_EQ(trie_lookup(index_.key_index, number), at + 1) << number;
      }
    }
    for (int d = 1; d <= 31; ++d) {
      // A scan for a day begins at the kept start: too small a value costs extra reading, too
      // large a one would skip records. Hence the check is <= and not equality.
      std::uint64_t kept = index_.day_starts[kMonth][d];
      std::uint64_t truth = fresh->day_starts[kMonth][d];
      // A kept "none" means a scan from the first record, which is always safe.
      if (kept != kNoDayStart && truth != kNoDayStart) {
        EXPECT_LE(kept, truth) << "day " << d;
      }
    }
  }

  fs::path dir_;
  ServerClock clock_ = server_fixed_date(2024, 3, 3);
  OperationIndex index_;
  JournalModifier modifier_;
  JournalRecord last_entry_;
};

// Digits run to 999 and then carry into the letters: AZZ-999 turns both Z into A and raises the
// first A, giving BAA-000. ZZZ-999 has no successor; the call fails and leaves last_number as it
// was.
TEST(OperationNumbers, SuccessorCarriesFromTheRight) {
  struct Case {
    std::string last, next;
  };
  for (const Case& c : std::vector<Case>{{"AAA-000", "AAA-001"},
                                         {"AAA-009", "AAA-010"},
                                         {"AAA-999", "AAB-000"},
                                         {"AZZ-999", "BAA-000"},
                                         {"ZZZ-998", "ZZZ-999"}}) {
    JournalModifier modifier = modifier_after(c.last);
    auto next = next_operation_number(modifier);
    ASSERT_TRUE(next) << c.last;
    EXPECT_EQ(*next, c.next);
    EXPECT_EQ(modifier.last_number, c.next);
  }
  JournalModifier full = modifier_after("ZZZ-999");
  auto none = next_operation_number(full);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "Не могу создать новый уникальный номеp опеpации");
  EXPECT_EQ(full.last_number, "ZZZ-999");
}

// AAA-000 serves as the number before the first one and is not itself issued here.
TEST(OperationNumbers, AnEmptyBaseIssuesAAA001) {
  OperationIndex empty;
  JournalModifier modifier = new_journal_modifier(empty, ServerClock::system());
  EXPECT_EQ(modifier.last_number, "AAA-000");
  EXPECT_EQ(*next_operation_number(modifier), "AAA-001");
}

// A key is a month letter A..L, three capital Latin letters, a separator and three digits. The
// loose check takes other characters as separator, even the digit in CABC5123; the strict one
// wants the hyphen. M and @ lie just outside the two ends of A..L.
TEST(OperationKeys, LooseAndStrictShapes) {
  struct Case {
    std::string text;
    bool key, shape;
  };
  for (const Case& c : std::vector<Case>{{"CABC-123", true, true},
                                         {"LZZZ-999", true, true},
                                         {"MABC-123", false, false},
                                         {"@ABC-123", false, false},
                                         {"cABC-123", false, false},
                                         {"CAbC-123", false, false},
                                         {"CABC/123", true, false},
                                         {"CABC.123", true, false},
                                         {"CABC5123", true, false},
                                         {"CABC-12", false, false},
                                         {"CABC-1234", false, false},
                                         {"CABC-12a", false, false}}) {
    EXPECT_EQ(is_operation_key(c.text), c.key) << c.text;
    EXPECT_EQ(is_operation_key_shape(c.text), c.shape) << c.text;
  }
}

// The stamp is day, month and six more digits. A fixed date gives zeros for those six; with the
// system clock they vary, so just their being digits is checked.
TEST(OperationTexts, StampOfAFixedAndOfTheSystemClock) {
  EXPECT_EQ(journal_stamp_text(server_fixed_date(2024, 3, 3)), "0303000000");
  EXPECT_EQ(journal_stamp_text(server_fixed_date(2024, 12, 31)), "3112000000");
  std::string stamp = journal_stamp_text(ServerClock::system());
  ASSERT_EQ(stamp.size(), 10u);
  for (char c : stamp) EXPECT_TRUE(c >= '0' && c <= '9') << stamp;
  ClockDate today = server_today(ServerClock::system());
  EXPECT_EQ(stamp.substr(0, 4), fmt::format("{:02}{:02}", today.day, today.month));
}

// The tail is anchored on the right: the author ends at position 35 and grows to the left, so its
// opening separator lands at 35 minus its length. That is 29 for IVANOV and 35 for an empty
// author; forty letters are cut to 35, which gives 0.
TEST(OperationTexts, TailKeepsItsPositions) {
  JournalModifier modifier = modifier_after("AAA-000");
  EXPECT_EQ(
      build_operation_text(modifier, "Оплата", "CABD-017", "IVANOV"),
      "Оплата" + std::string(23, ' ') + kDot + "IVANOV" + kDot + "0303000000" + kDot + "CABD-017");

  struct Case {
    std::string free_text, author;
    std::size_t first_dot;  // where the author's opening separator lands
  };
  std::string long_author(40, 'W');
  // In the last case the separators inside the author are dropped: ten characters remain, and 35 -
  // 10 = 25. Were they kept, 0101 would be read as the stamp field.
  for (const Case& c : std::vector<Case>{
           {std::string(50, 'x'), "", 35},
           {"x", std::string(35, 'A'), 0},
           {"x", long_author, 0},
           {"x", "IV" + kDot + "0101" + kDot + "EVIL", 25},  // cannot forge fields
       }) {
    std::string text = build_operation_text(modifier, c.free_text, "CABD-017", c.author);
    // Positions are counted in Cp866, where each character is one byte; in UTF-8 the separator
    // takes two and would shift the offsets.
    Bytes bytes = to_cp866_bytes(text);
    ASSERT_EQ(bytes.size(), 56u) << c.author;
    EXPECT_EQ(bytes[c.first_dot], 0xFA) << c.author;
    EXPECT_EQ(bytes[36], 0xFA) << c.author;
    EXPECT_EQ(bytes[47], 0xFA) << c.author;
    EXPECT_EQ(dot_field_2(text), "0303000000") << c.author;
    EXPECT_EQ(operation_text_key(text).operation_number, "ABD-017") << c.author;
    EXPECT_EQ(operation_text_key(text).month_letter, "C") << c.author;
  }
  EXPECT_EQ(build_operation_text(modifier, std::string(50, 'x'), "CABD-017", "").substr(0, 35),
            std::string(35, 'x'));
}

// Numbering goes on from AAB-100, found in the file. Position 7 enters the trie as given, although
// the file holds one record, so the caller must pass the slot the record will really occupy.
TEST_F(JournalModifierTest, NewOperationRecordIssuesAndIndexesTheNumber) {
  load({op(1, "AAB-100")});
  auto text = new_operation_record(modifier_, index_, "Сдача", kMonth, 7, "");
  ASSERT_TRUE(text);
  EXPECT_EQ(operation_text_key(*text).operation_number, "AAB-101");
  EXPECT_EQ(operation_text_key(*text).month_letter, "C");
  EXPECT_EQ(trie_lookup(index_.key_index, "AAB-101"), 7u);
}

// Sort keys are 20, 51, 51, 90 and a blank 90. The new 51 goes behind its equals into slot 4, and
// AAA-004 moves from there into the blank slot 5, so the file does not grow.
TEST_F(JournalModifierTest, EqualKeysGoAfterTheExistingOnes) {
  load({op(2, "AAA-001"), op(5, "AAA-002", 1), op(5, "AAA-003", 1), op(9, "AAA-004"),
        blank_of(op(9, ""))});
  EXPECT_FALSE(insert(entry(5, 1)));
  std::vector<JournalRecord> all = records();
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(number_of(all[1]), "AAA-002");
  EXPECT_EQ(number_of(all[2]), "AAA-003");
  EXPECT_EQ(number_of(all[3]), "AAA-005");
  EXPECT_EQ(number_of(all[4]), "AAA-004");
  EXPECT_EQ(all[3].flags(), 0xFC);
  EXPECT_EQ(all[3].amount(), 5.0);
  EXPECT_EQ(all[3].cas_level(1), "Банк");
  EXPECT_EQ(operation_text_head(all[3].text()).substr(0, 10), "Новая");
  expect_index_in_step();
}

// Key 10 sorts before all others. Slots 1 and 2 move to 2 and 3, over the blank, and the new
// record takes slot 1; AAA-003 behind the blank stays where it is.
TEST_F(JournalModifierTest, EarlierThanEveryRecordMovesTheFirstRecordsUp) {
  load({op(3, "AAA-001"), op(4, "AAA-002"), blank_of(op(4, "")), op(6, "AAA-003")});
  EXPECT_FALSE(insert(entry(1)));
  std::vector<JournalRecord> all = records();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(number_of(all[0]), "AAA-004");
  EXPECT_EQ(number_of(all[1]), "AAA-001");
  EXPECT_EQ(number_of(all[2]), "AAA-002");
  EXPECT_EQ(number_of(all[3]), "AAA-003");
  expect_index_in_step();
}

// Key 75 falls between 70 and 80. The blank in slot 2 is used up: slots 3 and 4 move to 2 and 3,
// which frees slot 4. The blank that stood there travels along like any other record.
TEST_F(JournalModifierTest, BlankJustBeforeTheInsertionPointIsNotUsedInPlace) {
  // pos = 5 (the day-8 record); blanks at 4 (pos - 1, skipped) and 2 (pos - 3).
  load({op(1, "AAA-001"), blank_of(op(1, "")), op(7, "AAA-002"), blank_of(op(7, "")),
        op(8, "AAA-003"), op(8, "AAA-004")});
  EXPECT_FALSE(insert(entry(7, 5)));
  std::vector<JournalRecord> all = records();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(number_of(all[1]), "AAA-002");  // moved down from record 3
  EXPECT_TRUE(all[2].is_blank());           // moved down from record 4
  EXPECT_EQ(number_of(all[3]), "AAA-005");  // lands at pos - 1
  EXPECT_EQ(number_of(all[4]), "AAA-003");
  expect_index_in_step();
}

// Moving records towards the front can lower a day's first index. Here day 7 goes from 2 to 1 and
// day 8 from 4 to 3; a start left at 4 would make a scan of day 8 miss the new record.
TEST_F(JournalModifierTest, DownwardShiftKeepsTheStartOfTheDay) {
  // The day-8 records begin at index 4; the new day-8 record lands in front of them at index 3.
  load({op(1, "AAA-001"), blank_of(op(1, "")), op(7, "AAA-002"), op(7, "AAA-003"),
        op(8, "AAA-004", 5), op(8, "AAA-005", 6)});
  ASSERT_EQ(index_.day_starts[kMonth][8], 4u);
  EXPECT_FALSE(insert(entry(8, 1)));
  std::vector<JournalRecord> all = records();
  EXPECT_EQ(number_of(all[3]), "AAA-006");
  EXPECT_EQ(all[3].day(), 8);
  EXPECT_LE(index_.day_starts[kMonth][8], 3u);
  EXPECT_LE(index_.day_starts[kMonth][7], 1u);
  expect_index_in_step();
}

// With no blank to shift into, the file is rewritten with one blank for each of its 100
// operations. The insertion then uses up one of these, so the count stays at 200 and the size is
// 200 * 380 = 76000.
TEST_F(JournalModifierTest, NoBlankNearInflatesTheFileFirst) {
  std::vector<JournalRecord> hundred;
  for (int i = 0; i < 100; ++i) {
    hundred.push_back(op(static_cast<Byte>(1 + i / 4), fmt::format("AAA-{:03}", i + 1)));
  }
  load(hundred);
  // Before record 50 (day 13): a back-dated entry of day 12, pd 5.
  EXPECT_FALSE(insert(entry(12, 5)));
  EXPECT_EQ(fs::file_size(month_file_path(index_, kMonth)), 76000u);
  EXPECT_EQ(index_.record_counts[kMonth], 200);
  EXPECT_FALSE(fs::exists(dir_ / "INFLATIO.TMP"));
  EXPECT_FALSE(fs::exists(dir_ / "202403.F4Z.BAK"));
  std::vector<JournalRecord> all = records();
  // Lies below the smallest key here, 10 for day 1. Blanks are compared too, because the insertion
  // reads their keys when it looks for a place.
  int previous = -1000;
  for (const JournalRecord& record : all) {
    EXPECT_GE(record.sort_key(), previous);
    previous = record.sort_key();
  }
  expect_index_in_step();
}

// Key 30 first stops at slot 3, the blank with key 50. After the inflation two operations fill 2 *
// 2 = 4 slots, and AAA-002 in slot 3 can move into the blank behind it.
TEST_F(JournalModifierTest, InflationDropsOldBlanks) {
  // Blanks only at pos - 1 and pos: none is usable, so the file is inflated.
  load({op(1, "AAA-001"), blank_of(op(1, "")), blank_of(op(5, "")), op(5, "AAA-002")});
  EXPECT_FALSE(insert(entry(3)));
  std::vector<JournalRecord> all = records();
  // op, blank, op, blank after inflation; then the new record takes the first place of day 5.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(number_of(all[0]), "AAA-001");
  EXPECT_TRUE(all[1].is_blank());
  EXPECT_EQ(number_of(all[2]), "AAA-003");
  EXPECT_EQ(number_of(all[3]), "AAA-002");
  expect_index_in_step();
}

// The first day-5 record goes from index 41 to index 2, behind the day-1 operation and its new
// blank. A start left at 41 would hide records from a scan.
TEST_F(JournalModifierTest, InflationKeepsDayStartsLowerBounds) {
  // Forty blanks far ahead of the insertion point vanish in the inflation, so every day-5 record
  // moves down by about forty places.
  std::vector<JournalRecord> file = {op(1, "AAA-001")};
  for (int i = 0; i < 40; ++i) file.push_back(blank_of(op(1, "")));
  for (int i = 0; i < 80; ++i) {
    // With pd 0 and then 2, the new key 51 falls at slot 82, while the nearest blank is in slot
    // 41.
    file.push_back(op(5, fmt::format("AAB-{:03}", i), static_cast<Byte>(i < 40 ? 0 : 2)));
  }
  load(file);
  EXPECT_FALSE(insert(entry(5, 1)));
  EXPECT_LE(index_.day_starts[kMonth][5], 2u);
  expect_index_in_step();
}

// An entry at the end takes two calls. kPlace numbers the record and enters position 3 in the trie
// but leaves the file alone; kAppend writes the same record and keeps its number. Key 40 equals
// that of the last record and still counts as the end.
TEST_F(JournalModifierTest, AtTheEndPlaceOnlyNumbersAndAppendWrites) {
  load({op(2, "AAA-001"), op(4, "AAA-002")});
  JournalRecord record = entry(4, 0, "Хвост");
  auto placed =
      insert_journal_record(modifier_, index_, kMonth, record, InsertMode::kPlace, "PETROV", 0xFC);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(*placed);
  EXPECT_EQ(records().size(), 2u);
  EXPECT_EQ(number_of(record), "AAA-003");
  EXPECT_EQ(trie_lookup(index_.key_index, "AAA-003"), 3u);
  EXPECT_EQ(utf8_length(record.text()), 56u);

  placed =
      insert_journal_record(modifier_, index_, kMonth, record, InsertMode::kAppend, "PETROV", 0xFD);
  ASSERT_TRUE(placed);
  EXPECT_TRUE(*placed);
  std::vector<JournalRecord> all = records();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].flags(), 0xFD);
  EXPECT_EQ(number_of(all[2]), "AAA-003");
  EXPECT_EQ(index_.record_counts[kMonth], 3);
  // Days after the last record start at the record count, where their first record would go.
  for (int d = 5; d <= 31; ++d) EXPECT_EQ(index_.day_starts[kMonth][d], 3u) << d;
  expect_index_in_step();
}

// Whether an entry only adds to its month file: it must sort at or after the last record
// (blank slots included, as the insertion reads them), and the file must end on a whole record,
// since the append writes over a partial one.
TEST_F(JournalModifierTest, AppendsAtEndOnlyAfterTheLastWholeRecord) {
  // The keys are 20, 41 and 60. Since the blank counts, day 5 with key 50 is not at the end,
  // although no live operation follows it.
  load({op(2, "AAA-001"), op(4, "AAA-002", 1), blank_of(op(6, "AAA-003"))});
  const fs::path file = month_file_path(index_, kMonth);
  struct Case {
    const char* name;
    JournalRecord record;
    bool at_end;
  };
  const std::vector<Case> cases = {
      {"a later day", entry(9), true},
      {"the last record's day and pd", entry(6), true},
      {"before the blank slot at the end", entry(5), false},
      {"among the operations", entry(3), false},
  };
  for (const Case& c : cases) {
    auto got = appends_at_end(index_, kMonth, c.record);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.at_end) << c.name;
    // The answer of the insertion itself, which writes nothing in this mode at the end.
    JournalRecord placed = c.record;
    auto inserted = insert_journal_record(modifier_, index_, kMonth, placed, InsertMode::kPlace,
                                          "PETROV", 0xFC);
    ASSERT_TRUE(inserted) << c.name;
    if (c.at_end) {
      EXPECT_TRUE(*inserted) << c.name;
    }
    // An insertion among the records changes the file, and each call issues a number, so the next
    // case needs a fresh file, index and modifier.
    load({op(2, "AAA-001"), op(4, "AAA-002", 1), blank_of(op(6, "AAA-003"))});
  }
  ASSERT_TRUE(platform::append_file(file, Bytes(100, 0)));
  auto partial = appends_at_end(index_, kMonth, entry(9));
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial) << "a partial record at the end";
  fs::remove(file);
  auto missing = appends_at_end(index_, kMonth, entry(1));
  ASSERT_TRUE(missing);
  EXPECT_TRUE(*missing) << "no month file yet";
}

// With pd 0 the fourth append also writes a spare blank of the same day, so the counts jump from 3
// to 5 and day 14 starts at index 5. With pd 1 no blank is added.
TEST_F(JournalModifierTest, EveryFourthAppendAddsASpareBlank) {
  struct Case {
    Byte pd;
    std::vector<std::int32_t> counts;
  };
  for (const Case& c : std::vector<Case>{{0, {1, 2, 3, 5, 6}}, {1, {1, 2, 3, 4, 5}}}) {
    fs::remove(dir_ / "202403.F4Z");
    load({});
    fs::remove(dir_ / "202403.F4Z");  // also a missing file is created by the first append
    for (std::size_t i = 0; i < c.counts.size(); ++i) {
      JournalRecord record = entry(static_cast<Byte>(10 + i), c.pd);
      ASSERT_TRUE(insert(record));  // numbers it
      // The local record is still unnumbered, because insert() takes it by value; last_entry_
      // holds the numbered copy.
      ASSERT_TRUE(insert(last_entry_, InsertMode::kAppend));
      EXPECT_EQ(index_.record_counts[kMonth], c.counts[i]) << int(c.pd) << " " << i;
    }
    std::vector<JournalRecord> all = records();
    if (c.pd == 0) {
      EXPECT_EQ(all[4], JournalRecord::spare_blank(13, 0));
      EXPECT_EQ(index_.day_starts[kMonth][14], 5u);
    }
    expect_index_in_step();
  }
}

class GroupDeletionTest : public JournalModifierTest {
 protected:
  // Day 5: "{" (2 members), member, member, "}"; day 6: a lone operation.
  void SetUp() override {
    JournalModifierTest::SetUp();
    // The amount of a "{" record is its member count, so it must match the two members loaded
    // below.
    JournalRecord open = op(5, "AAA-001", 0, "{");
    open.set_amount(2);
    load({op(4, "AAA-000"), open, op(5, "AAA-002"), op(5, "AAA-003"), op(5, "AAA-004", 0, "}"),
          op(6, "AAA-005")});
  }
};

// Deletion takes two calls in this order: blank the slot, then let delete_journal_operation repair
// the group around it. The repair writes the number of members still live, here 1, and stamps the
// remaining records of the group. When no member is left, "{" and "}" are blanked as well.
TEST_F(GroupDeletionTest, DeletingAMemberRewritesTheCountAndStamps) {
  ASSERT_TRUE(blank_journal_record(index_, kMonth, 2));
  ASSERT_TRUE(delete_journal_operation(modifier_, index_, kMonth, 2));
  std::vector<JournalRecord> all = records();
  EXPECT_EQ(all[1].amount(), 1.0);
  EXPECT_EQ(dot_field_2(all[1].text()), "0303000000");
  EXPECT_EQ(dot_field_2(all[3].text()), "0303000000");
  EXPECT_EQ(dot_field_2(all[4].text()), "0303000000");
  EXPECT_EQ(dot_field_2(all[0].text()), "0101000000");  // outside the group
  EXPECT_EQ(all[2].text(), "");                         // the blank has no stamp field
  std::uint64_t live = index_.live_counts[kMonth];

  ASSERT_TRUE(blank_journal_record(index_, kMonth, 3));
  ASSERT_TRUE(delete_journal_operation(modifier_, index_, kMonth, 3));
  all = records();
  EXPECT_TRUE(all[1].is_blank());
  EXPECT_TRUE(all[4].is_blank());
  EXPECT_EQ(index_.live_counts[kMonth], live - 2);
}

// No member is blanked here, so the last call still finds two and the amount stays 2: the count is
// taken anew, not lowered by one. Slot 3 keeps its bytes because its stamp field has three
// characters instead of ten.
TEST_F(GroupDeletionTest, RecordsOutsideAGroupAndShortStampsAreLeftAlone) {
  JournalRecord odd = op(5, "AAA-003");
  odd.store_text("Без" + kDot + "автор" + kDot + "123" + kDot);  // third field of 3 characters
  ASSERT_TRUE(write_journal_record(index_, kMonth, 3, odd));
  std::vector<JournalRecord> before = records();
  // Day 6 is preceded by "}" of day 5 on another day: no group; a "{" itself: nothing either.
  ASSERT_TRUE(delete_journal_operation(modifier_, index_, kMonth, 5));
  ASSERT_TRUE(delete_journal_operation(modifier_, index_, kMonth, 1));
  ASSERT_TRUE(delete_journal_operation(modifier_, index_, kMonth, 0));
  EXPECT_EQ(records(), before);

  ASSERT_TRUE(delete_journal_operation(modifier_, index_, kMonth, 2));
  std::vector<JournalRecord> after = records();
  EXPECT_EQ(after[3], odd);
  EXPECT_EQ(dot_field_2(after[2].text()), "0303000000");
  EXPECT_EQ(after[1].amount(), 2.0);  // both members still live
}

}  // namespace
}  // namespace qor
