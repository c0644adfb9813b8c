#include "core/dispatcher/statistics.hpp"

#include <gtest/gtest.h>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

constexpr std::int64_t kSecond = 1'000'000'000;
const std::string kEmpty8 = "│       ";

using testing::test_user;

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
  EXPECT_EQ(statistics_ticks_at(stats, t0 + 10 * kSecond + kSecond / 2), 189);
  EXPECT_EQ(statistics_ms_at(stats, t0 + 3 * kSecond + 999'999), 3000);
  EXPECT_EQ(statistics_ms_at(stats, t0 + 3 * kSecond + 1'000'000), 3001);
  EXPECT_EQ(stats.last_request_ms, -1);
  EXPECT_EQ(UserStatistics{}.last_time[6], -1);
}

TEST(Statistics, RequestText) {
  EXPECT_EQ(statistics_request_text(U'J', "  0101"), "J 0101");
  EXPECT_EQ(statistics_request_text(U'S', ""), "S ");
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
  EXPECT_EQ(u.last_text[3], "J " + std::string(38, 'x'));
  EXPECT_EQ(u.worst_text[3], "J " + long_rest);
  EXPECT_EQ(u.last_time[3], 2000);
  EXPECT_EQ(stats_.last_request_ms, 2000);

  record(U'J', "second", 18, 2 * kSecond);  // 18 ticks, slower than nothing
  EXPECT_EQ(u.column_count[3], 2);
  EXPECT_EQ(u.column_ticks[3], 54);
  EXPECT_EQ(u.last_text[3], "J second");
  EXPECT_EQ(u.worst_text[3], "J " + long_rest);
  EXPECT_EQ(stats_.user_stats[0].request_count, 0);
}

TEST_F(RecordTest, EqualTimeKeepsTheFirstSlowest) {
  record(U'O', "first", 0, kSecond);
  record(U'O', "second", 18, 2 * kSecond);
  EXPECT_EQ(stats_.user_stats[1].worst_text[0], "O first");
  EXPECT_EQ(stats_.user_stats[1].worst_ticks[0], 18);
}

TEST_F(RecordTest, ZeroTickDirectiveStillCounts) {
  record(U'R', "x", 18, kSecond + kSecond / 40);
  const UserStatistics& u = stats_.user_stats[1];
  EXPECT_EQ(u.column_count[4], 1);
  EXPECT_EQ(u.column_ticks[4], 0);
  EXPECT_EQ(u.last_time[4], 1025);
  EXPECT_TRUE(u.worst_text[4].empty());
}

TEST_F(RecordTest, UnknownUserCountsNothing) {
  record_request_at(stats_, users_, requester("CLERK", "k2"), U'J', "1", 0,
                    stats_.start_instant_ns);
  EXPECT_EQ(stats_.user_stats[1].request_count, 0);
  EXPECT_EQ(stats_.last_request_ms, -1);
}

TEST(StatisticsCells, Formats) {
  struct Case {
    std::string kind;
    std::int64_t a;
    std::int64_t b;
    std::string cell;
  };
  const std::vector<Case> cases = {
      {"count", 0, 0, kEmpty8},
      {"count", 5, 0, "│    5  "},
      {"count", 100000, 0, "│100000  "},
      {"seconds", 0, 0, kEmpty8},
      {"seconds", 1, 0, "│    0.1"},
      {"seconds", 18, 0, "│    1.0"},
      {"seconds", 18 * 12345, 0, "│12345.0"},
      {"average", 4, 3, "│    0.1"},
      {"average", 5, 0, kEmpty8},
      {"average", 2, 3, kEmpty8},
      {"average", 36, 1, "│    2.0"},
  };
  for (const auto& c : cases) {
    std::string line = "x";
    if (c.kind == "count") stat_count_cell(line, c.a);
    if (c.kind == "seconds") stat_seconds_cell(line, c.a);
    if (c.kind == "average") stat_average_cell(line, c.a, c.b);
    EXPECT_EQ(line, "x" + c.cell) << c.kind << " " << c.a << " " << c.b;
  }
}

TEST(FormsErrors, HeadingAfterLeadingBlankLines) {
  testing::TempFolder dir;
  DirectiveAnswer answer;
  append_forms_errors(dir.path(), answer, "FORMS.ERR", "Заголовок:");
  EXPECT_TRUE(answer.lines.empty());

  const std::string long_line(90, 'y');
  ASSERT_TRUE(platform::write_file(dir.path() / "FORMS.ERR",
                                   to_cp866_bytes("  \r\n\r\nОшибка\r\n" + long_line + "\r\n")));
  append_forms_errors(dir.path(), answer, "FORMS.ERR", "Заголовок:");
  EXPECT_EQ(answer.lines, (Lines{"  ", "", "", "", "Заголовок:", "Ошибка", std::string(80, 'y')}));

  DirectiveAnswer blanks;
  ASSERT_TRUE(platform::write_file(dir.path() / "forms.emg", to_cp866_bytes(" \r\n  \r\n")));
  append_forms_errors(dir.path(), blanks, "FORMS.EMG", "Заголовок:");
  EXPECT_EQ(blanks.lines, (Lines{" ", "  "}));
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    d_.knowledge.users = {test_user("ADMIN", "K1", true), test_user("CLERK", "K2"),
                          test_user("", "K3")};
    d_.services.statistics = new_statistics_table(3);
    d_.settings.data_dir = dir_.path();
    d_.marks.account_count = 42;
    UserStatistics& admin = d_.services.statistics.user_stats[0];
    admin.column_count = {2, 0, 0, 3, 0, 0, 1};
    admin.column_ticks = {36, 0, 0, 4, 0, 0, 0};
    admin.worst_ticks = {27, 0, 0, 2, 0, 0, 0};
    admin.worst_text[0] = "O slow";
    admin.worst_text[3] = "J 1,5";
    admin.request_count = 6;
    admin.request_ticks = 40;
    UserStatistics& clerk = d_.services.statistics.user_stats[1];
    clerk.column_count = {1, 0, 0, 0, 0, 0, 0};
    clerk.column_ticks = {90, 0, 0, 0, 0, 0, 0};
    clerk.worst_ticks = {90, 0, 0, 0, 0, 0, 0};
    clerk.worst_text[0] = "O slowest";
    clerk.request_count = 1;
    clerk.request_ticks = 90;
  }

  Lines report(std::string name, std::string key) {
    DirectiveAnswer answer;
    statistics_report(d_, testing::test_request(d_, std::move(name), std::move(key), "S"), answer);
    return answer.lines;
  }

  testing::TempFolder dir_;
  BasicDispatcher d_;
};

std::string cells(std::initializer_list<std::string> list) {
  std::string out;
  for (const auto& cell : list) out += cell;
  return out;
}

TEST_F(ReportTest, PlainUserSeesOnlyHimself) {
  const Lines lines = report("CLERK", "K2");
  ASSERT_EQ(lines.size(), 9u);
  const std::string six_empty = cells({kEmpty8, kEmpty8, kEmpty8, kEmpty8, kEmpty8, kEmpty8});
  EXPECT_EQ(lines[3], "CLERK        │    1  " + six_empty + "│    1  ");
  EXPECT_EQ(lines[4], std::string(13, ' ') + "│    5.0" + six_empty + "│    5.0");
  EXPECT_EQ(lines[7], "Сpеднее вpемя│    5.0" + six_empty + "│    5.0");
  EXPECT_EQ(lines[8], "Худшее вpемя │    5.0" + six_empty + "│    5.0");
}

TEST_F(ReportTest, AdministratorSeesEveryoneAndTheServerSection) {
  const std::string s1 =
      "─────────────┼───────┼───────┼───────┼───────┼───────┼───────┼───────┼────────";
  dir_.write("FORMS.ERR", "bad form\r\n");
  d_.services.statistics.start_wall_time.local.hour = 7;
  d_.services.statistics.start_wall_time.local.minute = 5;
  d_.services.statistics.start_instant_ns -= 100 * kSecond;
  const Lines lines = report("ADMIN", "K1");
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[1],
            "  Кто\\запpос:│    O  │    D  │    A  │    J  │    R  │    E  │    X  │  Итого");
  EXPECT_EQ(lines[2], s1);
  EXPECT_EQ(utf8_length(s1), 78u);
  // ADMIN and CLERK; the user without a name is left out.
  EXPECT_EQ(lines[3].substr(0, 13), "ADMIN        ");
  EXPECT_EQ(lines[6].substr(0, 13), "CLERK        ");
  EXPECT_EQ(lines[9], "Итого запpосы│    3  " + cells({kEmpty8, kEmpty8}) + "│    3  " +
                          cells({kEmpty8, kEmpty8}) + "│    1  │    7  ");
  EXPECT_EQ(lines[10], "Итого вpемени│    7.0" + cells({kEmpty8, kEmpty8}) + "│    0.2" +
                           cells({kEmpty8, kEmpty8, kEmpty8}) + "│    7.2");
  EXPECT_EQ(lines[11], s1);
  // Column O: 126 ticks / 3 = 42 ticks; total 130 / 7 = 18 ticks.
  EXPECT_EQ(lines[12], "Сpеднее вpемя│    2.3" + cells({kEmpty8, kEmpty8}) + "│    0.1" +
                           cells({kEmpty8, kEmpty8, kEmpty8}) + "│    1.0");
  EXPECT_EQ(lines[13], "Худшее вpемя │    5.0" + cells({kEmpty8, kEmpty8}) + "│    0.1" +
                           cells({kEmpty8, kEmpty8, kEmpty8}) + "│    5.0");
  EXPECT_EQ(lines[14],
            "─────────────┴───────┴───────┴───────┴───────┴───────┴───────┴───────┴────────");
  EXPECT_EQ(lines[15], "Сеpвеp стаpтовал в 7:05 и к моменту этого отчета отpаботал 100 сек.");
  // 130 ticks of work in 100 s.
  EXPECT_EQ(lines[16], "Коэффициент загpуженности сеpвеpа: 0.07");
  EXPECT_EQ(lines[18], "Запpосы с худшими вpеменами обpаботки:");
  EXPECT_EQ(lines[19], "O (5.0 сек):CLERK       : O slowest");
  EXPECT_EQ(lines[20], "D (0.0 сек):            : ");
  EXPECT_EQ(lines[22], "J (0.1 сек):ADMIN       : J 1,5");
  EXPECT_EQ(lines[27], "Распpеделение полезной памяти в базе D', байт:");
  EXPECT_EQ(lines[29], "Счета и субсчета (  42):               0    0.0%");
  EXPECT_EQ(lines[34], "Индексы \"быстpых фактов\":              0    0.0%");
  EXPECT_EQ(lines[37], "Итого:                                 0  100.0%");
  EXPECT_EQ(lines.end()[-4], "");
  EXPECT_EQ(lines.end()[-2], "Ошибки пpи компиляции фоpм:");
  EXPECT_EQ(lines.back(), "bad form");
}

TEST_F(ReportTest, UnknownRequesterGetsEmptyCells) {
  const Lines lines = report("CLERK", "wrong");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "Худшее вpемя " + cells({kEmpty8, kEmpty8, kEmpty8, kEmpty8, kEmpty8, kEmpty8,
                                               kEmpty8, kEmpty8}));
}

}  // namespace
}  // namespace qor
