// The six account reports built into the server (__SYS001 to __SYS006) through a real box, on a
// small base made here: a chart with sub-accounts, kinds whose lines keep a ta fact of every
// posting, operations in four months. The period of the reports is February to March, so the
// January operation only moves the opening balances and the April one must stay out. Every
// figure a report prints is checked against what E answers for BA, BD, BK, OD, OK, OP, EA, ED
// and EK of the same account and months; a few whole answers are compared byte for byte, so that
// a shifted column shows.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"
#include "support/report_text.hpp"
#include "support/server_process.hpp"
#include "support/standard_chart.hpp"

namespace qor {
namespace {

using testing::kCent;
using testing::report_amounts;
using testing::report_lines;

// Whole answers, byte for byte: the sheet of the chart, the analysis of account 60 (a posting
// between its sub-accounts on both sides, the sub-accounts' postings in date order), the
// operations from 60 to 41 (two sub-accounts on each side, in date order) and the turnovers of
// 60 broken down to the correspondents' sub-accounts.
constexpr std::string_view kSheetOfTheChart =
    " Оборотная ведомость с 1 февpаля по 31 маpта\r\n"
    "\r\n"
    "Счет       Наименование               Сальдо на начало           Обороты за период            "
    "Сальдо на конец\r\n"
    "                                        Дебет        Кредит         Дебет        Кредит       "
    "  Дебет        Кредит\r\n"
    "----------------------------------------------------------------------------------------------"
    "---------------------\r\n"
    "41         Товары                    3,500.00                2,469,585.00                "
    "2,473,085.00              \r\n"
    "50         Касса                     1,000.00                      300.00  1,234,567.25       "
    "         1,233,267.25\r\n"
    "51         Расчетный счет в бан      5,000.00                                  2,200.00      "
    "2,800.00              \r\n"
    "60         Поставщики                              4,500.00      2,100.00  1,235,217.75       "
    "         1,237,617.75\r\n"
    "80         Капитал                                 5,000.00                                   "
    "             5,000.00\r\n"
    "----------------------------------------------------------------------------------------------"
    "---------------------\r\n"
    "Итого                                9,500.00      9,500.00  2,471,985.00  2,471,985.00  "
    "2,475,885.00  2,475,885.00\r\n";
constexpr std::string_view kAnalysisOf60 =
    " Анализ счета 60 Поставщики с 1 февpаля по 31 маpта\r\n"
    "\r\n"
    "Опеpация Дата  Корр. счет         Дебет        Кредит        Сальдо\r\n"
    "-------------------------------------------------------------------\r\n"
    "Сальдо на начало                                          -4,500.00\r\n"
    "BAAA-002 05.02 51                700.00                   -3,800.00\r\n"
    "CAAA-004 03.03 41.1                            450.50     -4,250.50\r\n"
    "CAAA-005 20.03 60.2                            200.00     -4,450.50\r\n"
    "CAAA-005 20.03 60.1              200.00                   -4,250.50\r\n"
    "CAAA-006 25.03 51              1,200.00                   -3,050.50\r\n"
    "CAAA-007 28.03 41.2                      1,234,567.25 -1,237,617.75\r\n"
    "-------------------------------------------------------------------\r\n"
    "Обороты за период              2,100.00  1,235,217.75\r\n"
    "Сальдо на конец                                       -1,237,617.75\r\n";
// An account without sub-accounts: its postings are merged as its credit run is read.
constexpr std::string_view kAnalysisOf51 =
    " Анализ счета 51 Расчетный счет в банке с очень длинным названием"
    " с 1 февpаля по 31 маpта\r\n"
    "\r\n"
    "Опеpация Дата  Корр. счет         Дебет        Кредит        Сальдо\r\n"
    "-------------------------------------------------------------------\r\n"
    "Сальдо на начало                                           5,000.00\r\n"
    "BAAA-002 05.02 60.1                            700.00      4,300.00\r\n"
    "BAAA-003 15.02 50                              300.00      4,000.00\r\n"
    "CAAA-006 25.03 60.1                          1,200.00      2,800.00\r\n"
    "-------------------------------------------------------------------\r\n"
    "Обороты за период                            2,200.00\r\n"
    "Сальдо на конец                                            2,800.00\r\n";
constexpr std::string_view kDebit41Credit60 =
    " Корреспонденция дебета 41 с кредитом 60 с 1 февpаля по 31 маpта\r\n"
    "\r\n"
    "Опеpация Дата  Дебет      Кредит             Сумма\r\n"
    "--------------------------------------------------\r\n"
    "CAAA-004 03.03 41.1       60.1              450.50\r\n"
    "CAAA-007 28.03 41.2       60.2        1,234,567.25\r\n"
    "--------------------------------------------------\r\n"
    "Итого                                  1,235,017.75\r\n";
constexpr std::string_view kCorrespondentsOf60 =
    " Обороты счета 60 Поставщики по корреспондирующим счетам с 1 февpаля по 31 маpта\r\n"
    "\r\n"
    "-------------------------------------------------------\r\n"
    "Сальдо на начало                              -4,500.00\r\n"
    "-------------------------------------------------------\r\n"
    " Дебет 60, корреспондирующие счета:\r\n"
    "51         Расчетный счет в банке с очень      1,900.00\r\n"
    "60         Поставщики                            200.00\r\n"
    "  60.1       ООО Альфа                           200.00\r\n"
    "Итого по дебету                                2,100.00\r\n"
    "-------------------------------------------------------\r\n"
    " Кредит 60, корреспондирующие счета:\r\n"
    "41         Товары                          1,235,017.75\r\n"
    "  41.1       Товары на складе                    450.50\r\n"
    "  41.2       Тара                          1,234,567.25\r\n"
    "60         Поставщики                            200.00\r\n"
    "  60.2       ООО Бета                            200.00\r\n"
    "Итого по кредиту                           1,235,217.75\r\n"
    "-------------------------------------------------------\r\n"
    "Сальдо на конец                           -1,237,617.75\r\n";

// A stored form of the base that keeps a posting of its own as a ta fact, as the base's own
// programs may.
constexpr std::string_view kExtraPostingForm =
    "* Дополнительная проводка\r\n"
    "YC=2024\r\n"
    "MC=3\r\n"
    "DC=30\r\n"
    "fact ta '41.1', 5, 0, '60.1', 0, 'CAAA-099'\r\n"
    "записано\r\n";

class SystemReports : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.year = 2024;
    base.users = {{"ADMIN", "K1", {"R ALL", "E", "P", "T ·ALL·"}}, {"CLERK", "K2", {"R ALL", "E"}}};
    base.accounts = testing::standard_chart("Расчетный счет в банке с очень длинным названием");
    base.operation_kinds = {cas_group(
        "Ops", {cas_kind("Buy", {ta_fact_line("41.1", "60.1")}),
                cas_kind("Pay", {ta_fact_line("60.1", "51")}),
                cas_kind("Cash", {ta_fact_line("50", "51")}),
                cas_kind("Move", {ta_fact_line("60.2", "60.1")}),
                cas_kind("Pack", {ta_fact_line("41.2", "60.2"), ta_fact_line("41.2", "50")})})};
    base.operations = {
        {1, 10, {"Ops", "Buy"}, 1000.0, "январь", "ADMIN"},
        {2, 5, {"Ops", "Pay"}, 700.0, "оплата", "ADMIN"},
        {2, 15, {"Ops", "Cash"}, 300.0, "в кассу", "ADMIN"},
        {3, 3, {"Ops", "Buy"}, 450.5, "закупка", "ADMIN"},
        {3, 20, {"Ops", "Move"}, 200.0, "перевод долга", "ADMIN"},
        {3, 25, {"Ops", "Pay"}, 1200.0, "оплата", "ADMIN"},
        {3, 28, {"Ops", "Pack"}, 1234567.25, "тара", "ADMIN"},
        {4, 2, {"Ops", "Cash"}, 100.0, "апрель", "ADMIN"},
    };
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(write_ta_fact_program(data_));
    ASSERT_TRUE(
        platform::write_file(data_ / "EXTRA.RPT", BytesView(to_cp866_bytes(kExtraPostingForm))));
    start({"--factmonths", "2", "4"});
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->err();
    }
  }

  // Starts the server on the base, with the ta facts of the months that `factmonths` gives kept.
  void start(const std::vector<std::string>& factmonths) {
    if (server_) {
      ASSERT_EQ(server_->stop(), 0) << server_->err();
      server_.reset();
    }
    std::vector<std::string> args = {data_.string(), box_.string(), "--date", "2024-04-20",
                                     "--no-base-image"};
    args.insert(args.end(), factmonths.begin(), factmonths.end());
    server_ = std::make_unique<testing::ServerProcess>(args, folder_.path() / "run");
    ASSERT_TRUE(testing::wait_for_state(data_, "serving")) << server_->err();
  }

  // The answer of one directive; the header asks for commas and cents and the months `months`
  // (two letters A..L).
  std::string ask(std::string_view directive, std::string_view months = "BC") {
    return asker_.ask(directive, fmt::format("x3x{}x{}", months.substr(0, 1), months.substr(1, 1)));
  }
  // The number E gives for an expression.
  double number(const std::string& expression) { return asker_.number(expression); }
  // The answer to a program that CLERK sends with G.
  std::string clerk_program(const std::vector<std::string>& lines) {
    Bytes request = testing::request_line("CLERK", "K2", "G ·");
    for (const std::string& line : lines) request += to_cp866_bytes(line + "\r\n");
    const auto answer = testing::ask_box(box_, fmt::format("G{}", ++programs_), request);
    return answer ? cp866_to_string(*answer) : "<no answer>";
  }
  // One turnover sheet of February to March.
  void check_sheet(const std::vector<std::string>& lines, const std::vector<std::string>& codes) {
    testing::expect_turnover_sheet(lines, codes, 2, 3, asker_);
  }

  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  std::unique_ptr<testing::ServerProcess> server_;
  testing::ReportAsker asker_{box_, "ADMIN", "K1"};
  int programs_ = 0;
};

TEST_F(SystemReports, TurnoverSheetOfTheChart) {
  const std::string answer = ask("R __SYS001");
  const std::vector<std::string> lines = report_lines(answer);
  check_sheet(lines, {"41", "50", "51", "60", "80"});
  // Over the whole chart debit and credit agree, at both ends and in the turnovers.
  const std::vector<double> total = report_amounts(lines.at(11), 6);
  ASSERT_EQ(total.size(), 6u);
  EXPECT_NEAR(total[0], total[1], kCent);
  EXPECT_NEAR(total[2], total[3], kCent);
  EXPECT_NEAR(total[4], total[5], kCent);
  EXPECT_EQ(answer, kSheetOfTheChart);
}

TEST_F(SystemReports, TurnoverSheetOfSubAccounts) {
  const std::vector<std::string> lines = report_lines(ask("R __SYS002 ·60·"));
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0],
            " Оборотная ведомость по субсчетам счета 60 Поставщики с 1 февpаля по 31 маpта");
  check_sheet(lines, {"60.1", "60.2"});
  // The sub-accounts add up to their account.
  const std::vector<double> total = report_amounts(lines.at(8), 6);
  ASSERT_EQ(total.size(), 6u);
  EXPECT_NEAR(total[2], number("[OD(60, 2, 3)]"), kCent);
  EXPECT_NEAR(total[3], number("[OK(60, 2, 3)]"), kCent);
  EXPECT_NEAR(total[5] - total[4], -number("[EA(60, 3)]"), kCent);
}

// The refusals and the question, each the whole answer: an unknown account, an account and a
// sub-account without sub-accounts, no answer yet, and a period that ends before it begins.
TEST_F(SystemReports, RefusalsAreOneLine) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"R __SYS002 ·99·", "BC", " Счет 99 отсутствует\r\n"},
      {"R __SYS002 ·50·", "BC", " Счет 50 не имеет субсчетов\r\n"},
      {"R __SYS002 ·60.1·", "BC", " Счет 60.1 не имеет субсчетов\r\n"},
      {"R __SYS002 ··", "BC", " Не указан счет\r\n"},
      {"R __SYS005 ·  ·", "BC", " Не указан счет\r\n"},
      {"R __SYS002", "BC", "Q-S: ·Счет· ·10·\r\n"},
      {"R __SYS003 ·41.9·", "BC", " Счет 41.9 отсутствует\r\n"},
      {"R __SYS004 ·41·99·", "BC", " Счет 99 отсутствует\r\n"},
      {"R __SYS005 ·x·", "BC", " Счет x отсутствует\r\n"},
      {"R __SYS006 ·99·", "BC", " Счет 99 отсутствует\r\n"},
      {"R __SYS001", "CB", " Неверный период: первый месяц позже последнего\r\n"},
      {"R __SYS002 ·60·", "CB", " Неверный период: первый месяц позже последнего\r\n"},
      {"R __SYS005 ·60·", "CB", " Неверный период: первый месяц позже последнего\r\n"},
      {"R __SYS006 ·60·", "CB", " Неверный период: первый месяц позже последнего\r\n"},
      // The server keeps the ta facts of February to April only.
      {"R __SYS001", "AC", " Сервер не хранит ta-фактов за месяц 1 (--factmonths)\r\n"},
      {"R __SYS002 ·60·", "AA", " Сервер не хранит ta-фактов за месяц 1 (--factmonths)\r\n"},
      {"R __SYS005 ·60·", "DE", " Сервер не хранит ta-фактов за месяц 5 (--factmonths)\r\n"},
      {"R __SYS006 ·60·", "BL", " Сервер не хранит ta-фактов за месяц 12 (--factmonths)\r\n"},
  };
  for (const auto& [directive, months, expected] : cases) {
    EXPECT_EQ(ask(directive, months), expected) << directive << " " << months;
  }
  // The months kept bound the period on both ends, and only there: April is the last one.
  EXPECT_TRUE(ask("R __SYS001", "BD").starts_with(" Оборотная ведомость с 1 февpаля по 30 апpеля"));
}

// A server that keeps ta facts for no month (no --factmonths, or other months) refuses the four
// reports whose period must be kept; the analysis and the correspondence read the facts there
// are and say when some are missing.
TEST_F(SystemReports, PeriodOutsideTheKeptMonthsIsRefused) {
  for (const std::vector<std::string>& factmonths :
       {std::vector<std::string>{}, std::vector<std::string>{"--factmonths", "4", "12"}}) {
    start(factmonths);
    for (const std::string directive :
         {"R __SYS001", "R __SYS002 ·60·", "R __SYS005 ·60·", "R __SYS006 ·60·"}) {
      EXPECT_EQ(ask(directive), " Сервер не хранит ta-фактов за месяц 2 (--factmonths)\r\n")
          << directive << " with " << factmonths.size() << " arguments";
    }
    EXPECT_EQ(ask("R __SYS003 ·60·"), kAnalysisOf60);
    EXPECT_EQ(ask("R __SYS004 ·41·60·"), kDebit41Credit60);
  }
}

// The analysis of an account: the opening balance, each posting of the period (the April one
// left out) with a running balance that ends on the closing balance, and the turnovers.
TEST_F(SystemReports, AnalysisOfAnAccount) {
  EXPECT_EQ(ask("R __SYS003 ·60·"), kAnalysisOf60);
  EXPECT_EQ(ask("R __SYS003 ·51·"), kAnalysisOf51);
  for (const std::string code : {"51", "50", "60.1", "41"}) {
    const std::string answer = ask(fmt::format("R __SYS003 ·{}·", code));
    EXPECT_EQ(answer.find("DAAA-008"), std::string::npos) << answer;
    const std::vector<std::string> lines = report_lines(answer);
    ASSERT_GE(lines.size(), 8u) << answer;
    double balance = report_amounts(lines.at(4), 1).at(0);
    EXPECT_NEAR(balance, number(fmt::format("[BA({}, 2)]", code)), kCent) << code;
    double debit = 0.0;
    double credit = 0.0;
    int last_date = 0;  // the postings come in date order, whichever side they are on
    std::size_t at = 5;
    for (; at < lines.size() && !lines[at].starts_with("---"); ++at) {
      const std::vector<double> row = report_amounts(lines[at], 3);
      ASSERT_EQ(row.size(), 3u) << lines[at];
      const int date = std::stoi(lines[at].substr(12, 2)) * 100 + std::stoi(lines[at].substr(9, 2));
      EXPECT_GE(date, last_date) << lines[at];
      last_date = date;
      balance += row[0] - row[1];
      debit += row[0];
      credit += row[1];
      EXPECT_NEAR(row[2], balance, kCent) << lines[at];
    }
    ASSERT_EQ(at + 3, lines.size()) << answer;
    const std::vector<double> turnovers = report_amounts(lines[at + 1], 2);
    EXPECT_NEAR(turnovers.at(0), debit, kCent) << code;
    EXPECT_NEAR(turnovers.at(1), credit, kCent) << code;
    EXPECT_NEAR(debit, number(fmt::format("[OD({}, 2, 3)]", code)), kCent) << code;
    EXPECT_NEAR(credit, number(fmt::format("[OK({}, 2, 3)]", code)), kCent) << code;
    const double closing = report_amounts(lines[at + 2], 1).at(0);
    EXPECT_NEAR(closing, balance, kCent) << code;
    EXPECT_NEAR(closing, number(fmt::format("[EA({}, 3)]", code)), kCent) << code;
  }
}

// The operations between a debit and a credit account, their sub-accounts included; the total
// is the cross turnover of the pair.
TEST_F(SystemReports, CorrespondenceOfTwoAccounts) {
  EXPECT_EQ(ask("R __SYS004 ·41·60·"), kDebit41Credit60);
  const std::vector<std::tuple<std::string, std::string, std::size_t>> cases = {
      {"41", "60", 2}, {"50", "51", 1}, {"60.1", "51", 2}, {"51", "50", 0}, {"41.2", "50", 1}};
  for (const auto& [debit, credit, operations] : cases) {
    const std::string answer = ask(fmt::format("R __SYS004 ·{}·{}·", debit, credit));
    EXPECT_EQ(answer.find("DAAA-008"), std::string::npos) << answer;
    const std::vector<std::string> lines = report_lines(answer);
    ASSERT_EQ(lines.size(), 6 + operations) << answer;
    double sum = 0.0;
    for (std::size_t k = 0; k < operations; ++k) sum += report_amounts(lines[4 + k], 1).at(0);
    const double total = report_amounts(lines.back(), 1).at(0);
    EXPECT_NEAR(total, sum, kCent) << answer;
    EXPECT_NEAR(total, number(fmt::format("[OP({}, {}, 2, 3)]", debit, credit)), kCent) << answer;
  }
}

// Turnovers by correspondent: each amount is the cross turnover of the pair, each side's total
// the account's turnover, between the opening and the closing balance.
TEST_F(SystemReports, TurnoversByCorrespondent) {
  EXPECT_EQ(ask("R __SYS006 ·60·"), kCorrespondentsOf60);
  for (const std::string form : {"__SYS005", "__SYS006"}) {
    for (const std::string code : {"60", "51", "41.2", "80"}) {
      const std::string answer = ask(fmt::format("R {} ·{}·", form, code));
      const std::vector<std::string> lines = report_lines(answer);
      ASSERT_GE(lines.size(), 12u) << answer;
      EXPECT_NEAR(report_amounts(lines[3], 1).at(0), number(fmt::format("[BA({}, 2)]", code)),
                  kCent);
      std::size_t at = 6;
      for (const bool debit_side : {true, false}) {
        double sum = 0.0;
        for (; !lines.at(at).starts_with("Итого"); ++at) {
          const std::string row(trim_blanks(lines[at]));
          const std::string correspondent = row.substr(0, row.find(' '));
          const double value = report_amounts(lines[at], 1).at(0);
          if (!lines[at].starts_with("  ")) sum += value;
          const std::string pair = debit_side ? fmt::format("{}, {}", code, correspondent)
                                              : fmt::format("{}, {}", correspondent, code);
          EXPECT_NEAR(value, number(fmt::format("[OP({}, 2, 3)]", pair)), kCent) << lines[at];
        }
        const double total = report_amounts(lines[at], 1).at(0);
        EXPECT_NEAR(total, sum, kCent) << answer;
        EXPECT_NEAR(total, number(fmt::format("[{}({}, 2, 3)]", debit_side ? "OD" : "OK", code)),
                    kCent)
            << answer;
        at += 3;  // the rule and the next side's title
      }
      EXPECT_NEAR(report_amounts(lines.back(), 1).at(0), number(fmt::format("[EA({}, 3)]", code)),
                  kCent)
          << answer;
    }
  }
}

// An amount as the reports print it in a column of 13: commas between thousands, two decimals.
std::string money(double x) {
  const std::string digits = fmt::format("{:.2f}", std::fabs(x));
  std::string grouped;
  const std::size_t whole = digits.find('.');
  for (std::size_t k = 0; k < whole; ++k) {
    if (k > 0 && (whole - k) % 3 == 0) grouped += ',';
    grouped += digits[k];
  }
  return fmt::format("{:>13}", (x < 0 ? "-" : "") + grouped + digits.substr(whole));
}

// The analysis of an account with three sub-accounts, whose postings interleave by day and meet
// on the same day and in the same operation (between two sub-accounts, one of them a reversal
// with a negative amount): each posting stands once for each side it touches, in the order of
// date and operation, a sub-account's postings in chart order where those agree, with the
// running balance of the whole account.
TEST(SystemReportsOfManySubAccounts, AnalysisMergesEverySubAccountsPostings) {
  testing::TempFolder folder;
  const std::filesystem::path data = folder.path() / "data";
  const std::filesystem::path box = folder.path() / "box";
  struct Kind {
    std::string name;
    std::string debit;
    std::string credit;
  };
  const std::vector<Kind> kinds = {{"A", "70.1", "90"}, {"B", "90", "70.2"}, {"C", "70.3", "70.1"},
                                   {"D", "70.2", "90"}, {"E", "90", "70.3"}, {"F", "70.2", "70.3"}};
  TestBase base;
  base.year = 2024;
  base.users = {{"ADMIN", "K1", {"R ALL", "E", "P", "T ·ALL·"}}};
  base.accounts = {
      {"70",
       "Расчеты",
       0.0,
       {{"70.1", "Первый", 100.0, {}}, {"70.2", "Второй", -40.0, {}}, {"70.3", "Третий", 0.0, {}}}},
      {"90", "Продажи", -60.0, {}}};
  std::vector<TestCasNode> kind_nodes;
  for (const Kind& kind : kinds) {
    kind_nodes.push_back(cas_kind(kind.name, {ta_fact_line(kind.debit, kind.credit)}));
  }
  base.operation_kinds = {cas_group("Ops", kind_nodes)};
  // Month, day, kind, amount; the keys follow this order.
  const std::vector<std::tuple<int, int, std::string, double>> operations = {
      {1, 9, "A", 5.0},  {2, 3, "B", 10.0},      {2, 3, "A", 20.0},   {2, 7, "C", 30.0},
      {2, 1, "E", 40.0}, {2, 7, "D", 1250.5},    {2, 28, "F", -15.0}, {3, 1, "C", 2.25},
      {2, 3, "E", 7.0},  {3, 1, "B", 1000000.0}, {3, 31, "A", 0.5},   {2, 29, "D", 3.0},
      {4, 1, "A", 99.0}};
  for (const auto& [month, day, kind, value] : operations) {
    base.operations.push_back({month, day, {"Ops", kind}, value, "операция", "ADMIN"});
  }
  ASSERT_TRUE(write_test_base(base, data));
  ASSERT_TRUE(write_ta_fact_program(data));
  testing::ServerProcess server({data.string(), box.string(), "--date", "2024-04-20",
                                 "--no-base-image", "--factmonths", "1", "12"},
                                folder.path() / "run");
  ASSERT_TRUE(testing::wait_for_state(data, "serving")) << server.err();

  // The lines the analysis must print: the sides of each sub-account in chart order, each in
  // date order, put in the order of date and operation by a stable sort.
  struct Posting {
    int date;
    std::string key;
    std::string corr;
    double debit;
    double credit;
  };
  std::vector<Posting> expected;
  for (const std::string sub : {"70.1", "70.2", "70.3"}) {
    for (const bool debit_side : {true, false}) {
      std::vector<Posting> side;
      for (std::size_t n = 0; n < operations.size(); ++n) {
        const auto& [month, day, kind_name, value] = operations[n];
        if (month < 2 || month > 3) continue;
        const Kind& kind = *std::find_if(kinds.begin(), kinds.end(),
                                         [&](const Kind& k) { return k.name == kind_name; });
        if ((debit_side ? kind.debit : kind.credit) != sub) continue;
        const std::string key =
            fmt::format("{}AAA-{:03}", static_cast<char>('A' + month - 1), n + 1);
        side.push_back({month * 100 + day, key, debit_side ? kind.credit : kind.debit,
                        debit_side ? value : 0.0, debit_side ? 0.0 : value});
      }
      std::stable_sort(side.begin(), side.end(),
                       [](const Posting& a, const Posting& b) { return a.date < b.date; });
      expected.insert(expected.end(), side.begin(), side.end());
    }
  }
  std::stable_sort(expected.begin(), expected.end(), [](const Posting& a, const Posting& b) {
    return std::tie(a.date, a.key) < std::tie(b.date, b.key);
  });
  const Bytes request = to_cp866_bytes("ADMIN·K1·x3xBxC·R __SYS003 ·70·\r\n");
  const auto answer = testing::ask_box(box, "Q0", request);
  ASSERT_TRUE(answer);
  const std::vector<std::string> lines = report_lines(cp866_to_string(*answer));
  ASSERT_EQ(lines.size(), expected.size() + 8) << cp866_to_string(*answer);
  double balance = 100.0 - 40.0 + 5.0;  // January's operation moved 70.1 before the period
  EXPECT_EQ(lines[4], "Сальдо на начало" + std::string(38, ' ') + money(balance));
  for (std::size_t k = 0; k < expected.size(); ++k) {
    const Posting& p = expected[k];
    balance += p.debit - p.credit;
    const std::string debit = p.credit == 0.0 ? money(p.debit) : std::string(13, ' ');
    const std::string credit = p.credit == 0.0 ? std::string(13, ' ') : money(p.credit);
    EXPECT_EQ(lines[5 + k], fmt::format("{} {:02}.{:02} {:<10} {} {} {}", p.key, p.date % 100,
                                        p.date / 100, p.corr, debit, credit, money(balance)))
        << k;
  }
  EXPECT_EQ(lines.back(), "Сальдо на конец" + std::string(39, ' ') + money(balance));
  EXPECT_EQ(server.stop(), 0) << server.err();
}

// The ta facts the reports read are the ones the postings of one operation list.
TEST_F(SystemReports, PostingsOfOneOperation) {
  EXPECT_EQ(ask("R __SYS000 ·CAAA-007·"),
            " Дебет     Кpедит            Сумма\r\n"
            " 41.2      60.2       1,234,567.25\r\n"
            " 41.2      50         1,234,567.25\r\n");
}

// The ta facts are posting's: a clerk whose rights enter no operation may read them in his
// programs, but neither forge a posting under the key of a real operation nor hide one; each try
// ends his request with E-27 and undoes it, and the reports stay as posting left them. A stored
// form of the base still keeps a posting of its own.
TEST_F(SystemReports, ClientProgramsReadTaFactsButNeverChangeThem) {
  const std::string correspondence = ask("R __SYS004 ·41·60·");
  const std::string analysis = ask("R __SYS003 ·60·");
  ASSERT_EQ(correspondence, kDebit41Credit60);
  constexpr std::string_view kRefused = "ta-факты: их ведет пpоводка";
  const std::vector<std::pair<std::vector<std::string>, std::string_view>> attacks = {
      {{"YC=2024", "MC=3", "DC=3", "fact ta '41.1', 1000000, 0, '60.1', 0, 'CAAA-004'",
        "fact ta '41.1', -1000000, 0, '60.1', 0, 'CAAA-007'"},
       kRefused},
      // The forgery after a harmless fact of the clerk's own kind: both are undone.
      {{"fact zz 1", "fact 'ta' '41.1', 1, 0, '60.1', 0, 'CAAA-004'"}, kRefused},
      {{"rewind facts", "nerase ta ?? ?? ?? ?? ?? 'CAAA-007'"}, kRefused},
      // Any kind erases every fact, the ta facts among them.
      {{"rewind facts", "nerase ??"}, kRefused},
      // ERASE is no statement of a request's program at all.
      {{"rewind facts", "erase ta"}, "Диpектива ERASE пpименима только в файлах-коэффициентах"},
  };
  for (const auto& [attack, refusal] : attacks) {
    const std::string answer = clerk_program(attack);
    EXPECT_TRUE(answer.starts_with("E-27: ")) << attack.back() << ": " << answer;
    EXPECT_NE(answer.find(refusal), std::string::npos) << answer;
    EXPECT_EQ(ask("R __SYS004 ·41·60·"), correspondence) << attack.back();
    EXPECT_EQ(ask("R __SYS003 ·60·"), analysis) << attack.back();
  }
  EXPECT_EQ(clerk_program({"fact zz 1", "rewind facts", "search zz ?A", "zz ^^A"}), "zz   1\r\n");
  EXPECT_EQ(clerk_program(
                {"rewind facts", "search ta ?A, ?S, 0, ?K, ??, 'CAAA-007'", "^^^^^^^^A ^^^^^^^^K"}),
            "41.2      60.2     \r\n");
  EXPECT_EQ(asker_.ask("R EXTRA"), "записано\r\n");
  EXPECT_NE(ask("R __SYS004 ·41·60·").find("CAAA-099 30.03 41.1       60.1                5.00"),
            std::string::npos);
}

}  // namespace
}  // namespace qor
