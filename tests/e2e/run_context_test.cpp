// What a run of R, G and E is given, through a real box: the two text fields of the request
// header (F1, F2), the journal months of UF ":" and the extra parameters a report form keeps
// under the pseudo-account "%".
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

// Header columns 8..19 and 20..31 hold the two text fields.
std::string header_with_fields(std::string_view first, std::string_view second) {
  std::string header = "h       ";
  header += fmt::format("{:<12}", first);
  header += second;
  return header;
}

Bytes line_with_header(std::string_view user, std::string_view key, std::string_view header,
                       std::string_view directive) {
  return to_cp866_bytes(fmt::format("{}·{}·{}·{}\r\n", user, key, header, directive));
}

class RunContextE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.users = {{"ADMIN", "K1", {"R ALL", "U", "P", "T ·ALL·", "J ALL", "D ALL", "E"}},
                  {"CLERK", "K2", {"R ABC", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    // Month files of three lengths; January and April have none.
    for (int n = 0; n < 3; ++n)
      base.operations.push_back({2, 3 + n, {"Sales", "Cash"}, 10.0, "", "ADMIN", 0});
    base.operations.push_back({3, 5, {"Sales", "Cash"}, 20.0, "", "ADMIN", 0});
    for (int n = 0; n < 2; ++n)
      base.operations.push_back({5, 7 + n, {"Sales", "Cash"}, 30.0, "", "ADMIN", 0});
    ASSERT_TRUE(write_test_base(base, data_));
  }

  void write(std::string_view name, std::string_view text) {
    ASSERT_TRUE(platform::write_file(data_ / std::string(name), BytesView(to_cp866_bytes(text))));
  }

  // The server of the base, serving once this returns; stopped by the fixture.
  void start() {
    server_.emplace(std::vector<std::string>{data_.string(), box_.string(), "--date", "2024-05-15"},
                    folder_.path() / "run");
    ASSERT_TRUE(testing::wait_for_state(data_, "serving")) << server_->err();
  }
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->err();
    }
  }

  std::string ask(const Bytes& request) { return asker_.ask(request); }
  std::string ask(std::string_view directive) {
    return ask(testing::request_line("ADMIN", "K1", directive));
  }

  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  std::optional<testing::ServerProcess> server_;
  testing::BoxAsker asker_{box_};
};

TEST_F(RunContextE2eTest, HeaderFieldsReachFOneAndFTwo) {
  write("FIELDS.RPT", "* Поля\r\na = [F1]\r\nb = [F2]\r\n|^^^^^^^^^^^^a|^^^^^^^^^^^^b|\r\n");
  start();
  const std::string both = header_with_fields("ОТДЕЛ 5", "второе поле");
  EXPECT_EQ(ask(line_with_header("ADMIN", "K1", both, "R FIELDS")),
            "|ОТДЕЛ 5      |второе поле  |\r\n");
  EXPECT_EQ(ask(line_with_header("ADMIN", "K1", both, "G ·") +
                to_cp866_bytes("a = [F1]\r\n|^^^^^^^^^^^^a|\r\nb = [F2]\r\n|^^^^^^^^^^^^b|\r\n")),
            "|ОТДЕЛ 5      |\r\n|второе поле  |\r\n");
  EXPECT_EQ(ask(line_with_header("ADMIN", "K1", both, "E [F1]")), "'ОТДЕЛ 5'\r\n");
  EXPECT_EQ(ask(line_with_header("ADMIN", "K1", both, "E [F2]")), "'второе поле'\r\n");
  // A header that ends before the fields gives one blank each; blanks alone the same.
  EXPECT_EQ(ask("E [F1]"), "' '\r\n");
  EXPECT_EQ(ask(line_with_header("ADMIN", "K1", header_with_fields("", "   "), "E [F2]")),
            "' '\r\n");
}

TEST_F(RunContextE2eTest, UfListsEachMonthWithItsOwnRecordCount) {
  start();
  EXPECT_EQ(ask("E [UF(':')]"), "        16.                      \r\n");
  // Entries 1..4 are "U:", the two users and the empty text; month m is entry 4 + m.
  std::string months;
  for (int m = 1; m <= 12; ++m) months += ask(fmt::format("E [GED('uf.{}')]", 4 + m));
  // The requester's months run to the working month (May) and carry the mark.
  const std::string expected =
      "'■-1'\r\n'■3'\r\n'■1'\r\n'■-1'\r\n'■2'\r\n' -1'\r\n' -1'\r\n' -1'\r\n' -1'\r\n"
      "' -1'\r\n' -1'\r\n' -1'\r\n";
  EXPECT_EQ(months, expected);
  EXPECT_EQ(ask("E [GED('uf.2')]"), "'ADMIN'\r\n");
  EXPECT_EQ(ask("E [GED('uf.4')]"), "''\r\n");
}

TEST_F(RunContextE2eTest, AReportFormKeepsExtraParametersUnderPercent) {
  write("PARAMS.RPT",
        "* Параметры\r\n"
        "x = [SET %,'число',5]\r\n"
        "x = [PLUS % ,'число',2.5]\r\n"
        "n = [GET %,'число']\r\n"
        "x = [SET %,'текст','аб']\r\n"
        "x = [PLUS %,'текст','вг']\r\n"
        "t = [GET %,'текст',3]\r\n"
        "|^^^^n^^|^^^^^t|\r\n");
  write("MIXED.RPT",
        "* Сложение текста с числом\r\n"
        "x = [SET %,'текст','аб']\r\n"
        "x = [PLUS %,'текст',1]\r\n");
  write("REAL.RPT", "* Настоящий счет\r\nx = [SET 50,'число',1]\r\n");
  // The compiler still refuses an account the chart does not know.
  write("NOSUCH.RPT", "* Нет счета\r\nx = [GET 99,'число']\r\n");
  start();
  EXPECT_EQ(ask("R PARAMS"), "|   7.50|абвг  |\r\n");
  EXPECT_EQ(ask("R MIXED"), "E-27: 3:22 Несовместимые типы слагаемых в функции PLUS\r\n");
  EXPECT_EQ(ask("R REAL"),
            "E-27: 2:22 Функции SET и PLUS пpименимы в отчетных фоpмах только в сочетании со "
            "счетом %\r\n");
  EXPECT_EQ(ask("R NOSUCH"),
            "E-26: Фоpма NOSUCH содеpжала ошибки и не была загpужена сеpвеpом\r\n");
}

}  // namespace
}  // namespace qor
