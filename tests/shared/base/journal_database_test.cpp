/*
 * Builds an operation index from month files written to a scratch directory and checks what the
 * index, the record readers and writers, the key search and the recovery step make of them. A
 * fixture test usually writes months first, then builds, then asks, because the index is a
 * snapshot: a file changed after the build leaves the counts and key numbers as they were, and
 * some tests use that gap on purpose. Records are addressed in two ways, by a number from 1 and by
 * an index from 0. File naming and the greatest-number helper are tested without a directory.
 */
#include "shared/base/journal_database.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "shared/encoding.hpp"
#include "shared/text/pas_ops.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kYear = 2024;

// A 56-character operation text with the key at 48..55.
std::string operation_text(std::string_view key) {
  // The padding counts characters, not UTF-8 bytes: six letters and 23 spaces fill 0..28. A mark,
  // six letters, a mark, ten digits and a mark then take 29..47, so an eight-character key starts
  // at 48.
  std::string text = "Оплата" + std::string(29 - 6, ' ');
  return text + std::string(kDotMark) + "IVANOV" + std::string(kDotMark) + "0101000000" +
         std::string(kDotMark) + std::string(key);
}

// Without a key the text is "free", which makes a live record that adds nothing to the key index.
// Amount and first level are fixed, so records from here differ just by day, pd and text, and
// whole records can be compared.
JournalRecord operation(Byte day, std::string_view key = {}, Byte pd = 0) {
  JournalRecord record;
  record.set_day(day);
  record.set_pd(pd);
  record.set_amount(100.0);
  record.store_text(key.empty() ? std::string("free") : operation_text(key));
  record.store_cas_level(1, "Касса");
  return record;
}

JournalRecord blank(Byte day) {
  JournalRecord record = operation(day);
  record.make_blank();
  return record;
}

// Gives each test a directory named after the test alone. Two tests of the same name running at
// once would share it, so names must stay distinct.
class JournalDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("journal_db_" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    // An aborted run never reaches TearDown; month files left by it would be indexed along with
    // the new ones.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A failed ASSERT leaves this helper, not the calling test, which then goes on without the file.
  void write_month(int month, const std::vector<JournalRecord>& records) {
    ASSERT_TRUE(write_month_file(dir_, kYear, month, records));
  }
  void touch(const std::string& name, std::string_view content = "x") {
    ASSERT_TRUE(platform::write_file(dir_ / name, content));
  }
  // On failure the test is marked failed but continues with an empty index, so callers need no
  // check of their own.
  OperationIndex build() {
    auto index = build_operation_index(dir_, kYear);
    EXPECT_TRUE(index) << index.error().message;
    return index ? std::move(*index) : OperationIndex{};
  }
  // Returns the message of a build that must fail; an unexpected success gives an empty text,
  // which then also fails the caller's comparison.
  std::string build_error() {
    auto index = build_operation_index(dir_, kYear);
    EXPECT_FALSE(index);
    if (index) return {};
    EXPECT_EQ(index.error().kind, ErrorKind::kInvalidData);
    return index.error().message;
  }

  fs::path dir_;
};

// Month 0 is a valid name, written "00"; 13 ends the process instead of returning an error.
TEST(JournalFileName, YearWithoutPaddingAndTwoDigitMonth) {
  EXPECT_EQ(journal_file_name(987, 0), "98700.F4Z");
  EXPECT_EQ(journal_file_name(2024, 12), "202412.F4Z");
  EXPECT_EQ(journal_file_name(2024, 3), "202403.F4Z");
  EXPECT_DEATH(journal_file_name(2024, 13), "номер месяца вне 0..12");
}

TEST_F(JournalDatabaseTest, PrimitivesReadAndWriteWholeRecordsAtTheirOffsets) {
  // 1000 bytes: two records and a 240-byte tail that no reader sees.
  Bytes data;
  data += operation(1, "AAAA-001").bytes();
  data += operation(2, "AAAA-002").bytes();
  data += Bytes(240, 0x77);
  ASSERT_TRUE(platform::write_file(dir_ / "202401.F4Z", data));
  OperationIndex index = build();
  EXPECT_EQ(index.record_counts[1], 2);

  // Number 2 here and index 1 in the checked read below name the same record, at byte 380.
  auto second = read_journal_record(index, 1, 2);
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, operation(2, "AAAA-002"));
  // Past the last record this reader reports an error, while the checked one succeeds with no
  // value.
  auto beyond = read_journal_record(index, 1, 3);
  ASSERT_FALSE(beyond);

  auto checked = read_journal_record_checked(index, 1, 1);
  ASSERT_TRUE(checked && checked->has_value());
  EXPECT_EQ(**checked, operation(2, "AAAA-002"));
  for (std::int64_t a : {-1, 2, 3}) {
    auto none = read_journal_record_checked(index, 1, a);
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_value()) << a;
  }
  // A count larger than the file: the end of the file reads as nothing, too.
  index.record_counts[1] = 5;
  // Index 3 now passes the raised count, but its offset, 3 * 380 = 1140, lies beyond the 1000
  // bytes of the file.
  auto past_end = read_journal_record_checked(index, 1, 3);
  ASSERT_TRUE(past_end);
  EXPECT_FALSE(past_end->has_value());
  // A month whose file was missing reads nothing for every index, without touching any file.
  auto missing = read_journal_record_checked(index, 4, 0);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  EXPECT_FALSE(read_journal_record(index, 4, 1));

  // Writing index 1 replaces the second record; index 2 (the count) lands at 760 over the tail.
  ASSERT_TRUE(write_journal_record(index, 1, 1, operation(9, "AAAA-009")));
  ASSERT_TRUE(write_journal_record(index, 1, 2, operation(10, "AAAA-010")));
  auto after = platform::read_file(dir_ / "202401.F4Z");
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1140u);
  EXPECT_EQ(after->substr(380, 380), operation(9, "AAAA-009").bytes());
  EXPECT_EQ(after->substr(760, 380), operation(10, "AAAA-010").bytes());
  // No file is created by a write.
  EXPECT_FALSE(write_journal_record(index, 5, 0, operation(1)));
  EXPECT_FALSE(platform::exists(dir_ / "202405.F4Z"));
}

// The expected record comes from make_blank on a copy, so the change on disk must equal the one in
// memory. The byte checks then pin the layout apart from make_blank: bytes 0..2 and the text at
// 12..67 stay, byte 11 becomes 0.
TEST_F(JournalDatabaseTest, BlankJournalRecordRewritesOnlyTheBlankBytes) {
  JournalRecord record = operation(7, "AAAA-001", 2);
  record.set_flags(0xFD);
  record.store_cas_level(2, "Банк");
  record.store_cas_level(3, "Третий");
  write_month(1, {operation(1), record});
  OperationIndex index = build();
  ASSERT_TRUE(blank_journal_record(index, 1, 1));
  auto blanked = read_journal_record(index, 1, 2);
  ASSERT_TRUE(blanked);
  JournalRecord expected = record;
  expected.make_blank();
  EXPECT_EQ(*blanked, expected);
  EXPECT_EQ(blanked->bytes().substr(0, 3), record.bytes().substr(0, 3));
  EXPECT_EQ(blanked->cas_level(3), "Третий");
  EXPECT_EQ(blanked->bytes()[11], 0);
  EXPECT_EQ(blanked->bytes().substr(12, 56), record.bytes().substr(12, 56));
  // The neighbour must survive, which a write at a wrong offset would break.
  EXPECT_EQ(*read_journal_record(index, 1, 1), operation(1));
}

TEST_F(JournalDatabaseTest, RecoveryRepairsEveryInterruptedInflationState) {
  touch("202405.F4Z.BAK", "old");  // month file moved aside
  touch("202406.F4Z", "new");      // new file took its place
  touch("202406.F4Z.BAK", "old");
  touch("202400.F4Z.BAK", "zero");  // month 0 is never tidied
  touch(std::string(kInflationFileName), "partial");
  // With just a backup, the backup gets its name back; with both files, the new one wins and the
  // backup goes. The contents here are no whole records, so recovery must work from the names
  // alone.
  ASSERT_TRUE(recover_journal_files(dir_, kYear));
  EXPECT_EQ(*platform::read_file(dir_ / "202405.F4Z"), to_bytes("old"));
  EXPECT_FALSE(platform::exists(dir_ / "202405.F4Z.BAK"));
  EXPECT_EQ(*platform::read_file(dir_ / "202406.F4Z"), to_bytes("new"));
  EXPECT_FALSE(platform::exists(dir_ / "202406.F4Z.BAK"));
  EXPECT_TRUE(platform::exists(dir_ / "202400.F4Z.BAK"));
  EXPECT_FALSE(platform::exists(dir_ / kInflationFileName));
}

TEST_F(JournalDatabaseTest, EmptyDirectoryGivesAnEmptyIndex) {
  OperationIndex index = build();
  for (int m = 0; m <= 12; ++m) {
    // -1 means that no file was read, as opposed to 0 for a file without records.
    EXPECT_EQ(index.record_counts[m], -1);
    EXPECT_EQ(index.live_counts[m], 0u);
    for (std::uint64_t start : index.day_starts[m]) EXPECT_EQ(start, kNoDayStart);
  }
  EXPECT_EQ(index.greatest_number, "");
  EXPECT_EQ(index.base_year, kYear);
}

// The index drops the month letter and maps the rest to the record's number from 1: CZZA-001 is
// third in March, so ZZA-001 gives 3. The blank record still takes up number 2 but is not live,
// hence 4 records and 3 live ones.
TEST_F(JournalDatabaseTest, BuildIndexesKeysCountsAndTheGreatestNumber) {
  write_month(3, {operation(3, "CAAB-007"), blank(3), operation(4, "CZZA-001"), operation(5)});
  write_month(5, {operation(2, "EAAC-000")});
  write_month(7, {blank(1), blank(2)});
  // Month 0 is never read.
  write_month(0, {operation(1, "@ZZZ-999")});
  OperationIndex index = build();
  EXPECT_EQ(index.record_counts[3], 4);
  EXPECT_EQ(index.live_counts[3], 3u);
  EXPECT_EQ(index.record_counts[7], 2);
  EXPECT_EQ(index.live_counts[7], 0u);
  EXPECT_EQ(index.record_counts[0], -1);
  EXPECT_EQ(trie_lookup(index.key_index, "AAB-007"), 1u);
  EXPECT_EQ(trie_lookup(index.key_index, "ZZA-001"), 3u);
  EXPECT_EQ(trie_lookup(index.key_index, "AAC-000"), 1u);
  EXPECT_EQ(trie_lookup(index.key_index, "ZZZ-999"), 0u);
  EXPECT_EQ(index.greatest_number, "ZZA-001");
}

// The word it keeps for numbers of up to eight bytes must order them as their bytes do, across
// the bound of a word, with zero bytes and bytes above 127 (Cp866 letters).
TEST(GreatestNumber, AgreesWithTheByteWiseGreatestInEveryOrder) {
  // Zero bytes at the end make numbers that a zero-padded word alone cannot tell apart, such as A
  // and A followed by 0. Others share their first eight bytes and differ after them.
  const std::vector<Bytes> numbers = {
      Bytes(),
      Bytes{'A'},
      Bytes{'A', 0},
      Bytes{'A', 0, 0},
      Bytes{'A', 'A'},
      Bytes{'A', 'A', 'A', '-', '0', '0', '9'},
      Bytes{'A', 'A', 'A', '-', '0', '1', '0'},
      Bytes{'A', 'A', 'A', '-', '0', '0', '0', '1'},
      Bytes{'A', 'A', 'A', '-', '0', '0', '0', '1', 0},
      Bytes{'A', 'A', 'A', '-', '0', '0', '0', '1', '5'},
      Bytes{'A', 'A', 'A', '-', '0', '0', '0', '2'},
      Bytes{'A', 'A', 'A', '-', '0', '0', '0', '2', '0', '0', '0', '0', '0', '0', '0', '0', '1'},
      Bytes{0x8F, 'A'},
      Bytes{0x8F, 'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
      Bytes{0xEF},
  };
  // Every number after every other, and each list in rising and falling order.
  std::vector<std::vector<Bytes>> lists;
  // The pairs include each number with itself, so an equal offer must change nothing.
  for (const Bytes& a : numbers) {
    for (const Bytes& b : numbers) lists.push_back({a, b});
  }
  lists.push_back(numbers);
  lists.emplace_back(numbers.rbegin(), numbers.rend());
  for (const std::vector<Bytes>& list : lists) {
    GreatestNumber greatest;
    Bytes expected;
    for (const Bytes& number : list) {
      greatest.offer(number);
      expected = std::max(expected, number);
    }
    EXPECT_EQ(greatest.bytes(), expected) << cp866_to_string(list.front());
  }
}

TEST_F(JournalDatabaseTest, MonthFilesAreFoundIgnoringLetterCase) {
  ASSERT_TRUE(platform::write_file(dir_ / "202402.f4z", operation(1, "BAAA-001").bytes()));
  OperationIndex index = build();
  EXPECT_EQ(index.record_counts[2], 1);
  EXPECT_TRUE(read_journal_record(index, 2, 1));
}

TEST_F(JournalDatabaseTest, BuildRefusesForeignAndRepeatedKeys) {
  {
    // C is the letter of March, so this key is refused in February's file.
    write_month(2, {operation(1, "BAAA-001"), operation(2, "CAAB-001")});
    EXPECT_EQ(build_error(), "Опеpация CAAB-001 встpетилась в февpале");
  }
  // February has to go, or its foreign key would stop the next build too. The two keys that follow
  // suit their own months but share AAB-003: a number must be unique across the year, and the
  // error names the later one.
  fs::remove(dir_ / "202402.F4Z");
  write_month(3, {operation(1, "CAAB-003")});
  write_month(5, {operation(1, "EAAB-003")});
  EXPECT_EQ(build_error(), "Код опеpации EAAB-003 (AAB-003) не является уникальным");
}

TEST_F(JournalDatabaseTest, LowerCaseMonthLetterIsAccepted) {
  write_month(2, {operation(1, "bAAA-001")});
  OperationIndex index = build();
  EXPECT_EQ(trie_lookup(index.key_index, "AAA-001"), 1u);
}

// The answer has two layers: the outer one fails on an error, the inner one holds either the
// record or the reason for a miss.
TEST_F(JournalDatabaseTest, FindOperationReadsTheRecordTheIndexNamesAndChecksItsKey) {
  write_month(3, {operation(3, "CAAB-007"), blank(3), operation(4, "CZZA-001")});
  write_month(5, {operation(2, "EAAC-000")});
  OperationIndex index = build();
  // The month file ends before the record its count promises.
  write_month(3, {operation(3, "CAAB-007")});
  struct Case {
    std::string key;
    std::optional<KeyMiss> miss;  // none: found
    int month = 0;
    std::int64_t at = 0;
  };
  // The index still maps AAB-007 to 1, ZZA-001 to 3 and AAC-000 to 1. EZZA-001 asks for record 3
  // of May, which has one, while CZZA-001 is within March's count of 3 but beyond the shortened
  // file.
  const std::vector<Case> cases = {
      {"CAAB-007", std::nullopt, 3, 0},
      {"CAAA-001", KeyMiss::kNoNumber},
      {"DAAB-007", KeyMiss::kNoMonthFile},
      {"EZZA-001", KeyMiss::kOtherKey},  // past the records of May
      {"EAAB-007", KeyMiss::kOtherKey},  // May's first record carries EAAC-000
      {"CZZA-001", KeyMiss::kUnreadable},
  };
  for (const Case& c : cases) {
    auto found = find_operation(index, c.key);
    ASSERT_TRUE(found) << c.key << ": " << found.error().message;
    if (c.miss) {
      ASSERT_FALSE(*found) << c.key;
      EXPECT_EQ(found->error(), *c.miss) << c.key;
      continue;
    }
    ASSERT_TRUE(*found) << c.key;
    EXPECT_EQ((*found)->month, c.month) << c.key;
    EXPECT_EQ((*found)->at, c.at) << c.key;
    EXPECT_TRUE(record_has_key((*found)->record, c.key)) << c.key;
  }
}

// A day without records repeats the start of the day before it: 4 to 6 give 0, not 2. Days before
// the first record have no start, and days after the last hold the record count, 3.
TEST_F(JournalDatabaseTest, DayTableGivesTheStartOfEachDay) {
  write_month(4, {operation(3), operation(3), operation(7)});
  OperationIndex index = build();
  const DayStarts& days = index.day_starts[4];
  for (int d = 0; d <= 2; ++d) EXPECT_EQ(days[d], kNoDayStart) << d;
  for (int d = 3; d <= 6; ++d) EXPECT_EQ(days[d], 0u) << d;
  EXPECT_EQ(days[7], 2u);
  for (int d = 8; d <= 31; ++d) EXPECT_EQ(days[d], 3u) << d;

  // A file ending on day 31 leaves no "after the end" entries.
  write_month(5, {operation(2), operation(31)});
  index = build();
  EXPECT_EQ(index.day_starts[5][30], 0u);
  EXPECT_EQ(index.day_starts[5][31], 1u);
}

// Appending goes by directory and year without an index, and makes a missing month file, as August
// shows; write_journal_record does not. The build comes last so that it sees the added records.
TEST_F(JournalDatabaseTest, WritersMakeAndExtendMonthFiles) {
  write_month(6, {operation(1, "FAAA-001")});
  ASSERT_TRUE(append_month_record(dir_, kYear, 6, operation(2, "FAAA-002")));
  ASSERT_TRUE(append_month_record(dir_, kYear, 8, operation(2, "HAAA-003")));
  OperationIndex index = build();
  EXPECT_EQ(index.record_counts[6], 2);
  EXPECT_EQ(index.record_counts[8], 1);
  EXPECT_EQ(trie_lookup(index.key_index, "AAA-002"), 2u);
}

}  // namespace
}  // namespace qor
