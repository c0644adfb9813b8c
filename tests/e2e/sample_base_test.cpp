// The demo's base as the demo serves it: the built qor-server on the sample base of March, with
// the options scripts/demo gives it, answers what the demo asks and what a user tries next, and
// its standard reports read every posting from the ta facts the posting lines keep, so the demo
// and the README stay true.
#include "sample_base/sample_base.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "support/report_text.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using testing::kCent;
using testing::report_amounts;
using testing::report_lines;

// The analysis of the cash desk 5001 over the year in March: the opening balance, 500 in on the
// 3rd and 120 out on the 10th of every month so far, each from its ta fact.
constexpr std::string_view kCashDeskHead =
    " Анализ счета 5001 Рубли с 1 янваpя по 31 декабpя\r\n"
    "\r\n"
    "Опеpация Дата  Корр. счет         Дебет        Кредит        Сальдо\r\n"
    "-------------------------------------------------------------------\r\n"
    "Сальдо на начало                                           1,500.00\r\n"
    "AAAA-001 03.01 51                500.00                    2,000.00\r\n"
    "AAAA-002 10.01 20                              120.00      1,880.00\r\n"
    "BAAA-004 03.02 51                500.00                    2,380.00\r\n"
    "BAAA-005 10.02 20                              120.00      2,260.00\r\n"
    "CAAA-007 03.03 51                500.00                    2,760.00\r\n"
    "CAAA-008 10.03 20                              120.00      2,640.00\r\n";
constexpr std::string_view kRule =
    "-------------------------------------------------------------------\r\n";

class SampleBase : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto written = write_sample_base(data_, {2024, 3, 25, 10, 0, 0});
    ASSERT_TRUE(written) << written.error().message;
    EXPECT_EQ(*written, 9u);  // three operations in each of January to March
    std::vector<std::string> args = {data_.string(), box_.string(), "--date", "2024-03-25"};
    args.insert(args.end(), kSampleServerOptions.begin(), kSampleServerOptions.end());
    server_ = std::make_unique<testing::ServerProcess>(args, folder_.path() / "run");
    ASSERT_TRUE(testing::wait_for_state(data_, "serving")) << server_->err();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->err();
    }
  }

  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  std::unique_ptr<testing::ServerProcess> server_;
  testing::ReportAsker admin_{box_, "ADMIN", "ADM"};
};

TEST_F(SampleBase, ServesTheDemoRoundTrip) {
  // Cash desk 5001: 1500 opening, 500 in and 120 out every month; 5002 never moves.
  const auto line = [](std::string_view name, std::string_view amount) {
    return fmt::format("{:<20} {:>12}\r\n", name, amount);
  };
  struct Case {
    std::string user, key, directive, answer;
  };
  const std::vector<Case> cases = {
      {"ADMIN", "ADM", "V", std::string(kServerBanner) + "\r\n"},
      {"ADMIN", "XXX", "V", "E-03: доступ запpещен\r\n"},
      {"ADMIN", "ADM", "R OSTATKI",
       "Остатки кассы на конец месяца\r\n" + line("5001 Рубли", "2640.00") +
           line("5002 Валютная", "200.00") + line("Итого по кассе", "2840.00")},
      {"CLERK", "K1", "R OSTATKI", "E-03: нет пpава на запуск фоpмы OSTATKI\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(admin_.ask_as(c.user, c.key, c.directive), c.answer) << c.user << " " << c.directive;
  }
  // The balance of January through E, and the January listing of J.
  EXPECT_TRUE(admin_.ask("E [EA('5001',1)]").starts_with("      1880.")) << "E";
  const std::string listing = admin_.ask("J ALL 3 MC=1");
  EXPECT_NE(listing.find(" 3.01            500 Касса Приход"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(" 3.02 "), std::string::npos) << listing;
  // The turnover sheet of the year, as the demo shows it: the cash desk's row has figures.
  const std::vector<std::string> sheet = report_lines(admin_.ask("R __SYS001"));
  ASSERT_GE(sheet.size(), 7u);
  EXPECT_EQ(sheet[0], " Оборотная ведомость с 1 янваpя по 31 декабpя");
  EXPECT_EQ(sheet[6],
            "50         Касса                         1700                        1500           "
            "360          2840              ");
}

// Every row of the turnover sheet is the account's balances and turnovers as the account
// built-ins give them, for the whole year, for months of the journal and for months past the
// working one; the debit and credit turnovers of the chart are the demo's postings of the period.
TEST_F(SampleBase, TurnoverSheetIsTheAccountsBalancesAndTurnovers) {
  struct Period {
    char first, last;
    double postings;  // 500 + 120 + 800 in each month up to March
  };
  for (const Period period :
       {Period{'A', 'L', 3 * 1420.0}, Period{'B', 'C', 2 * 1420.0}, Period{'C', 'F', 1420.0}}) {
    const std::string answer =
        admin_.ask("R __SYS001", fmt::format("x3x{}x{}", period.first, period.last));
    const std::vector<std::string> lines = report_lines(answer);
    const std::vector<std::string> codes = {"20", "50", "51", "60"};
    ASSERT_EQ(lines.size(), codes.size() + 7) << answer;
    testing::expect_turnover_sheet(lines, codes, period.first - 'A' + 1, period.last - 'A' + 1,
                                   admin_);
    const std::vector<double> total = report_amounts(lines.back(), 6);
    ASSERT_EQ(total.size(), 6u) << answer;
    EXPECT_NEAR(total[2], period.postings, kCent) << answer;
    EXPECT_NEAR(total[3], period.postings, kCent) << answer;
  }
}

// The analysis of the cash desk lists every posting from the ta facts, those the start's rebuild
// keeps and one that O enters and posts at once (the working day, the 25th, comes after the
// month's operations, so the new one is not put among them and posted by a rebuild), and finds
// all the period's turnovers there; the postings of that operation are its ta fact.
TEST_F(SampleBase, StandardReportsReadEveryPostingFromTheTaFacts) {
  EXPECT_EQ(admin_.ask("R __SYS003 ·5001·", "x3x"),
            std::string(kCashDeskHead) + std::string(kRule) +
                "Обороты за период              1,500.00        360.00\r\n"
                "Сальдо на конец                                            2,640.00\r\n");
  EXPECT_EQ(admin_.ask("O 75 ·Касса·Приход···в кассу·"), "CAAA-010 ");
  EXPECT_EQ(admin_.ask("R __SYS003 ·5001·", "x3x"),
            std::string(kCashDeskHead) +
                "CAAA-010 25.03 51                 75.00                    2,715.00\r\n" +
                std::string(kRule) +
                "Обороты за период              1,575.00        360.00\r\n"
                "Сальдо на конец                                            2,715.00\r\n");
  // Posted by O itself: the start's rebuild is the only one.
  const std::string logs = testing::read_logs(data_);
  EXPECT_EQ(logs.find("Баланс пересчитан"), logs.rfind("Баланс пересчитан")) << logs;
  EXPECT_EQ(admin_.ask("R __SYS000 ·CAAA-010·", "x3x"),
            " Дебет     Кpедит            Сумма\r\n"
            " 5001      51                75.00\r\n");
}

}  // namespace
}  // namespace qor
