/*
 * Checks how the server counts the requests of each user. A directive's letter picks one of seven
 * columns, its duration is measured in ticks of 1/18 s, and its text is kept as the latest and, if
 * it was the slowest, as the worst of that column. Recording joins these steps and files the
 * result in the row at the user's position in the rights table. Instants are built from the
 * table's own start instant, so no test waits for a clock.
 */
#include "core/dispatcher/statistics.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/test_users.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

constexpr std::int64_t kSecond = 1'000'000'000;

using testing::test_user;

// The first six letters each have a column of their own, 0 to 5; X and the others tried here,
// signs, a digit and a Cyrillic letter among them, share column 6.
TEST(Statistics, ColumnOfLetter) {
  const std::u32string letters = U"ODAJREXBCGHIKLMNPQSTUVWZ%?1ж";
  const std::vector<std::size_t> columns = {0, 1, 2, 3, 4, 5, 6, 6, 6, 6, 6, 6, 6, 6,
                                            6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6, 6};
  ASSERT_EQ(letters.size(), columns.size());
  for (std::size_t i = 0; i < letters.size(); ++i) {
    EXPECT_EQ(column_of_letter(letters[i]), columns[i]) << i;
  }
}

TEST(Statistics, TickClockAndMilliseconds) {
  ServerStatistics stats = new_statistics_table(0);
  const std::int64_t t0 = stats.start_instant_ns;
  EXPECT_EQ(statistics_ticks_at(stats, t0), 0);
  EXPECT_EQ(statistics_ticks_at(stats, t0 + kSecond / 20), 0);  // 0.9 tick
  EXPECT_EQ(statistics_ticks_at(stats, t0 + kSecond), 18);
  // 10.5 s at 18 ticks a second are exactly 189; parts of a tick are dropped, as are parts of a
  // millisecond below.
  EXPECT_EQ(statistics_ticks_at(stats, t0 + 10 * kSecond + kSecond / 2), 189);
  EXPECT_EQ(statistics_ms_at(stats, t0 + 3 * kSecond + 999'999), 3000);
  EXPECT_EQ(statistics_ms_at(stats, t0 + 3 * kSecond + 1'000'000), 3001);
  // -1 stands for no request yet, as 0 would be a valid time at the very start.
  EXPECT_EQ(stats.last_request_ms, -1);
  EXPECT_EQ(UserStatistics{}.last_time[6], -1);
}

TEST(Statistics, RequestText) {
  EXPECT_EQ(statistics_request_text(U'J', "  0101"), "J 0101");
  EXPECT_EQ(statistics_request_text(U'S', ""), "S ");
  // Only leading spaces are dropped: the tab ends the trimming and stays behind the one separating
  // space.
  EXPECT_EQ(statistics_request_text(U'Ж', " \tx"), "Ж \tx");
}

class RecordTest : public ::testing::Test {
 protected:
  RightsTable users_ = {test_user("ADMIN", "K1", true), test_user("CLERK", "K2")};
  ServerStatistics stats_ = new_statistics_table(2);

  // The requester of a line of the user, as the line's request finds it.
  const UserRights* requester(std::string name, std::string key) const {
    RequestHeader header;
    header.user_name = std::move(name);
    header.user_key = std::move(key);
    return find_requester(users_, header);
  }

  // Records a directive of CLERK that began at `begin` ticks and ended `end` seconds after start.
  void record(char32_t letter, std::string_view rest, std::int64_t begin_ticks,
              std::int64_t end_ns) {
    // The begin is in ticks but the end in nanoseconds, both counted from the start instant; the
    // name in lower case still finds CLERK.
    record_request_at(stats_, users_, requester("clerk", "K2"), letter, rest, begin_ticks,
                      stats_.start_instant_ns + end_ns);
  }
};

TEST_F(RecordTest, CountsTimesAndTexts) {
  const std::string long_rest(60, 'x');
  record(U'J', long_rest, 0, 2 * kSecond);  // 36 ticks
  const UserStatistics& u = stats_.user_stats[1];
  EXPECT_EQ(u.request_count, 1);
  EXPECT_EQ(u.request_ticks, 36);
  EXPECT_EQ(u.column_count[3], 1);
  EXPECT_EQ(u.column_ticks[3], 36);
  EXPECT_EQ(u.worst_ticks[3], 36);
  // The latest text is cut to 40 characters, letter and space included, while the slowest is kept
  // whole.
  EXPECT_EQ(u.last_text[3], "J " + std::string(38, 'x'));
  EXPECT_EQ(u.worst_text[3], "J " + long_rest);
  EXPECT_EQ(u.last_time[3], 2000);
  EXPECT_EQ(stats_.last_request_ms, 2000);

  // From tick 18 to tick 36 is 18 ticks, so the sum grows to 54 but the worst stays at 36 with its
  // text.
  record(U'J', "second", 18, 2 * kSecond);  // 18 ticks, slower than nothing
  EXPECT_EQ(u.column_count[3], 2);
  EXPECT_EQ(u.column_ticks[3], 54);
  EXPECT_EQ(u.last_text[3], "J second");
  EXPECT_EQ(u.worst_text[3], "J " + long_rest);
  EXPECT_EQ(stats_.user_stats[0].request_count, 0);
}

TEST_F(RecordTest, EqualTimeKeepsTheFirstSlowest) {
  record(U'O', "first", 0, kSecond);
  // Also 18 ticks (36 - 18): only a strictly longer time replaces the slowest.
  record(U'O', "second", 18, 2 * kSecond);
  EXPECT_EQ(stats_.user_stats[1].worst_text[0], "O first");
  EXPECT_EQ(stats_.user_stats[1].worst_ticks[0], 18);
}

TEST_F(RecordTest, ZeroTickDirectiveStillCounts) {
  // 1.025 s is 18.45 ticks, cut to 18, so the duration is 0, which does not exceed the initial
  // worst of 0 and leaves its text empty.
  record(U'R', "x", 18, kSecond + kSecond / 40);
  const UserStatistics& u = stats_.user_stats[1];
  EXPECT_EQ(u.column_count[4], 1);
  EXPECT_EQ(u.column_ticks[4], 0);
  EXPECT_EQ(u.last_time[4], 1025);
  EXPECT_TRUE(u.worst_text[4].empty());
}

TEST_F(RecordTest, UnknownUserCountsNothing) {
  // Unlike the name, the key must match in case, so k2 finds no user and even the server-wide last
  // time stays unset.
  record_request_at(stats_, users_, requester("CLERK", "k2"), U'J', "1", 0,
                    stats_.start_instant_ns);
  EXPECT_EQ(stats_.user_stats[1].request_count, 0);
  EXPECT_EQ(stats_.last_request_ms, -1);
}

}  // namespace
}  // namespace qor
