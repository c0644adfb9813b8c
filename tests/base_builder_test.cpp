/*
 * Builds a small accounting base from one in-memory sample and checks that the project's own
 * readers get the same data back. The main test writes the base into a temporary folder, then
 * parses its rights, chart, operation tree and journal; the chart is also rewritten from its
 * parsed form and compared byte by byte. The last test needs no folder: it compares one built
 * record with bytes laid out by hand, so an error shared by writer and reader would still show.
 */
#include "base_builder/base_builder.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/fs.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/rights.hpp"
#include "shared/base/trees/cas_tree.hpp"

namespace qor {
namespace {

// Accounts, subaccounts and March operations are listed out of order on purpose, and February has
// none: the tests below rely on both.
TestBase sample_base() {
  TestBase base;
  base.year = 2024;
  base.stamp_month = 3;
  base.stamp_day = 15;
  base.users = {{"ADMIN", "K1", {"U", "T ·ALL·", "P"}}, {"IVAN", "K2", {"D ALL", "J IVAN"}}};
  base.accounts = {
      {"50", "Касса", 0.0, {{"5002", "Валютная", 10.0, {}}, {"5001", "Рубли", 20.5, {}}}},
      {"20", "Производство", -4.0, {}}};
  base.operation_kinds = {cas_group("Касса", {cas_kind("Приход", {"Д50 К20 создать документ ПКО"}),
                                              cas_kind("Расход", {"Д20 К50"})})};
  base.operations = {{3, 9, {"Касса", "Приход"}, 100.0, "Выручка", "IVAN", 0},
                     {3, 2, {"Касса", "Расход"}, 40.0, "Аванс", "ADMIN", 0},
                     {1, 5, {"Касса", "Приход"}, 7.5, "Остаток", "IVAN", 0}};
  return base;
}

class BaseBuilder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name keeps the tests of one run apart; a rerun with the same seed gets the same
    // path, so leftovers are removed first.
    dir_ = std::filesystem::temp_directory_path() /
           ("base_builder_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
            "_" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // A missing file is reported here without stopping the test, since ASSERT cannot be used in a
  // function that returns a value.
  Bytes read(const char* name) {
    auto bytes = platform::read_file(dir_ / name);
    EXPECT_TRUE(bytes.has_value()) << name;
    return bytes ? *bytes : Bytes();
  }

  std::filesystem::path dir_;
};

TEST_F(BaseBuilder, WritesABaseTheReadersAccept) {
  auto keys = write_test_base(sample_base(), dir_);
  ASSERT_TRUE(keys.has_value()) << keys.error().message;
  // Keys follow the order of the operations in the sample, not their dates, and the number runs on
  // across months: January's comes last, as 003.
  EXPECT_EQ(*keys, (std::vector<std::string>{"CAAA-001", "CAAA-002", "AAAA-003"}));

  auto rights = parse_rights(read("_RIGHTS_.QOR"), 3);
  ASSERT_TRUE(rights.has_value()) << rights.error().message;
  ASSERT_EQ(rights->size(), 2u);
  // The position counts from 1: IVAN is element 1 of the vector and is found as 2, whatever the
  // case of the name.
  EXPECT_EQ(find_user_rights(*rights, "ivan", "K2"), 2u);
  EXPECT_EQ((*rights)[0].admin, 1);
  EXPECT_EQ((*rights)[0].branches, (std::vector<BranchEntry>{{"ALL", "", ""}}));
  EXPECT_EQ((*rights)[1].delete_users, (std::vector<std::string>{"ALL"}));

  const Bytes chart_bytes = read("ACNT.A4Z");
  auto chart = parse_account_file(chart_bytes);
  ASSERT_TRUE(chart.has_value()) << chart.error().message;
  // Four accounts and the root, whose code is empty.
  EXPECT_EQ(count_accounts(*chart), 5u);
  const auto cash = find_account(*chart, "50");
  ASSERT_TRUE(cash.has_value());
  // A parent's balance includes its subaccounts: 0 + 10 + 20.5 = 30.5 for 50, and with -4 from 20
  // the root has 26.5.
  EXPECT_EQ(chart->node(*cash).record.opening_balance(), 30.5);
  EXPECT_EQ(chart->node(0).record.opening_balance(), 26.5);
  EXPECT_EQ(chart->node(*find_account(*chart, "5001")).record.rest.name(), "Рубли");
  std::vector<std::string> order;
  for (std::size_t i : list_accounts(*chart)) order.push_back(chart->node(i).code);
  EXPECT_EQ(order, (std::vector<std::string>{"", "20", "50", "5001", "5002"}));

  auto kinds = read_cas_tree(read("CAS.RUL"));
  ASSERT_TRUE(kinds.has_value()) << kinds.error().message;
  // Nodes lie depth first: root, group, Приход, its line, Расход, its line.
  ASSERT_EQ(kinds->node_count(), 6u);
  EXPECT_EQ(kinds->node(1).name, "Касса");
  EXPECT_EQ(kinds->node(2).name, "Приход");
  EXPECT_TRUE(kinds->node(3).leaf);
  EXPECT_EQ(kinds->node(3).name, "Д50 К20 создать документ ПКО");

  auto index = build_operation_index(dir_, 2024);
  ASSERT_TRUE(index.has_value()) << index.error().message;
  EXPECT_EQ(index->live_counts[1], 1u);
  EXPECT_EQ(index->live_counts[3], 2u);
  // A month without operations counts as -1, not 0.
  EXPECT_EQ(index->record_counts[2], -1);
  auto first_of_march = read_journal_record(*index, 3, 1);
  ASSERT_TRUE(first_of_march.has_value());
  EXPECT_EQ(first_of_march->day(), 2);  // the files are in day order
  EXPECT_EQ(first_of_march->cas_level(2), "Расход");
  EXPECT_EQ(first_of_march->amount(), 40.0);
  const std::string text = first_of_march->text();
  EXPECT_TRUE(text.starts_with("Аванс")) << text;
  // The key ends in 002 although this record is first in its file: it was second in the sample.
  EXPECT_TRUE(text.ends_with("·ADMIN·1503000000·CAAA-002")) << text;
}

TEST_F(BaseBuilder, ChartRoundTripsThroughTheParser) {
  const Bytes bytes = chart_file_bytes(sample_base());
  auto chart = parse_account_file(bytes);
  ASSERT_TRUE(chart.has_value());
  Bytes again;
  write_account_tree(*chart, again);
  // A load clears the "." after created codes; everything else comes back as written.
  ASSERT_EQ(again.size(), bytes.size());
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    const std::size_t in_record = at % kAccountRecordSize;
    // Byte 4 of a record is the code's length and the code starts at byte 5, so for "50" bytes 7
    // to 14 are the tail that comes back as zeros.
    const bool code_tail =
        in_record >= std::size_t{5} + bytes[at - in_record + 4] && in_record < 15;
    EXPECT_EQ(again[at], code_tail ? 0 : bytes[at]) << at;
  }
}

TEST(BaseBuilderFixture, CasRecordsMatchTheHandWrittenLayout) {
  TestCasNode line = cas_line("AB");
  line.text = "T";
  const Bytes built = cas_file_bytes({line});

  Bytes expected(2 * kCasRecordSize, 0);
  const char root_name[] =
      "\x0D\x82\xA8\xA4\xEB \xAE\xAF\xA5\xE0\xA0\xE6\xA8\xA9";  // "Виды операций"
  // Copies 14 bytes, the length byte and 13 characters, leaving out the literal's closing zero.
  std::memcpy(expected.data() + 5, root_name, 14);
  expected[261] = 1;
  Byte* rec = expected.data() + kCasRecordSize;
  rec[0] = 1;
  rec[5] = 2;
  rec[6] = 'A';
  rec[7] = 'B';
  const Byte marker[] = {0x76, 0x5E, 0xDF, 0x01};
  std::memcpy(rec + 56, marker, 4);
  rec[60] = 1;
  rec[61] = 'T';
  EXPECT_EQ(built, expected);
}

}  // namespace
}  // namespace qor
