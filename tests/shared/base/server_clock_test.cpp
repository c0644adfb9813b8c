/*
 * Checks how the server's current day is obtained and turned into a working date, together with
 * the stamp, offset and file-time helpers beside it. The date file, M_PLUS and the month files are
 * written into temporary folders and read back from disk. A ServerClock supplies the day, M_PLUS a
 * month shift, and working_date joins both with the names of the files in the folder. Unusable
 * text in the date file or M_PLUS ends in a fallback value, not an error. A date-file clock and
 * the offset cache keep state between calls, so the order of steps in their tests matters.
 */
#include "shared/base/server_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/temp_folder.hpp"
#include "platform/time.hpp"
#include "platform/time_zone.hpp"

namespace qor {
namespace {

using qor::testing::TempFolder;

TEST(ServerClock, DateFileKeepsItsLastGoodDate) {
  TempFolder temp;
  const auto file = temp.write("date.txt", "2024-03-05\n");
  const ServerClock clock = ServerClock::date_file(file);
  EXPECT_EQ(clock.kind(), ServerClock::Kind::kDateFile);
  // The fourth number is the weekday, with Monday as 1: 5 March 2024 was a Tuesday, hence 2. This
  // good read also leaves the clock a date to fall back on when the file turns to garbage.
  EXPECT_EQ(server_today(clock), (ClockDate{2024, 3, 5, 2}));

  temp.write("date.txt", "garbage");
  EXPECT_EQ(server_today(clock), (ClockDate{2024, 3, 5, 2}));
  // Cloned while the clock remembers 2024-03-05. The clone takes that date along but keeps its own
  // memory from here on, although both read the same file.
  const ServerClock copy = clone_server_clock(clock);

  // Blanks, tabs and line ends around the date do not spoil it.
  temp.write("date.txt", " \t2025-12-31\r\n ");
  EXPECT_EQ(server_today(clock), (ClockDate{2025, 12, 31, 3}));
  EXPECT_EQ(copy.last_good_date(), (YearMonthDay{2024, 3, 5})) << "a copy goes its own way";
  temp.write("date.txt", "2025-02-29");  // no such day
  // Both clocks refuse the text and answer from their own memory, so the same file gives two
  // different dates.
  EXPECT_EQ(server_today(copy), (ClockDate{2024, 3, 5, 2}));
  EXPECT_EQ(server_today(clock), (ClockDate{2025, 12, 31, 3}));
}

// Without an earlier good read the answer is 1 January 2000, a Saturday (6). That date is not
// remembered as a good one: last_good_date stays empty.
TEST(ServerClock, FreshDateFileClockFallsBackTo2000) {
  TempFolder temp;
  struct Case {
    const char* name;
    // nullopt leaves the file uncreated, while an empty string creates an empty file.
    std::optional<std::string> content;
  };
  const std::vector<Case> cases = {
      {"garbage", "garbage"}, {"missing", std::nullopt},    {"not UTF-8", "2024-03-05\xFF"},
      {"empty", ""},          {"short fields", "2024-3-5"},
  };
  for (const Case& c : cases) {
    const auto file = temp.path() / c.name;
    if (c.content) temp.write(c.name, *c.content);
    const ServerClock clock = ServerClock::date_file(file);
    EXPECT_EQ(server_today(clock), (ClockDate{2000, 1, 1, 6})) << c.name;
    EXPECT_FALSE(clock.last_good_date().has_value()) << c.name;
  }
}

TEST(ServerClock, FixedAndSystemClocks) {
  const ServerClock fixed = server_fixed_date(2024, 2, 29);
  EXPECT_EQ(fixed.kind(), ServerClock::Kind::kFixed);
  EXPECT_EQ(server_today(fixed), (ClockDate{2024, 2, 29, 4}));
  EXPECT_EQ(server_today(clone_server_clock(fixed)), (ClockDate{2024, 2, 29, 4}));

  const ServerClock system;
  EXPECT_EQ(system.kind(), ServerClock::Kind::kSystem);
  // The local time is read on both sides of the call, so the test also holds when midnight passes
  // in between: today must equal one of the two dates.
  const LocalDateTime before = local_now();
  const ClockDate today = server_today(system);
  const LocalDateTime after = local_now();
  const ClockDate first{before.year, before.month, before.day, before.weekday};
  const ClockDate last{after.year, after.month, after.day, after.weekday};
  EXPECT_TRUE(today == first || today == last);
}

// An impossible fixed date ends the process, unlike bad text in a date file, which has a fallback.
// The expected pattern is part of the Russian message, so rewording that message breaks this test.
TEST(ServerClockDeathTest, FixedDateMustExist) {
  EXPECT_DEATH(server_fixed_date(2024, 2, 30), "некорректная дата");
}

// Text must be exactly four digits, two digits and two digits joined by hyphens, and the day must
// exist in that month and year. "+024-03-05" has the right length, but a sign is not accepted as a
// digit.
TEST(ServerClock, DateTextIsStrict) {
  struct Case {
    const char* text;
    std::optional<YearMonthDay> date;
  };
  const std::vector<Case> cases = {
      {"2024-03-05", YearMonthDay{2024, 3, 5}},
      {"2024-02-29", YearMonthDay{2024, 2, 29}},
      {"2023-02-29", std::nullopt},
      {"2024-04-31", std::nullopt},
      {"2024-13-01", std::nullopt},
      {"2024-3-05", std::nullopt},
      {"2024-03-05x", std::nullopt},
      {"2024/03/05", std::nullopt},
      {"+024-03-05", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_date_text(c.text), c.date) << c.text;
}

// Only the first line counts, cut to ten characters and then trimmed; what remains must be a whole
// number that fits 32 bits, otherwise the shift is 0. "2147483648" is exactly ten characters and
// one too large, so it gives 0. "-214748364899" is cut to "-214748364", which fits and is used.
TEST(MonthShift, FirstLineFirstTenCharacters) {
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::int32_t shift;
  };
  const std::vector<Case> cases = {
      {"M_PLUS", "2", 2},
      {"M_PLUS", "-3\r\n7\r\n", -3},
      {"M_PLUS", "+4", 4},
      {"M_PLUS", "  5 \t\n", 5},
      {"m_plus", "6", 6},  // the name is found in any letter case
      {"M_PLUS", "", 0},
      {"M_PLUS", "word", 0},
      {"M_PLUS", "          2", 0},  // the 2 is the eleventh character
      {"M_PLUS", "2 months", 0},
      {"M_PLUS", "2147483648", 0},
      {"M_PLUS", "-214748364899", -214748364},
      {"M_PLUS", "\xD0\xB0\xD0\xB1 2", 0},
      {"M_PLUS", "1\xFF", 0},  // not text at all
      {"OTHER", "2", 0},
  };
  for (const Case& c : cases) {
    // Each case gets a new folder, because the cases share names and a file left by one would be
    // read by the next.
    TempFolder temp;
    if (c.content) temp.write(c.name, *c.content);
    EXPECT_EQ(read_m_plus(temp.path()), c.shift) << c.name << " '" << c.content.value_or("") << "'";
  }
}

struct WorkingDateCase {
  // Becomes part of the test's name, so it must be unique and hold only letters, digits or
  // underscores.
  const char* label;
  YearMonthDay today;
  std::optional<std::string> m_plus;
  // Names to create empty in the folder; one ending in "/" becomes a directory, to show that a
  // directory does not count as a month file.
  std::vector<std::string> files;
  YearMonthDay expected;
};

class WorkingDateTest : public ::testing::TestWithParam<WorkingDateCase> {};

// The shift is added to the month within the same year. A sum below 1 or above 11 gives 28
// December: October 31 with 2 makes 12, March with -3 makes 0. Otherwise the day is kept even if
// the month lacks it, so January 31 with 1 gives February 31. Years before 1990 become 1990.
TEST_P(WorkingDateTest, FromClockShiftAndMonthFiles) {
  const WorkingDateCase& c = GetParam();
  TempFolder temp;
  if (c.m_plus) temp.write("M_PLUS", *c.m_plus);
  for (const std::string& name : c.files) {
    if (name.ends_with("/")) {
      std::filesystem::create_directories(temp.path() / name);
    } else {
      temp.write(name, "");
    }
  }
  const ServerClock clock = ServerClock::fixed(c.today);
  EXPECT_EQ(working_date(temp.path(), clock), c.expected);
}

// Month files start with four digits and end in .F4Z in any letter case. If the newest year among
// them is before the working year, the result is 31 December of that newest year: 2024A and 2023L
// in 2025 give 2024-12-31. The comparison uses the year after it is raised to 1990, so 1990A does
// not count as earlier.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkingDateTest,
    ::testing::Values(
        WorkingDateCase{"plain", {2025, 5, 10}, std::nullopt, {}, {2025, 5, 10}},
        WorkingDateCase{"shift2", {2025, 5, 10}, "2", {}, {2025, 7, 10}},
        WorkingDateCase{"shift2End", {2025, 10, 31}, "2", {}, {2025, 12, 28}},
        WorkingDateCase{"december", {2025, 12, 5}, "0", {}, {2025, 12, 28}},
        WorkingDateCase{"november", {2025, 11, 30}, std::nullopt, {}, {2025, 11, 30}},
        WorkingDateCase{"shortMonth", {2025, 1, 31}, "1", {}, {2025, 2, 31}},
        WorkingDateCase{"backTwo", {2025, 3, 10}, "-2", {}, {2025, 1, 10}},
        WorkingDateCase{"negativeSum", {2025, 3, 10}, "-5", {}, {2025, 12, 28}},
        WorkingDateCase{"zeroSum", {2025, 3, 10}, "-3", {}, {2025, 12, 28}},
        WorkingDateCase{"word", {2025, 5, 10}, "two", {}, {2025, 5, 10}},
        WorkingDateCase{"before1990", {1985, 6, 15}, std::nullopt, {}, {1990, 6, 15}},
        WorkingDateCase{
            "filesOfEarlierYears", {2025, 5, 10}, "2", {"2024A.F4Z", "2023L.f4z"}, {2024, 12, 31}},
        WorkingDateCase{
            "filesOfThisYear", {2025, 5, 10}, "2", {"2025A.F4Z", "2025E.F4Z"}, {2025, 7, 10}},
        WorkingDateCase{
            "filesAgainstClampedYear", {1985, 6, 15}, std::nullopt, {"1990A.F4Z"}, {1990, 6, 15}},
        WorkingDateCase{"ignoredNames",
                        {2025, 5, 10},
                        std::nullopt,
                        {"202.F4Z", "ABCD2024.F4Z", "2024A.F4", "2024A.F4ZZ", "-123X.F4Z", ".F4Z",
                         "2024A.TXT", "2024X.F4Z/"},
                        {2025, 5, 10}},
        WorkingDateCase{
            "fourDigitsOnly", {2025, 5, 10}, std::nullopt, {"2024.F4Z"}, {2024, 12, 31}}),
    [](const ::testing::TestParamInfo<WorkingDateCase>& info) { return info.param.label; });

// The pairs are day, month, hour, minute and second. Each month counts as 31 days (2678400
// seconds), and day and month are not reduced by one, so the result orders stamps within a year
// but is no calendar time. Any length other than ten characters gives 0.
TEST(StampSeconds, TenCharactersEachCountedFromZero) {
  struct Case {
    const char* stamp;
    std::int64_t seconds;
  };
  const std::vector<Case> cases = {
      {"0102030405", 1 * 86400 + 2 * 2678400 + 3 * 3600 + 4 * 60 + 5},
      {"3112235959", 31 * 86400 + 12 * 2678400 + 23 * 3600 + 59 * 60 + 59},
      {"010203040", 0},
      {"01020304055", 0},
      {"", 0},
      // A blank counts as 32 - 48 = -16.
      {" 102030405", (-16 * 10 + 1) * 86400 + 2 * 2678400 + 3 * 3600 + 4 * 60 + 5},
      // Ten characters though eleven bytes: the letter counts as its code 0x44F minus 48.
      {"010203040\xD1\x8F", 1 * 86400 + 2 * 2678400 + 3 * 3600 + 4 * 60 + (0 * 10 + 0x44F - 48)},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_stamp_seconds(c.stamp), c.seconds) << c.stamp;
}

TEST(LocalOffset, ReusedForSixtySecondsOnTheMonotonicClock) {
  LocalOffsetCache cache;
  std::int64_t rules = 3600;
  std::vector<std::int64_t> asked;
  // Records each request, so the test can tell a reused offset from a computed one that happens to
  // be equal.
  auto compute = [&](std::int64_t utc) {
    asked.push_back(utc);
    return rules;
  };
  EXPECT_EQ(cache.offset(1000, 5'000'000'000, compute), 3600);
  rules = 7200;  // the time-zone rules change
  // One nanosecond short of the limit the old 3600 is still returned despite the new rules; at
  // exactly kRefreshNs it is computed again. The second argument decides this, not the UTC
  // seconds.
  EXPECT_EQ(cache.offset(1059, 5'000'000'000 + LocalOffsetCache::kRefreshNs - 1, compute), 3600);
  EXPECT_EQ(cache.offset(1060, 5'000'000'000 + LocalOffsetCache::kRefreshNs, compute), 7200);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{1000, 1060}));
}

TEST(LocalOffset, LocalNowIsUtcShiftedByTheOffset) {
  const platform::UtcTime utc = platform::utc_now();
  const LocalDateTime now = local_now();
  const std::int64_t local_seconds =
      platform::days_from_civil(now.year, now.month, now.day) * 86400 + seconds_of_day(now);
  const std::int64_t offset = platform::local_offset_seconds(utc.seconds);
  // The clocks are read one after the other, so a second may turn between them; two seconds of
  // slack absorb that.
  EXPECT_LE(std::abs(local_seconds - offset - utc.seconds), 2);
  EXPECT_EQ(now.weekday, platform::weekday_of(now.year, now.month, now.day));
}

TEST(FileTime, PackedLocalTimeAndSize) {
  qor::testing::ScopedTimeZone zone;
  TempFolder temp;
  const auto file = temp.write("FORM.RPT", "12345678");
  // 2024-03-05 13:47:59 UTC
  const auto instant = std::chrono::sys_seconds(std::chrono::seconds(1709646479));
  std::filesystem::last_write_time(file, std::chrono::file_clock::from_sys(instant));

  // Date and time share one number, with years from 1980 and seconds halved: 59 is stored as 29,
  // so odd seconds are lost.
  auto packed = [](std::uint64_t year, std::uint64_t month, std::uint64_t day, std::uint64_t hour,
                   std::uint64_t minute, std::uint64_t second) {
    return (year - 1980) << 25 | month << 21 | day << 16 | hour << 11 | minute << 5 | second / 2;
  };
  zone.set("UTC0");
  EXPECT_EQ(file_local_mtime(file).value(), (FileStamp{packed(2024, 3, 5, 13, 47, 59), 8}));
  // In this notation a minus sign means east of UTC, so 13:47:59 plus 11 hours is 00:47:59 on 6
  // March.
  zone.set("XYZ-11");  // local time is computed afresh for every file: past midnight
  EXPECT_EQ(file_local_mtime(file).value(), (FileStamp{packed(2024, 3, 6, 0, 47, 59), 8}));

  auto missing = file_local_mtime(temp.path() / "NONE.RPT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, ErrorKind::kNotFound);
}

}  // namespace
}  // namespace qor
