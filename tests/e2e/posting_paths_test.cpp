// One journal posts to one state whatever path posts it: O at once at the end of the working
// month, the incremental rebuild after a D or after an O of an earlier month, a start from the
// base image and a cold start. Sub-accounts chosen when an operation is entered ("@41" in a
// line, "■41.2" in the request) post as the same sub-accounts named outright, and a posting
// program's variable starts afresh in every operation on every path.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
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

// A posting program that counts the operations it posts in N: the amount grows with the count,
// and a fact keeps it, so a count carried from an earlier operation shows in both.
constexpr std::string_view kCountProgram =
    "* Счетчик\r\n"
    "N=N+1\r\n"
    "$=$*N\r\n"
    "fact cn $D, N, [stamp3]\r\n";

constexpr std::array<std::string_view, 5> kReports = {
    "R __SYS001", "R __SYS002 ·60·", "R __SYS003 ·50·", "R __SYS004 ·41·60·", "R __SYS006 ·60·"};
constexpr std::array<std::string_view, 3> kStateFiles = {"ACNT.E", "EXTRA.E", "FACTS.E"};
constexpr std::array<std::string_view, 5> kBalances = {"E [EA('41.1',3)]", "E [EA('41.2',3)]",
                                                       "E [OK('60.1',1,3)]", "E [OK('60.2',1,3)]",
                                                       "E [EA(50,3)]"};

// What a server answers and writes for the journal it holds.
struct Served {
  std::vector<std::string> answers;  // reports and balances
  std::vector<std::string> state_files;
};

// Where two state files part, with the bytes that follow there on each side; empty when equal.
std::string first_difference(std::string_view a, std::string_view b) {
  if (a == b) return {};
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  const auto bytes = [at](std::string_view text) {
    std::string out;
    for (std::size_t i = at; i < text.size() && i < at + 16; ++i) {
      out += fmt::format(" {:02X}", static_cast<unsigned char>(text[i]));
    }
    return out;
  };
  return fmt::format("at byte {} of {}/{}:{} |{}", at, a.size(), b.size(), bytes(a), bytes(b));
}

void expect_same(const Served& a, const Served& b, std::string_view what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(a.answers.size(), b.answers.size());
  for (std::size_t i = 0; i < a.answers.size(); ++i) {
    EXPECT_EQ(a.answers[i], b.answers[i]) << i;
  }
  for (std::size_t i = 0; i < a.state_files.size(); ++i) {
    EXPECT_EQ(first_difference(a.state_files[i], b.state_files[i]), std::string())
        << kStateFiles[i];
  }
}

// The text of a level as a client types an account reference in O.
std::string account_reference(std::string_view code) { return fmt::format("\u25A0{}", code); }
// An account level as O stores it: NUL, the code, a blank and the account's name.
std::string account_level(std::string_view code, std::string_view name) {
  return std::string(1, '\0') + fmt::format("{} {}", code, name);
}

class PostingPaths : public ::testing::Test {
 protected:
  void TearDown() override {
    if (server_) {
      EXPECT_EQ(server_->stop(), 0) << server_->err();
    }
  }

  TestBase base_with(std::vector<TestCasNode> kinds, std::vector<TestOperation> operations) {
    TestBase base;
    base.year = 2024;
    base.users = {{"ADMIN", "K1", {"R ALL", "E", "P", "T ·ALL·", "U", "J ALL", "D ALL"}}};
    base.accounts = testing::standard_chart(std::nullopt);
    base.operation_kinds = std::move(kinds);
    base.operations = std::move(operations);
    return base;
  }

  void write(const TestBase& base) {
    ASSERT_TRUE(write_test_base(base, data_));
    ASSERT_TRUE(write_ta_fact_program(data_));
    ASSERT_TRUE(platform::write_file(data_ / "CNT.RPT", BytesView(to_cp866_bytes(kCountProgram))));
  }

  // Starts the server on 20 March 2024: cold (the start-up rebuild posts the journal and no
  // image is written), or from the base image the last server left.
  void start(bool cold) {
    stop();
    std::vector<std::string> args{data_.string(), box_.string(), "--date", "2024-03-20",
                                  "--factmonths", "1",           "12"};
    if (cold) args.push_back("--no-base-image");
    std::filesystem::remove(data_ / "_STATUS_.QOR");
    server_ = std::make_unique<testing::ServerProcess>(
        args, folder_.path() / fmt::format("run{}", ++starts_));
    ASSERT_TRUE(testing::wait_for_state(data_, "serving")) << server_->err();
  }
  void stop() {
    if (!server_) return;
    ASSERT_EQ(server_->stop(), 0) << server_->err();
    server_.reset();
  }

  Served served() {
    Served out;
    for (const std::string_view report : kReports) {
      out.answers.push_back(asker().ask(report, "x3xAxC"));
      EXPECT_EQ(out.answers.back().find("E-"), std::string::npos) << out.answers.back();
    }
    for (const std::string_view balance : kBalances) out.answers.push_back(asker().ask(balance));
    EXPECT_EQ(asker().ask("Q"), "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
    for (const std::string_view name : kStateFiles) {
      out.state_files.push_back(testing::read_text(data_ / name));
    }
    return out;
  }

  // What the server serves now, against a cold start of the same journal, which then serves on.
  void expect_a_cold_start_agrees(std::string_view path) {
    const Served now = served();
    start(true);
    expect_same(now, served(), path);
  }

  // The base and the box of the next server: a folder of their own, so that two bases can be
  // held side by side.
  void use_folder(std::string_view name) {
    stop();
    data_ = folder_.path() / name / "data";
    box_ = folder_.path() / name / "box";
    asker_.emplace(box_, "ADMIN", "K1");
  }
  testing::ReportAsker& asker() { return *asker_; }

  testing::TempFolder folder_;
  std::filesystem::path data_ = folder_.path() / "data";
  std::filesystem::path box_ = folder_.path() / "box";
  std::unique_ptr<testing::ServerProcess> server_;
  std::optional<testing::ReportAsker> asker_{std::in_place, box_, "ADMIN", "K1"};
  int starts_ = 0;
};

// One base holds its sub-accounts in "@" choices, the other names them in its kinds; the same
// O, D and rebuilds give both the same answers, state files and keys.
TEST_F(PostingPaths, SubAccountsChosenAtEntryPostAsNamedOutright) {
  struct Side {
    std::vector<TestCasNode> kinds;
    std::vector<std::vector<std::string>> journal_levels;  // of the two operations of the base
    std::vector<std::string> entered;                      // O of March, O of February
  };
  const auto chosen = [](std::string_view debit, std::string_view credit) {
    return std::vector<std::string>{"Ops", "At", account_level(debit, "x"),
                                    account_level(credit, "Имя с пpобелами")};
  };
  const std::vector<Side> sides = {
      {{cas_group("Ops", {cas_kind("At", {ta_fact_line("@41", "@60"), "50 @60 0.5"})})},
       {chosen("41.2", "60.1"), chosen("41.1", "60.2")},
       {fmt::format("O 120 ·Ops·At·{}·{}···закупка·", account_reference("41.2"),
                    account_reference("60.2")),
        fmt::format("O MC=2 DC=20 40 ·Ops·At·{} Тара·{}···тара·", account_reference("41.1"),
                    account_reference("60.1"))}},
      {{cas_group("Ops", {cas_kind("A", {ta_fact_line("41.2", "60.1"), "50 60.1 0.5"}),
                          cas_kind("B", {ta_fact_line("41.1", "60.2"), "50 60.2 0.5"}),
                          cas_kind("C", {ta_fact_line("41.2", "60.2"), "50 60.2 0.5"}),
                          cas_kind("D", {ta_fact_line("41.1", "60.1"), "50 60.1 0.5"})})},
       {{"Ops", "A"}, {"Ops", "B"}},
       {"O 120 ·Ops·C···закупка·", "O MC=2 DC=20 40 ·Ops·D···тара·"}},
  };
  std::vector<std::vector<Served>> seen;
  for (const Side& side : sides) {
    SCOPED_TRACE(side.entered[0]);
    use_folder(fmt::format("side{}", seen.size()));
    write(base_with(side.kinds, {{2, 10, side.journal_levels[0], 300.0, "февраль", "ADMIN"},
                                 {3, 5, side.journal_levels[1], 70.0, "март", "ADMIN"}}));
    std::vector<Served>& states = seen.emplace_back();
    start(true);
    states.push_back(served());
    // Posted at once in March, after an O of February and after a D, each rebuilt from February.
    EXPECT_EQ(asker().ask(side.entered[0]), "CAAA-003 ");
    states.push_back(served());
    EXPECT_EQ(asker().ask(side.entered[1]), "BAAA-004 ");
    states.push_back(served());
    EXPECT_EQ(asker().ask("D BAAA-001"), "удалено");
    states.push_back(served());
    start(true);
    states.push_back(served());
  }
  ASSERT_EQ(seen[0].size(), seen[1].size());
  for (std::size_t i = 0; i < seen[0].size(); ++i) {
    expect_same(seen[0][i], seen[1][i], fmt::format("step {}", i));
  }
  expect_same(seen[0].back(), seen[0][3], "the cold start after the D");
}

// A program that carries a count from one operation to the next would give each path its own
// balances; each path is held against a cold start of the journal it leaves.
TEST_F(PostingPaths, AProgramsVariablesStartAfreshOnEveryPath) {
  write(base_with(
      {cas_group("Ops", {cas_kind("Count", {"41.1 60.1 CNT", ta_fact_line("50", "80")})})},
      {{1, 10, {"Ops", "Count"}, 10.0, "один", "ADMIN"},
       {1, 20, {"Ops", "Count"}, 10.0, "два", "ADMIN"},
       {2, 5, {"Ops", "Count"}, 10.0, "три", "ADMIN"},
       {3, 3, {"Ops", "Count"}, 10.0, "четыре", "ADMIN"}}));
  start(false);
  EXPECT_EQ(asker().ask("O 10 ·Ops·Count···пять·"), "CAAA-005 ");
  EXPECT_EQ(asker().ask("O 10 ·Ops·Count···шесть·"), "CAAA-006 ");
  // Every operation counted one: 60 posted for six operations of 10.
  EXPECT_EQ(asker().number("[OD('41.1',1,3)]"), 60.0);
  expect_a_cold_start_agrees("posted at once");
  EXPECT_EQ(asker().ask("D AAAA-002"), "удалено");
  expect_a_cold_start_agrees("rebuilt after a D of January");
  EXPECT_EQ(asker().ask("O MC=2 DC=25 10 ·Ops·Count···семь·"), "BAAA-007 ");
  expect_a_cold_start_agrees("rebuilt after an O of February");
  // A server that writes its image at its end, and one that starts from it.
  start(false);
  EXPECT_EQ(asker().ask("O 10 ·Ops·Count···восемь·"), "CAAA-008 ");
  start(false);
  expect_a_cold_start_agrees("started from the image");
}

}  // namespace
}  // namespace qor
