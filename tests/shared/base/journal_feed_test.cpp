#include "shared/base/journal_feed.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/text/pas_ops.hpp"
#include "support/wait.hpp"

namespace qor {
namespace {

constexpr std::int32_t kYear = 2024;
// More records than the blocks waiting between the threads can hold, so the pool goes round.
constexpr std::size_t kLongMonth = (kFeedBlocks + 5) * kIndexBlockRecords + 17;

// An operation of `month` whose key number is `n`, on day 1 + n % 28.
JournalRecord operation(int month, std::size_t n) {
  const std::string number =
      fmt::format("{}{}{}-{:03}", static_cast<char>('A' + n / 26000 % 26),
                  static_cast<char>('A' + n / 1000 % 26), static_cast<char>('A' + month), n % 1000);
  std::string text = "Оплата" + std::string(23, ' ') + std::string(kDotMark) + "IVANOV" +
                     std::string(kDotMark) + "0101000000" + std::string(kDotMark) +
                     std::string(1, static_cast<char>('A' + month - 1)) + number;
  JournalRecord record;
  record.set_day(static_cast<Byte>(1 + n % 28));
  record.set_amount(static_cast<double>(n));
  record.store_text(text);
  record.store_cas_level(1, "Касса");
  return record;
}

std::vector<JournalRecord> month_of(int month, std::size_t count) {
  std::vector<JournalRecord> records;
  for (std::size_t n = 0; n < count; ++n) records.push_back(operation(month, n));
  return records;
}

class JournalFeedTest : public ::testing::Test {
 protected:
  void write_month(int month, const std::vector<JournalRecord>& records) {
    ASSERT_TRUE(write_month_file(dir_, kYear, month, records));
  }
  std::shared_ptr<JournalFeed> start() {
    auto feed = JournalFeed::start(dir_, kYear);
    EXPECT_TRUE(feed) << feed.error().message;
    return feed ? *feed : nullptr;
  }
  // Every block of the month, joined; the error text when the feed stopped inside it.
  static std::string take_month(JournalFeed& feed, int month, Bytes& bytes) {
    for (;;) {
      auto block = feed.next_block(month);
      if (!block) return block.error().message;
      if (block->empty()) return {};
      for (const JournalRecord& record : *block) bytes.append(record.bytes());
    }
  }

  testing::TempFolder folder_;
  std::filesystem::path dir_ = folder_.path();
};

TEST_F(JournalFeedTest, EveryRecordComesOnceInFileOrderAndTheIndexIsTheWholeBuild) {
  write_month(1, month_of(1, kLongMonth));
  write_month(3, {});
  write_month(4, month_of(4, 200));
  auto feed = start();
  ASSERT_TRUE(feed);
  EXPECT_EQ(feed->layout().record_counts[1], static_cast<std::int32_t>(kLongMonth));
  EXPECT_EQ(feed->layout().record_counts[2], -1);
  EXPECT_EQ(feed->layout().record_counts[3], 0);
  for (const int month : {1, 3, 4}) {
    Bytes taken;
    EXPECT_EQ(take_month(*feed, month, taken), "") << month;
    EXPECT_EQ(taken, *platform::read_file(month_file_path(dir_, kYear, month))) << month;
  }
  auto fed = feed->finish();
  ASSERT_TRUE(fed) << fed.error().message;
  auto built = build_operation_index(dir_, kYear);
  ASSERT_TRUE(built);
  EXPECT_EQ(fed->record_counts, built->record_counts);
  EXPECT_EQ(fed->live_counts, built->live_counts);
  EXPECT_EQ(fed->day_starts, built->day_starts);
  EXPECT_EQ(fed->greatest_number, built->greatest_number);
  for (const auto& [month, n] : {std::pair{1, 0}, {1, kLongMonth - 1}, {4, 199}}) {
    const std::string number = operation_text_key(operation(month, n).text()).operation_number;
    EXPECT_EQ(trie_lookup(fed->key_index, number), n + 1) << number;
  }
}

// The engine never gets a record whose block has not passed: the block with the repeated key
// and everything after it give way to the error the whole build gives.
TEST_F(JournalFeedTest, ABadKeyStopsTheFeedBeforeItsBlock) {
  std::vector<JournalRecord> second = month_of(2, kIndexBlockRecords + 10);
  second[kIndexBlockRecords + 3] = operation(2, 5);
  write_month(1, month_of(1, 300));
  write_month(2, second);
  write_month(5, month_of(5, 10));
  auto built = build_operation_index(dir_, kYear);
  ASSERT_FALSE(built);
  auto feed = start();
  ASSERT_TRUE(feed);
  Bytes january;
  EXPECT_EQ(take_month(*feed, 1, january), "");
  EXPECT_EQ(january.size(), 300 * kJournalRecordSize);
  Bytes february;
  EXPECT_EQ(take_month(*feed, 2, february), built.error().message);
  EXPECT_EQ(february.size(), kIndexBlockBytes);
  auto fed = feed->finish();
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error().message, built.error().message);
  EXPECT_EQ(fed.error().kind, ErrorKind::kInvalidData);
}

// A feed nobody reads, or reads only in part, still ends with the whole index: the thread never
// waits for room once the engine has stopped taking blocks.
TEST_F(JournalFeedTest, BlocksNoOneTakesAreDropped) {
  write_month(1, month_of(1, kLongMonth));
  write_month(2, month_of(2, kLongMonth));
  {
    auto feed = start();
    ASSERT_TRUE(feed);
    auto fed = feed->finish();
    ASSERT_TRUE(fed) << fed.error().message;
    EXPECT_EQ(fed->live_counts[2], kLongMonth);
  }
  auto feed = start();
  ASSERT_TRUE(feed);
  ASSERT_TRUE(feed->next_block(1));
  // January's other blocks are passed over; February starts at its first record.
  auto block = feed->next_block(2);
  ASSERT_TRUE(block && !block->empty());
  EXPECT_EQ(block->front().bytes(), operation(2, 0).bytes());
  auto fed = feed->finish();
  ASSERT_TRUE(fed) << fed.error().message;
  EXPECT_EQ(fed->live_counts[1], kLongMonth);
  // Dropping a feed in the middle waits for its thread.
  auto dropped = start();
  ASSERT_TRUE(dropped && dropped->next_block(1));
}

// The engine that passes over the blocks of a month while the thread waits for room gives that
// room back and then waits for the next month's block itself: the thread must be woken first, or
// both wait for ever.
TEST_F(JournalFeedTest, PassingOverAFullPoolWakesTheThreadBeforeTheEngineWaits) {
  write_month(1, month_of(1, kLongMonth));
  write_month(2, month_of(2, kLongMonth));
  auto feed = start();
  ASSERT_TRUE(feed);
  auto first = feed->next_block(1);
  ASSERT_TRUE(first && !first->empty());
  ASSERT_TRUE(testing::wait_for([&] { return feed->waiting_for_room(); }));
  auto block = feed->next_block(2);
  ASSERT_TRUE(block && !block->empty());
  EXPECT_EQ(block->front().bytes(), operation(2, 0).bytes());
  const std::size_t taken = block->size();
  Bytes rest;
  EXPECT_EQ(take_month(*feed, 2, rest), "");
  EXPECT_EQ(rest.size(), (kLongMonth - taken) * kJournalRecordSize);
  auto fed = feed->finish();
  ASSERT_TRUE(fed) << fed.error().message;
  EXPECT_EQ(fed->live_counts[2], kLongMonth);
}

}  // namespace
}  // namespace qor
