// Operations that O posts at once, at the end of the working month, leave the state that a cold
// start computes from the same journal: the state files of Q byte for byte and every standard
// report. The kinds post through a posting program that keeps ta facts, an amount expression, an
// extra-parameter line and a program of the base that keeps facts of its own kind and an extra
// store value; two of the operations fall before the working day, after every earlier record of
// the month, where the rebuild takes the working-day turnovers after them.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/file_text.hpp"
#include "support/report_text.hpp"
#include "support/server_process.hpp"
#include "support/standard_chart.hpp"

namespace qor {
namespace {

// A program of the base that a posting line names: it keeps a fact of its own kind and a dated
// value of the extra store besides the ta fact of the posting.
constexpr std::string_view kKeepProgram =
    "* Заметка о кассе\r\n"
    "x=[PLUS('50', 'NOTE', $)]\r\n"
    "fact zz $D, $, [stamp3]\r\n"
    "fact ta $D, $, 0, $K, 0, [stamp3]\r\n";

// The operations O enters in March, each at the end of the month; DC=12 and DC=15 lie before
// the working day (20 March), the others on it.
constexpr std::array<std::string_view, 4> kEntered = {
    "O 120 DC=12 ·Ops·Split···раздел·", "O 80 DC=15 ·Ops·Param···параметр·",
    "O 60 ·Ops·Keep···заметка·", "O 40 ·Ops·Buy···закупка·"};

struct Report {
  std::string_view directive;
};
// Every standard report, over January to March, on accounts the operations touch.
constexpr std::array<Report, 7> kReports = {{
    {"R __SYS000 ·CAAA-008·"},
    {"R __SYS001"},
    {"R __SYS002 ·60·"},
    {"R __SYS003 ·50·"},
    {"R __SYS004 ·41·60·"},
    {"R __SYS005 ·51·"},
    {"R __SYS006 ·60·"},
}};
constexpr std::array<std::string_view, 3> kStateFiles = {"ACNT.E", "EXTRA.E", "FACTS.E"};

// What the server answers and writes once its operations are posted.
struct Served {
  std::vector<std::string> reports;
  std::vector<std::string> state_files;
};

class PostedAtOnce : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.year = 2024;
    base.users = {{"ADMIN", "K1", {"R ALL", "E", "P", "T ·ALL·", "U"}}};
    base.accounts = testing::standard_chart();
    base.operation_kinds = {
        cas_group("Ops", {cas_kind("Buy", {ta_fact_line("41.1", "60.1")}),
                          cas_kind("Split", {ta_fact_line("60.1", "51"), "60.2 51 ($*0.25)"}),
                          cas_kind("Param", {ta_fact_line("50", "51"), "41.1 =2 ($*3)"}),
                          cas_kind("Keep", {"60.2 50 KEEP"})})};
    base.operations = {
        {1, 10, {"Ops", "Buy"}, 1000.0, "январь", "ADMIN"},
        {2, 5, {"Ops", "Split"}, 700.0, "оплата", "ADMIN"},
        {2, 15, {"Ops", "Param"}, 300.0, "в кассу", "ADMIN"},
        {3, 3, {"Ops", "Buy"}, 450.5, "закупка", "ADMIN"},
        {3, 10, {"Ops", "Keep"}, 200.0, "заметка", "ADMIN"},
    };
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(write_ta_fact_program(data_));
    ASSERT_TRUE(platform::write_file(data_ / "KEEP.RPT", BytesView(to_cp866_bytes(kKeepProgram))));
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->err();
    }
  }

  // A start without the base image: the journal is posted by the start-up rebuild.
  void start_cold() {
    if (server_) {
      ASSERT_EQ(server_->stop(), 0) << server_->err();
      server_.reset();
    }
    server_ = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{data_.string(), box_.string(), "--date", "2024-03-20",
                                 "--no-base-image", "--factmonths", "1", "12"},
        folder_.path() / fmt::format("run{}", ++starts_));
    ASSERT_TRUE(testing::wait_for_state(data_, "serving")) << server_->err();
  }

  // The reports over January to March and the state files Q writes now.
  Served served() {
    Served out;
    for (const Report& report : kReports) {
      out.reports.push_back(asker_.ask(report.directive, "x3xAxC"));
    }
    EXPECT_EQ(asker_.ask("Q"), "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
    for (const std::string_view name : kStateFiles) {
      out.state_files.push_back(testing::read_text(data_ / name));
    }
    return out;
  }

  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  std::unique_ptr<testing::ServerProcess> server_;
  testing::ReportAsker asker_{box_, "ADMIN", "K1"};
  int starts_ = 0;
};

TEST_F(PostedAtOnce, LeaveTheStateAColdStartComputes) {
  start_cold();
  for (std::size_t i = 0; i < kEntered.size(); ++i) {
    EXPECT_EQ(asker_.ask(kEntered[i]), fmt::format("CAAA-{:03} ", 6 + i)) << kEntered[i];
  }
  const Served at_once = served();
  start_cold();
  const Served cold = served();
  for (std::size_t i = 0; i < kReports.size(); ++i) {
    EXPECT_EQ(at_once.reports[i], cold.reports[i]) << kReports[i].directive;
    EXPECT_EQ(at_once.reports[i].find("E-"), std::string::npos) << at_once.reports[i];
  }
  for (std::size_t i = 0; i < kStateFiles.size(); ++i) {
    EXPECT_EQ(at_once.state_files[i], cold.state_files[i]) << kStateFiles[i];
  }
  // The facts of the operations are dated in the journal's year.
  EXPECT_NE(cold.state_files[2].find("2024"), std::string::npos) << cold.state_files[2];
}

}  // namespace
}  // namespace qor
