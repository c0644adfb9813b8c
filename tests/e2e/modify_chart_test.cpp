// Directives A, K and Q through a real box: the built qor-server serves a test base, request
// files are dropped into its box one after another, and the answers, the chart of accounts on
// disk, its backup and the update markers are checked.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/encoding.hpp"
#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::request_line;

class ModifyChartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"ADMIN", "K1", {"U"}}, {"CLERK", "K2", {}}};
    base.accounts = {{"50", "Касса", 0.0, {}},
                     {"60", "Расчеты", 0.0, {{"601", "Один", 100.0, {}}}}};
    base.operation_kinds = {cas_kind("Приход", {"50 601"})};
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(platform::write_file(data_ / "freeacnt", std::string_view()));
    ASSERT_TRUE(platform::create_directories(box_ / "sub" / "deeper"));
    server_ = std::make_unique<testing::ServerProcess>(
        std::vector<std::string>{data_.string(), box_.string(), "--date", "2024-03-15"},
        folder_.path() / "run");
    ASSERT_TRUE(testing::wait_for_state(data_, "serving")) << server_->err();
  }

  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->err();
    }
  }

  // One request of the given lines, answered before the next is dropped.
  std::string ask(const std::vector<std::pair<std::string, std::string>>& lines) {
    Bytes request;
    for (const auto& [user, directive] : lines) {
      request += request_line(user, user == "ADMIN" ? "K1" : "K2", directive);
    }
    const auto answer = testing::ask_box(box_, fmt::format("R{}", ++requests_), request);
    EXPECT_TRUE(answer) << "no answer to " << lines.front().second;
    return cp866_to_string(answer.value_or(Bytes()));
  }
  std::string ask(std::string user, std::string directive) {
    return ask({{std::move(user), std::move(directive)}});
  }

  Bytes file(std::string_view name) const {
    return platform::read_file(data_ / name).value_or(Bytes());
  }
  std::optional<AccountTree> chart_on_disk() const {
    auto parsed = parse_account_file(file("ACNT.A4Z"));
    if (!parsed) return std::nullopt;
    return std::move(*parsed);
  }

  testing::TempFolder folder_;
  fs::path data_ = folder_.path() / "data";
  fs::path box_ = folder_.path() / "box";
  std::unique_ptr<testing::ServerProcess> server_;
  int requests_ = 0;
};

TEST_F(ModifyChartTest, AnswersAndTheSavedChart) {
  const Bytes original = file("ACNT.A4Z");
  EXPECT_EQ(ask("ADMIN", "A ·60·1 2·Касса·"), "субсчет 12 создан");
  EXPECT_EQ(ask("ADMIN", "A ·60·1 2·Касса·"), "E-16: счет 12 уже есть");
  EXPECT_EQ(ask("CLERK", "K 60"), "E-15: нет пpава U");
  EXPECT_EQ(ask("CLERK", "A ·50·1·Имя·"),
            "E-15: у счета 50 нет ни одного субсчета; или нет пpава U или нет FREEACNT");

  // The commit of the first A saved the chart; the previous one is the backup.
  EXPECT_EQ(file("ACNT.BAK"), original);
  const Bytes with_twelve = file("ACNT.A4Z");
  auto chart = chart_on_disk();
  ASSERT_TRUE(chart);
  EXPECT_TRUE(find_account(*chart, "12"));

  EXPECT_EQ(ask("ADMIN", "K 601"), "субсчет 601 удален");
  EXPECT_EQ(file("ACNT.BAK"), with_twelve);
  EXPECT_FALSE(platform::exists(data_ / "ACNT.TMP"));
  chart = chart_on_disk();
  ASSERT_TRUE(chart);
  EXPECT_FALSE(find_account(*chart, "601"));
  EXPECT_TRUE(find_account(*chart, "12"));
}

TEST_F(ModifyChartTest, FailingLaterLineLeavesTheChart) {
  const Bytes original = file("ACNT.A4Z");
  EXPECT_EQ(ask({{"ADMIN", "A ·60·13·Новый·"}, {"ADMIN", "K 99"}}), "E-14: нет счета 99");
  EXPECT_EQ(file("ACNT.A4Z"), original);
  EXPECT_FALSE(platform::exists(data_ / "ACNT.BAK"));
  // The account was never kept in memory either: creating it again succeeds.
  EXPECT_EQ(ask("ADMIN", "A ·60·13·Новый·"), "субсчет 13 создан");
}

TEST_F(ModifyChartTest, MarkersAfterEveryChange) {
  const auto marker = [&](const fs::path& folder) {
    return cp866_to_string(platform::read_file(folder / "UPTI").value_or(Bytes()));
  };
  const std::string at_start = marker(box_);
  EXPECT_EQ(ask("ADMIN", "A ·60·14·Еще·"), "субсчет 14 создан");
  const std::string after = marker(box_);
  // Line 1: the journal stamp of the fixed date; line 2: the start of this server.
  EXPECT_TRUE(after.starts_with("1503000000\r\n")) << after;
  EXPECT_TRUE(after.ends_with("\r\n")) << after;
  const std::string line2 = after.substr(12, after.size() - 14);
  EXPECT_FALSE(line2.empty());
  EXPECT_EQ(line2.find_first_not_of("0123456789"), std::string::npos) << line2;
  EXPECT_EQ(marker(box_ / "sub"), after);
  EXPECT_EQ(marker(box_ / "sub" / "deeper"), after);
  EXPECT_EQ(at_start, after);  // the start-up wrote the same markers
  EXPECT_EQ(ask("ADMIN", "K 14"), "субсчет 14 удален");
  EXPECT_EQ(marker(box_ / "sub" / "deeper"), after);
  EXPECT_FALSE(platform::exists(box_ / ".QOR_TXN" / "UPTI"));
}

TEST_F(ModifyChartTest, StateFilesOfQ) {
  EXPECT_EQ(ask("CLERK", "Q"), "E-03: нет пpава на запись конечного состояния счетов");
  EXPECT_FALSE(platform::exists(data_ / "ACNT.E"));
  EXPECT_EQ(ask("ADMIN", "Q и все прочее"),
            "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
  EXPECT_EQ(file("ACNT.E").size(), 4 * kAccountRecordSize);  // the root and three accounts
  EXPECT_TRUE(platform::exists(data_ / "EXTRA.E"));
  EXPECT_TRUE(platform::exists(data_ / "FACTS.E"));

  // A later failing line puts the state files back as they were.
  const Bytes before = file("ACNT.E");
  EXPECT_EQ(ask("ADMIN", "A ·60·15·Новый·"), "субсчет 15 создан");
  EXPECT_EQ(ask({{"ADMIN", "Q"}, {"ADMIN", "K 99"}}), "E-14: нет счета 99");
  EXPECT_EQ(file("ACNT.E"), before);
  EXPECT_EQ(ask("ADMIN", "Q"), "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
  EXPECT_EQ(file("ACNT.E").size(), 5 * kAccountRecordSize);
}

}  // namespace
}  // namespace qor
