// The balance rebuild of the built qor-server at start-up, on a base of a year of operations:
// the balances it serves through directive E equal those summed here from the same operations;
// an operation that cannot be posted is answered as the rebuild's error; a journal file of a
// month after the working month stops the start.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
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

// One posting line of a kind: debit and credit account.
struct Line {
  // Codes name subaccounts, as "10.1"; post finds the account above one by cutting the code at its
  // dot.
  std::string debit;
  std::string credit;
};

// Turnovers of one account by month 1..12, as summed here.
struct Turnovers {
  // Thirteen places let the month number itself be the index; place 0 stays zero.
  std::array<double, 13> debit{};
  std::array<double, 13> credit{};
};

class RebuildEndToEnd : public ::testing::Test {
 protected:
  // Builds accounts 10 to 60 with three subaccounts each. Openings differ so that a mix-up shows:
  // a = 2, s = 3 gives "20.3" an opening of 23.
  RebuildEndToEnd() {
    base_.year = 2024;
    base_.users = {{"CLERK", "K1", {"E", "P", "T ·ALL·"}}};
    for (int a = 1; a <= 6; ++a) {
      const std::string top = fmt::format("{}0", a);
      TestAccount account{top, fmt::format("Счет {}", a), 0.0, {}};
      for (int s = 1; s <= 3; ++s) {
        const std::string code = fmt::format("{}.{}", top, s);
        account.subaccounts.push_back({code, fmt::format("Субсчет {}", code), 10.0 * a + s, {}});
        // Only subaccounts get an entry here, and the balance test uses that to choose the codes
        // it asks EA for.
        opening_[code] = 10.0 * a + s;
      }
      base_.accounts.push_back(account);
    }
    // Six kinds of one or two posting lines.
    kinds_ = {
        {"K1", {{"10.1", "20.1"}}}, {"K2", {{"30.2", "40.1"}, {"50.1", "60.2"}}},
        {"K3", {{"20.3", "10.2"}}}, {"K4", {{"40.3", "30.1"}, {"10.3", "50.2"}}},
        {"K5", {{"60.1", "20.2"}}}, {"K6", {{"50.3", "40.2"}, {"30.3", "60.3"}}},
    };
    // The kinds given to the base come from the same table add_year posts by, so both sides sum
    // the same lines. A kind pushed to base_ alone is never drawn by add_year.
    for (const auto& [name, lines] : kinds_) {
      std::vector<std::string> texts;
      for (const Line& l : lines) texts.push_back(l.debit + " " + l.credit);
      base_.operation_kinds.push_back(cas_kind(name, texts));
    }
  }

  std::filesystem::path data() const { return folder_.path() / "data"; }
  std::filesystem::path box() const { return folder_.path() / "box"; }

  // A year of operations in every month, amounts in quarters so that sums are exact.
  void add_year(int count) {
    // The seed is fixed, so each run makes the same operations. The unsigned product wraps around
    // by design, and the shift takes the high bits, which vary better than the low ones.
    std::uint64_t seed = 12345;
    const auto next = [&seed](std::uint64_t range) {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return (seed >> 33) % range;
    };
    for (int i = 0; i < count; ++i) {
      const int month = 1 + static_cast<int>(next(12));
      // Days end at 28 so that the date exists in February too.
      const int day = 1 + static_cast<int>(next(28));
      const auto kind = std::next(kinds_.begin(), static_cast<long>(next(kinds_.size())));
      // From 0.25 to 10000. Multiples of a quarter have exact doubles, so the order of summing
      // cannot change a total.
      const double amount = 0.25 * static_cast<double>(1 + next(40000));
      base_.operations.push_back({month, day, {kind->first}, amount, "оп", "КЛ", 0});
      for (const Line& line : kind->second) {
        // Each line of the kind takes the full amount: an operation K2 of 5.00 turns over 5.00 on
        // 30.2 and 40.1 and again on 50.1 and 60.2.
        post(line.debit, month, amount, true);
        post(line.credit, month, amount, false);
      }
    }
  }
  void post(const std::string& code, int month, double amount, bool debit) {
    // The amount goes to the subaccount and to its account: "10.1" and "10". The code must hold a
    // dot; without one both items would be the same code and the amount would count twice.
    for (const std::string& c : {code, code.substr(0, code.find('.'))}) {
      (debit ? expected_[c].debit : expected_[c].credit)[month] += amount;
    }
  }

  // The base is written here, so whatever a test adds to base_ must come before this call. It does
  // not wait for the server to serve, because one test expects it to exit instead.
  void start(const std::string& date) {
    ASSERT_TRUE(write_test_base(base_, data()));
    server_.emplace(std::vector<std::string>{data().string(), box().string(), "--date", date},
                    folder_.path() / "run");
  }

  // The answer lines of a request of these directive lines.
  std::vector<std::string> ask(const std::vector<std::string>& directives) {
    // Every directive gets its own request line in one request, so the answer lines can be matched
    // to the directives by index. No answer at all gives an empty list.
    Bytes request;
    for (const std::string& d : directives) request += qor::testing::request_line("CLERK", "K1", d);
    auto answer = qor::testing::ask_box(box(), fmt::format("R{}", ++asked_), request);
    std::vector<std::string> lines;
    if (!answer) return lines;
    const std::string text = cp866_to_string(*answer);
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find("\r\n", at);
      // A last line without its line end is still kept, while a final line end adds no empty line.
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(at, end - at));
      at = end + 2;
    }
    return lines;
  }

  TempFolder folder_;
  TestBase base_;
  std::map<std::string, std::vector<Line>> kinds_;
  std::map<std::string, Turnovers> expected_;
  std::map<std::string, double> opening_;
  // Empty until start, since the base must be written first. Declared after folder_, it is
  // destroyed before the folder its files are in.
  std::optional<ServerProcess> server_;
  int asked_ = 0;
};

TEST_F(RebuildEndToEnd, StartUpBalancesEqualThoseOfTheJournal) {
  add_year(1500);
  start("2024-12-20");
  ASSERT_TRUE(qor::testing::wait_for_state(data(), "serving")) << server_->err();

  std::vector<std::string> directives;
  std::vector<double> expected;
  // The map holds accounts as well as subaccounts, so the sums of the upper level are compared
  // too.
  for (const auto& [code, t] : expected_) {
    double debit = 0.0;
    double credit = 0.0;
    for (int m = 1; m <= 12; ++m) {
      debit += t.debit[m];
      credit += t.credit[m];
    }
    directives.push_back(fmt::format("E [OD('{}',1,12)]", code));
    expected.push_back(debit);
    directives.push_back(fmt::format("E [OK('{}',1,12)]", code));
    expected.push_back(credit);
    // Single months catch a turnover put in the wrong month, which the sum of the year would hide.
    for (int m : {1, 6, 12}) {
      directives.push_back(fmt::format("E [OD('{}',{},{})]", code, m, m));
      expected.push_back(t.debit[m]);
    }
    if (opening_.contains(code)) {
      directives.push_back(fmt::format("E [EA('{}',12)]", code));
      expected.push_back(opening_[code] + debit - credit);
    }
  }
  const std::vector<std::string> lines = ask(directives);
  // The loop below indexes both lists, so a differing count must end the test here; the first line
  // is shown, as it may be an error text.
  ASSERT_EQ(lines.size(), expected.size()) << (lines.empty() ? "" : lines.front());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_DOUBLE_EQ(std::stod(lines[i]), expected[i]) << directives[i] << " -> " << lines[i];
  }

  auto status = qor::testing::read_status(data());
  EXPECT_EQ(status["last_rebuild_start_month"], "1");
  EXPECT_TRUE(status.contains("last_rebuild_ms"));
  EXPECT_FALSE(status.contains("last_rebuild_error"));
  EXPECT_FALSE(status.contains("rebuilding"));
  EXPECT_FALSE(status.contains("balance_dirty"));
  const std::string extrd = qor::testing::read_text(data() / "EXTRD.DAT");
  // 1500 operations are one full thousand and 500 more, hence AAB-500.
  EXPECT_NE(extrd.find("--UKEY-- S=AAB-500"), std::string::npos);
  EXPECT_NE(server_->out().find("Баланс пересчитан с месяца 1 за "), std::string::npos);
  EXPECT_EQ(server_->stop(), 0);
}

TEST_F(RebuildEndToEnd, OperationThatCannotBePostedIsTheAnswerOfE) {
  // The base has no account 77. The kind stays out of kinds_, so the 20 operations before it can
  // all be posted.
  base_.operation_kinds.push_back(cas_kind("BAD", {"77 10.1"}));
  add_year(20);
  // Added after the 20 others, it is the 21st operation, which the expected error names as 021
  // with its day and month, 7-04.
  base_.operations.push_back({4, 7, {"BAD"}, 1.0, "оп", "КЛ", 0});
  start("2024-12-20");
  ASSERT_TRUE(qor::testing::wait_for_state(data(), "serving")) << server_->err();

  // The leading space belongs to the text, so the answer to E has two spaces after its dash.
  const std::string error = " Неизвестный дебетуемый счет 77 (7-04 DAAA-021)";
  EXPECT_EQ(ask({"E 1"}), std::vector<std::string>{"E-02: ошибка постpоения баланса - " + error});
  EXPECT_NE(server_->err().find("Ошибка построения баланса: " + error), std::string::npos)
      << server_->err();
  EXPECT_EQ(qor::testing::read_status(data())["last_rebuild_error"], error);
  EXPECT_EQ(server_->stop(), 0);
}

TEST_F(RebuildEndToEnd, FileOfALaterMonthStopsTheStart) {
  add_year(20);
  start("2024-02-10");
  // The server ends by itself here, so the test waits for its exit code and not for the serving
  // state.
  EXPECT_EQ(server_->wait(), 1);
  EXPECT_NE(server_->err().find("Ошибка построения баланса при старте:  Недопустимая ситуация: "
                                "есть файл будущего месяца - 202403.F4Z - маpта"),
            std::string::npos)
      << server_->err();
  EXPECT_EQ(qor::testing::status_state(data()), "down");
}

}  // namespace
}  // namespace qor
