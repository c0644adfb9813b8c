// Directives D, O and P through a real box: the built qor-server serves a test base, request
// files are dropped into its box, and the answers and the month files are compared byte for
// byte with what the record layout says.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "base_builder/base_builder.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using qor::testing::ServerProcess;
using qor::testing::TempFolder;

constexpr std::size_t kRecord = 380;

class ModifyJournal : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.year = 2024;
    base.users = {{"CLERK", "K1", {"P", "T ·ALL·"}}};
    base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
    base.operation_kinds = {cas_group("Sales", {cas_kind("Cash", {"50 51"})})};
    ASSERT_TRUE(write_test_base(base, data()));
    server_.emplace(
        std::vector<std::string>{data().string(), box().string(), "--date", "2024-03-05"},
        folder_.path() / "run");
    ASSERT_TRUE(qor::testing::wait_for_state(data(), "serving")) << server_->err();
  }

  std::filesystem::path data() const { return folder_.path() / "data"; }
  std::filesystem::path box() const { return folder_.path() / "box"; }
  Bytes march() const {
    auto bytes = platform::read_file(data() / "202403.F4Z");
    return bytes ? *bytes : Bytes();
  }

  // The answer of a request of these directive lines, decoded.
  std::string ask(const std::vector<std::string>& directives) {
    Bytes request;
    for (const std::string& d : directives) request += qor::testing::request_line("CLERK", "K1", d);
    const std::string name = "R" + std::to_string(++asked_);
    auto answer = qor::testing::ask_box(box(), name, request);
    if (!answer) return "<no answer>";
    return cp866_to_string(*answer);
  }

  TempFolder folder_;
  std::optional<ServerProcess> server_;
  int asked_ = 0;
};

// The record of "O 100 ·Sales·Cash···Invoice·" entered by CLERK on 5 March as operation
// CAAA-001, written out field by field from the record layout.
Bytes expected_first_record() {
  Bytes record(kRecord, 0);
  record[0] = 0xFC;
  record[1] = 5;
  const double amount = 100.0;
  std::memcpy(record.data() + 3, &amount, sizeof amount);
  const Bytes text =
      to_cp866_bytes("Invoice" + std::string(23, ' ') + "·CLERK·0503000000·CAAA-001");
  record[11] = static_cast<Byte>(text.size());
  std::memcpy(record.data() + 12, text.data(), text.size());
  record[68] = 5;
  std::memcpy(record.data() + 69, "Sales", 5);
  record[94] = 4;
  std::memcpy(record.data() + 95, "Cash", 4);
  return record;
}

TEST_F(ModifyJournal, EnteredOperationsHaveTheRecordLayout) {
  EXPECT_EQ(ask({"O 100 ·Sales·Cash···Invoice·"}), "CAAA-001 ");
  const Bytes first = march();
  ASSERT_EQ(first.size(), kRecord);
  EXPECT_EQ(expected_first_record(), first);

  EXPECT_EQ(ask({"O 100 ·Sales·Cash···Invoice·", "O 100 ·Sales·Cash···Invoice·"}),
            "CAAA-002 CAAA-003 ");
  EXPECT_EQ(ask({"O 100 ·Sales·Cash···Invoice·"}), "CAAA-004 ");
  // Every fourth append leaves a spare blank behind it.
  const Bytes four = march();
  ASSERT_EQ(four.size(), 1900u);
  EXPECT_EQ(four.substr(0, kRecord), first);
  EXPECT_EQ(cp866_to_string(four.substr(4 * kRecord + 68, 5)), "\x04null");
}

TEST_F(ModifyJournal, RefusalsAnswerTheirTexts) {
  struct Case {
    std::string directive;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"O MC=13", "E-70: номеp месяца вне диапазона 1..12\r\n"},
      {"O MC=4", "E-70: нельзя вводить опеpации в будущий месяц\r\n"},
      {"O DC=0", "E-70: номеp дня меньше 1\r\n"},
      {"O DC=257", "E-70: номеp дня больше 31\r\n"},
      {"D CABC-001 DABC-002", "E-19: неодинаковые месяцы ключей"},
      {"P -", "Пересчет вЫключен"},
      {"P MC=4", "Пересчет включенE-70: нельзя вводить опеpации в будущий месяц\r\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ask({c.directive}), c.answer) << c.directive;
  EXPECT_FALSE(platform::exists(data() / "202403.F4Z"));
}

TEST_F(ModifyJournal, DeletedOperationLeavesItsBlank) {
  EXPECT_EQ(ask({"O 100 ·Sales·Cash···Invoice·", "O 7 ·Sales·Cash·"}), "CAAA-001 CAAA-002 ");
  const Bytes before = march();
  ASSERT_EQ(before.size(), 2 * kRecord);
  ASSERT_TRUE(platform::create_directories(data() / "TXA" / "C-MAR"));
  ASSERT_TRUE(platform::write_file(data() / "TXA/C-MAR/CAAA-001.TXA", to_cp866_bytes("док\r\n")));

  EXPECT_EQ(ask({"P !", "D caaa-001"}), "удалено");
  const Bytes after = march();
  ASSERT_EQ(after.size(), before.size());
  // Amount 0, text length 0 with its old bytes behind it, level 1 "null", level 2 empty; the
  // rest of the record and the other record unchanged.
  Bytes blank = before.substr(0, kRecord);
  std::memset(blank.data() + 3, 0, 8);
  blank[11] = 0;
  std::memcpy(blank.data() + 68, "\x04null", 5);
  blank[94] = 0;
  EXPECT_EQ(after.substr(0, kRecord), blank);
  EXPECT_EQ(after.substr(kRecord), before.substr(kRecord));
  EXPECT_FALSE(platform::exists(data() / "TXA/C-MAR/CAAA-001.TXA"));
  EXPECT_EQ(ask({"D CAAA-001"}), "E-25: нет опеpации с ключом CAAA-001");
}

TEST_F(ModifyJournal, ARequestWhoseLaterLineFailsChangesNothing) {
  EXPECT_EQ(ask({"O 100 ·Sales·Cash···Invoice·"}), "CAAA-001 ");
  ASSERT_TRUE(platform::create_directories(data() / "TXA" / "C-MAR"));
  ASSERT_TRUE(platform::write_file(data() / "TXA/C-MAR/CAAA-001.TXA", to_cp866_bytes("док\r\n")));
  ASSERT_TRUE(platform::write_file(data() / "TXA/C-MAR/CAAA-001.DES", to_cp866_bytes("ист\r\n")));
  const Bytes before = march();
  const auto extrd_before = platform::read_file(data() / "EXTRD.DAT");

  EXPECT_EQ(ask({"O 5 ·Sales·Cash·", "O MC=2 DC=1 ·Sales·Cash·", "D CAAA-001", "P -", "O MC=13"}),
            "E-70: номеp месяца вне диапазона 1..12\r\n");
  EXPECT_EQ(march(), before);
  EXPECT_FALSE(platform::exists(data() / "202402.F4Z"));
  EXPECT_TRUE(platform::exists(data() / "TXA/C-MAR/CAAA-001.TXA"));
  EXPECT_TRUE(platform::exists(data() / "TXA/C-MAR/CAAA-001.DES"));
  const auto extrd_after = platform::read_file(data() / "EXTRD.DAT");
  EXPECT_EQ(extrd_before.has_value(), extrd_after.has_value());
  if (extrd_before && extrd_after) {
    EXPECT_EQ(*extrd_before, *extrd_after);
  }
  // The numbers, the index and the recount switch came back with the files.
  EXPECT_EQ(ask({"O 5 ·Sales·Cash·"}), "CAAA-002 ");
  EXPECT_EQ(march().size(), 2 * kRecord);
}

// The primary documents that the immediate posting of an O writes are the request's too: a later
// line that fails takes them back with the journal.
TEST(ModifyJournalDocuments, ALaterFailingLineTakesTheDocumentsBack) {
  TempFolder folder;
  const auto data = folder.path() / "data";
  const auto box = folder.path() / "box";
  TestBase base;
  base.year = 2024;
  base.users = {{"CLERK", "K1", {"P", "T ·ALL·"}}};
  base.accounts = {{"50", "Касса", 0.0, {}}, {"51", "Банк", 0.0, {}}};
  base.operation_kinds = {
      cas_group("Sales", {cas_kind("Doc", {"создать документ ORDER", "50 51"})})};
  ASSERT_TRUE(write_test_base(base, data));
  ASSERT_TRUE(platform::write_file(data / "ORDER.RPT", std::string_view("x=1\r\n")));
  ServerProcess server({data.string(), box.string(), "--date", "2024-03-05"},
                       folder.path() / "run");
  ASSERT_TRUE(qor::testing::wait_for_state(data, "serving")) << server.err();
  const auto ask = [&](std::string_view name, const std::vector<std::string>& directives) {
    Bytes request;
    for (const std::string& d : directives) request += qor::testing::request_line("CLERK", "K1", d);
    auto answer = qor::testing::ask_box(box, name, request);
    return answer ? cp866_to_string(*answer) : std::string("<no answer>");
  };
  const auto doc = data / "TXA" / "C-MAR" / "CAAA-001.DES";
  EXPECT_EQ(ask("FAILS", {"O 100 ·Sales·Doc···Invoice·", "O MC=13"}),
            "E-70: номеp месяца вне диапазона 1..12\r\n");
  EXPECT_FALSE(platform::exists(doc));
  EXPECT_FALSE(platform::exists(data / "TXA" / "C-MAR" / "CAAA-001.TXA"));
  // The same line alone is entered with its document.
  EXPECT_EQ(ask("ENTERS", {"O 100 ·Sales·Doc···Invoice·"}), "CAAA-001 ");
  EXPECT_TRUE(platform::exists(doc));
  EXPECT_EQ(server.stop(), 0) << server.err();
}

}  // namespace
}  // namespace qor
