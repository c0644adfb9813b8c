// An operation whose "@" levels no posting can take is refused when it is entered, through a
// real box, whichever way it would have been kept: a clerk's O after "P -" (kept unposted) and
// an administrator's O of an earlier month (kept for the rebuild) both answer the posting's own
// message, and every balance of every user is still answered after a restart. A level that only
// free-at allows is taken with free-at and refused without it; a base that already holds such an
// operation names it in the start's log line.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "support/levels_server.hpp"
#include "support/report_text.hpp"
#include "support/server_process.hpp"

namespace qor {
namespace {

using testing::account_level;
using testing::account_reference;

constexpr std::string_view kNotEntered = "E-60: опеpация не введена: ";
// The posting's refusals of the levels below.
constexpr std::string_view kNotItsSubaccount = " Ошибка: непpавильно указан вид опеpации";
constexpr std::string_view kHasSubaccounts = " Дебетуемый счет 41 состоит из субсчетов";

// The answer's line of a refusal.
std::string refused(std::string_view message) {
  return fmt::format("{}{}\r\n", kNotEntered, message);
}
// An O of the kind whose line takes a sub-account of 41 on the debit and of 60 on the credit.
std::string entry(std::string_view prefix, std::string_view debit, std::string_view credit) {
  return fmt::format("O {}10 ·Ops·At·{}·{}···x·", prefix, account_reference(debit),
                     account_reference(credit));
}

class EntryLevels : public testing::LevelsServerTest {
 protected:
  void SetUp() override {
    std::vector<TestOperation> operations = {
        {1,
         10,
         {"Ops", "At", account_level("41.1"), account_level("60.1")},
         5.0,
         "январь",
         "ADMIN"}};
    operations.insert(operations.end(), extra_operations_.begin(), extra_operations_.end());
    write_levels_base({cas_group("Ops", {cas_kind("At", {"@41 @60"})})}, std::move(operations));
  }

  std::vector<TestOperation> extra_operations_;
};

// Both ways an operation is kept unposted, each refused with what the posting at once answers.
TEST_F(EntryLevels, AnOperationNoPostingTakesIsRefusedOnEveryPath) {
  struct Case {
    std::string_view what;
    std::string_view user;
    std::string_view key;
    std::vector<std::string> before;  // what the user sends first
    std::string entered;
    std::string_view refusal;
  };
  const std::vector<Case> cases = {
      {"a clerk after P -", "CLERK", "K2", {"P -"}, entry("", "60.1", "60.2"), kNotItsSubaccount},
      {"a clerk after P -, a parent account",
       "CLERK",
       "K2",
       {"P -"},
       entry("", "41", "60.2"),
       kHasSubaccounts},
      {"an administrator's earlier month",
       "ADMIN",
       "K1",
       {},
       entry("MC=2 DC=5 ", "60.1", "60.2"),
       kNotItsSubaccount},
      {"an administrator's replacement",
       "ADMIN",
       "K1",
       {"P -"},
       fmt::format("O KEY=AAAA-001 ·Ops·At·{}·{}···x·", account_reference("41"),
                   account_reference("60.1")),
       kHasSubaccounts},
  };
  start();
  // Posted at once, the same operation is refused with the posting's message.
  for (const std::string_view refusal : {kNotItsSubaccount, kHasSubaccounts}) {
    const std::string at_once =
        refusal == kHasSubaccounts ? entry("", "41", "60.2") : entry("", "60.1", "60.2");
    EXPECT_EQ(asker_.ask_as("CLERK", "K2", at_once), refused(refusal));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& line : c.before) asker_.ask_as(c.user, c.key, line);
    EXPECT_EQ(asker_.ask_as(c.user, c.key, c.entered), refused(c.refusal));
    asker_.ask("P ZZ");
    expect_every_balance_answered();
  }
  start();
  expect_every_balance_answered();
  const std::string logs = testing::read_logs(data_);
  EXPECT_EQ(logs.find("Ошибка построения баланса"), std::string::npos) << logs;
}

// free-at lets an "@" answer be any account: a sub-account of another account is taken with it
// and refused without it.
TEST_F(EntryLevels, ALevelOnlyFreeAtAllowsIsTakenWithFreeAtAlone) {
  start();
  const std::string foreign = entry("", "60.1", "60.2");
  EXPECT_EQ(asker_.ask_as("CLERK", "K2", "P -"), "Пересчет вЫключен");
  EXPECT_EQ(asker_.ask_as("CLERK", "K2", foreign), refused(kNotItsSubaccount));
  stop();
  ASSERT_TRUE(platform::write_file(data_ / "free-at", BytesView()));
  start();
  EXPECT_EQ(asker_.ask_as("CLERK", "K2", "P -"), "Пересчет вЫключен");
  EXPECT_EQ(asker_.ask_as("CLERK", "K2", foreign), "CAAA-002 ");
  asker_.ask("P ZZ");
  EXPECT_EQ(asker_.number("[OD('60.1',1,3)]"), 10.0);
  start();
  expect_every_balance_answered();
}

class EntryLevelsInTheBase : public EntryLevels {
 protected:
  void SetUp() override {
    extra_operations_ = {
        {2, 5, {"Ops", "At", account_level("60.1"), account_level("60.2")}, 7.0, "чужой", "ADMIN"}};
    EntryLevels::SetUp();
  }
};

// An operation kept before entry refused such levels stops every rebuild: the start says which
// one to delete, and once it is deleted every balance is answered.
TEST_F(EntryLevelsInTheBase, TheStartNamesTheOperationToDelete) {
  start();
  const std::string logs = testing::read_logs(data_);
  EXPECT_NE(logs.find("опеpация BAAA-002 (D BAAA-002)"), std::string::npos) << logs;
  EXPECT_EQ(asker_.ask("D BAAA-002"), "удалено");
  expect_every_balance_answered();
}

}  // namespace
}  // namespace qor
