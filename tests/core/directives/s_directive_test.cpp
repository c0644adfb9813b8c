// The report of directive S over statistics set by hand: its cells, the compile reports of the
// forms, and the tables a plain user and an administrator get.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/dispatcher/statistics.hpp"
#include "core/messages.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "support/dispatcher_fixture.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// Nanoseconds in a second, the unit in which start_instant_ns is set back below.
constexpr std::int64_t kSecond = 1'000'000'000;
// An empty cell is the bar and seven blanks. The bar takes several bytes in UTF-8, so widths here
// are counted in characters, not bytes.
const std::string kEmpty8 = "│       ";

using testing::test_user;

// Ticks become seconds at 18 to the second: 18 gives 1.0, and a single tick, 0.056 s, is rounded
// up to 0.1. A count too long for its five places, such as 100000, widens the cell instead of
// being cut. An average is first divided to whole ticks: 4 / 3 gives 1 and prints 0.1, while 2 / 3
// gives 0 and leaves the cell empty, as a count of zero requests does.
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
    // The cell must be appended, so the x already in the line has to survive in front of it.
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
  // The file does not exist yet, and then not even the heading may be added.
  append_forms_errors(dir.path(), answer, "FORMS.ERR", "Заголовок:");
  EXPECT_TRUE(answer.lines.empty());

  const std::string long_line(90, 'y');
  ASSERT_TRUE(platform::write_file(dir.path() / "FORMS.ERR",
                                   to_cp866_bytes("  \r\n\r\nОшибка\r\n" + long_line + "\r\n")));
  // The two blank lines that open the file are copied first, then come two empty lines, the
  // heading and the remaining text, where a line of 90 letters is cut to 80.
  append_forms_errors(dir.path(), answer, "FORMS.ERR", "Заголовок:");
  EXPECT_EQ(answer.lines, (Lines{"  ", "", "", "", "Заголовок:", "Ошибка", std::string(80, 'y')}));

  DirectiveAnswer blanks;
  // Blank lines alone bring no heading. The file is stored in lower case and asked for in upper
  // case, so the lookup must accept either.
  ASSERT_TRUE(platform::write_file(dir.path() / "forms.emg", to_cp866_bytes(" \r\n  \r\n")));
  append_forms_errors(dir.path(), blanks, "FORMS.EMG", "Заголовок:");
  EXPECT_EQ(blanks.lines, (Lines{" ", "  "}));
}

class ReportTest : public ::testing::Test {
 protected:
  ReportTest() {
    // user_stats follows the order of knowledge.users: row 0 is ADMIN and row 1 is CLERK. The
    // table is made with three rows to match the three users.
    d_.knowledge.users = {test_user("ADMIN", "K1", true), test_user("CLERK", "K2"),
                          test_user("", "K3")};
    d_.services.statistics = new_statistics_table(3);
    d_.settings.data_dir = dir_.path();
    d_.marks.account_count = 42;
    UserStatistics& admin = d_.services.statistics.user_stats[0];
    // The columns stand in the order O, D, A, J, R, E, X of the report's heading. request_count
    // and request_ticks below are the row's sums, 2 + 3 + 1 = 6 and 36 + 4 = 40, and must be
    // changed together with the columns.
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

  // Calls statistics_report without the dispatcher, so the S request itself adds nothing to the
  // figures set above.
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

// A plain user's report has no totals and no server section. One request of 90 ticks makes the
// sum, the average and the worst time all 90 / 18 = 5.0 s.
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
  // The minute 5 must print as 05 and the hour 7 without a zero. Setting the start back gives 100
  // s of uptime without waiting, and has to happen before the report is made.
  d_.services.statistics.start_wall_time.local.hour = 7;
  d_.services.statistics.start_wall_time.local.minute = 5;
  d_.services.statistics.start_instant_ns -= 100 * kSecond;
  const Lines lines = report("ADMIN", "K1");
  ASSERT_GT(lines.size(), 20u);
  EXPECT_EQ(lines[1],
            "  Кто\\запpос:│    O  │    D  │    A  │    J  │    R  │    E  │    X  │  Итого");
  EXPECT_EQ(lines[2], s1);
  // 13 characters for the name, seven columns of 8 and 9 for the total make 78.
  EXPECT_EQ(utf8_length(s1), 78u);
  // ADMIN and CLERK; the user without a name is left out.
  EXPECT_EQ(lines[3].substr(0, 13), "ADMIN        ");
  EXPECT_EQ(lines[6].substr(0, 13), "CLERK        ");
  // Column O adds 2 + 1 = 3 requests and 36 + 90 = 126 ticks, 7.0 s. Column X has a request but no
  // ticks, so its count is shown while its time stays empty.
  EXPECT_EQ(lines[9], "Итого запpосы│    3  " + cells({kEmpty8, kEmpty8}) + "│    3  " +
                          cells({kEmpty8, kEmpty8}) + "│    1  │    7  ");
  EXPECT_EQ(lines[10], "Итого вpемени│    7.0" + cells({kEmpty8, kEmpty8}) + "│    0.2" +
                           cells({kEmpty8, kEmpty8, kEmpty8}) + "│    7.2");
  EXPECT_EQ(lines[11], s1);
  // Column O: 126 ticks / 3 = 42 ticks; total 130 / 7 = 18 ticks.
  EXPECT_EQ(lines[12], "Сpеднее вpемя│    2.3" + cells({kEmpty8, kEmpty8}) + "│    0.1" +
                           cells({kEmpty8, kEmpty8, kEmpty8}) + "│    1.0");
  // Worst times are combined by maximum, not by sum: 27 and 90 ticks give 90, which is 5.0 s.
  EXPECT_EQ(lines[13], "Худшее вpемя │    5.0" + cells({kEmpty8, kEmpty8}) + "│    0.1" +
                           cells({kEmpty8, kEmpty8, kEmpty8}) + "│    5.0");
  EXPECT_EQ(lines[14],
            "─────────────┴───────┴───────┴───────┴───────┴───────┴───────┴───────┴────────");
  EXPECT_EQ(lines[15], "Сеpвеp стаpтовал в 7:05 и к моменту этого отчета отpаботал 100 сек.");
  // 130 ticks of work in 100 s.
  EXPECT_EQ(lines[16], "Коэффициент загpуженности сеpвеpа: 0.07");
  EXPECT_EQ(lines[18], "Запpосы с худшими вpеменами обpаботки:");
  EXPECT_EQ(lines[19], "O (5.0 сек):CLERK       : O slowest");
  // A column without a timed request keeps its line, with empty name and text, so J stands three
  // lines after O.
  EXPECT_EQ(lines[20], "D (0.0 сек):            : ");
  EXPECT_EQ(lines[22], "J (0.1 сек):ADMIN       : J 1,5");
  EXPECT_EQ(lines[27], "Распpеделение полезной памяти в базе D', байт:");
  EXPECT_EQ(lines[29], "Счета и субсчета (  42):               0    0.0%");
  EXPECT_EQ(lines[34], "Индексы \"быстpых фактов\":              0    0.0%");
  // The total reads 100.0% even when it is 0 bytes.
  EXPECT_EQ(lines[37], "Итого:                                 0  100.0%");
  // Counted from the end because the form errors close the report.
  EXPECT_EQ(lines.end()[-4], "");
  EXPECT_EQ(lines.end()[-2], "Ошибки пpи компиляции фоpм:");
  EXPECT_EQ(lines.back(), "bad form");
}

// The name exists but the key does not match, so the three lines of a user's own figures are
// missing and the average and worst lines have empty cells.
TEST_F(ReportTest, UnknownRequesterGetsEmptyCells) {
  const Lines lines = report("CLERK", "wrong");
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[5], "Худшее вpемя " + cells({kEmpty8, kEmpty8, kEmpty8, kEmpty8, kEmpty8, kEmpty8,
                                               kEmpty8, kEmpty8}));
}

using dispatcher_testing::DispatcherTest;

TEST_F(DispatcherTest, StatisticsAsTheFirstRequestOfAPlainUser) {
  BasicDispatcher d = build();
  const std::string empty8 = "│       ";
  std::string cells;
  // Seven columns and the total. The local string hides the function cells() of the same name.
  for (int i = 0; i < 8; ++i) cells += empty8;
  const Lines lines = run(d, "CLERK", "K2", "S");
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_EQ(lines[0], "Статистика сеpвеpа");
  EXPECT_EQ(lines[3], "CLERK        " + cells);
  EXPECT_EQ(lines[4], std::string(13, ' ') + cells);
  EXPECT_EQ(lines[7], "Сpеднее вpемя" + cells);
  EXPECT_EQ(lines[8], "Худшее вpемя " + cells);
  // S is counted in the last column, X, but after its own report was made: the cells above are
  // still empty.
  EXPECT_EQ(d.services.statistics.user_stats[1].column_count[6], 1);
}

}  // namespace
}  // namespace qor
