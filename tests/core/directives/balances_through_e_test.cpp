// Balances read back through directive E after the rebuild has posted the journal of a base.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

// A number as E answers it: 33 characters, 22 decimals, trailing zeros blanked.
std::string e_number(std::string_view integer) {
  // Ten columns stand before the point: "100" gets 33 - 23 - 3 = 7 blanks, then "100." and 22
  // blanks, 33 in all. The subtraction is unsigned, so an integer longer than ten characters wraps
  // to a huge count and the string constructor throws.
  std::string text = std::string(33 - 23 - integer.size(), ' ') + std::string(integer) + ".";
  return text + std::string(22, ' ');
}

TestAccount account(std::string code, std::vector<TestAccount> subaccounts = {}) {
  TestAccount a;
  a.code = std::move(code);
  // Reads a.code because the parameter has already been moved from here.
  a.name = "Счет " + a.code;
  a.subaccounts = std::move(subaccounts);
  return a;
}

// There is no SetUp: a test has to call open first, since e dereferences dispatcher_, which is
// null until then.
class BalancesThroughETest : public ::testing::Test {
 protected:
  // The single operation falls on the 10th and the working date on the 15th of the same month, so
  // the operation lies before it. A failed ASSERT leaves only this helper, not the test that
  // called it.
  void open(const std::vector<TestAccount>& accounts, const std::vector<std::string>& lines,
            int month, double amount) {
    folder_ = std::make_unique<testing::TempFolder>();
    TestBase base;
    base.accounts = accounts;
    base.operation_kinds = {cas_kind("K", lines)};
    TestOperation operation;
    operation.month = month;
    operation.day = 10;
    operation.kind = {"K"};
    operation.amount = amount;
    base.operations = {operation};
    ASSERT_TRUE(write_test_base(base, folder_->path()));
    UserRights user = testing::test_user("ADMIN", "K1", true);
    user.full_e = 1;  // the account functions are allowed
    auto built = testing::build_test_dispatcher(
        folder_->path(), {.working_date = {2024, month, 15}, .users = RightsTable{user}});
    ASSERT_TRUE(built) << built.error().message;
    dispatcher_ = std::make_unique<BasicDispatcher>(std::move(*built));
  }

  Lines e(std::string expression) {
    auto answer =
        dispatch_request(*dispatcher_, directive_table(),
                         testing::test_request(*dispatcher_, "ADMIN", "K1", "E " + expression));
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    return answer ? answer->lines : Lines{"<failure>"};
  }

  // Declared before the dispatcher, so the folder outlives it on destruction.
  std::unique_ptr<testing::TempFolder> folder_;
  std::unique_ptr<BasicDispatcher> dispatcher_;
};

TEST_F(BalancesThroughETest, OneJanuaryOperation) {
  open({account("41"), account("60")}, {"41 60"}, 1, 100);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"[AD(41)]", "100"},    {"[AK(60)]", "100"},  {"[EA(41)]", "100"}, {"[EK(60)]", "100"},
      {"[AP(41,60)]", "100"}, {"[OP(60,41)]", "0"}, {"[AK(41)]", "0"},
  };
  // Whole lines are compared, so the padding is checked along with the value, also for the rows
  // that expect 0.
  for (const auto& [expression, value] : cases) {
    EXPECT_EQ(e(expression), Lines{e_number(value)}) << expression;
  }
}

TEST_F(BalancesThroughETest, FactorLine) {
  // The third number on the line scales the amount: 100 * 0.18 = 18.
  open({account("41"), account("60")}, {"41 60 0.18"}, 1, 100);
  EXPECT_EQ(e("[AD(41)]"), Lines{e_number("18")});
}

TEST_F(BalancesThroughETest, ExtraParameterLine) {
  // A line with = in place of a second account: the 100 of March shows up in EP, while AD of the
  // same subaccount stays 0.
  open({account("41", {account("41.1")}), account("60")}, {"41.1 ="}, 3, 100);
  EXPECT_EQ(e("[EP('41.1',1,3)]"), Lines{e_number("100")});
  EXPECT_EQ(e("[AD('41.1')]"), Lines{e_number("0")});
}

}  // namespace
}  // namespace qor
