// Directive % on a dispatcher built over a test base: which argument forms reset, report or ask
// for a file profile, whose rights count, the answer while profiling is off, and the rebuild it
// makes first for stale balances.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using Lines = std::vector<std::string>;

const std::string kReset = "счетчики пpофилеpа обнулены";
const std::string kNoRight = "E-03: нет пpава U";
const std::string kReportHead = "Звентар:Пpофилеp сообщает:";

// Each test calls open() first, since ask() works on the dispatcher that open() leaves in d_.
// Settings such as bad_operation_ have to be made before that call.
class ProfileDirectiveTest : public ::testing::Test {
 protected:
  // Returns void because the ASSERT_ macros leave the function without a value. An empty user list
  // means the default pair below, ADMIN with the right and CLERK without it.
  void open(bool no_profiling, std::vector<UserRights> users = {}) {
    TestBase base;
    base.accounts = {{"41", "Счет 41", 0.0, {}}, {"60", "Счет 60", 0.0, {}}};
    base.operation_kinds = {cas_kind("K", {"41 60"})};
    base.operations = {{1, 10, {"K"}, 100.0, "оп", "АД", 0}};
    if (bad_operation_) {
      // Account 77 is not among the accounts above, so the base is written without trouble and the
      // error appears only when balances are computed.
      base.operation_kinds.push_back(cas_kind("BAD", {"77 41"}));
      base.operations.push_back({1, 12, {"BAD"}, 1.0, "оп", "АД", 0});
    }
    ASSERT_TRUE(write_test_base(base, folder_.path()));
    if (no_profiling) {
      // An empty file is enough, as its presence is what counts. It is put in place before the
      // dispatcher is built over the folder.
      ASSERT_TRUE(platform::write_file(folder_.path() / "NOPROFIL", BytesView()));
    }
    if (users.empty()) {
      users = {testing::test_user("ADMIN", "K1", true), testing::test_user("CLERK", "K2")};
    }
    // The working date lies after both operations, on days 10 and 12 of the same month.
    auto built = testing::build_test_dispatcher(
        folder_.path(), {.working_date = {2024, 1, 15}, .users = std::move(users)});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::make_unique<BasicDispatcher>(std::move(*built));
  }

  // The answer's lines with the open line last.
  Lines ask(const std::string& directive, const std::string& user = "ADMIN",
            const std::string& key = "K1") {
    auto answer =
        dispatch_request(*d_, directive_table(), testing::test_request(*d_, user, key, directive));
    // A function that returns a value cannot use ASSERT_, so a failed dispatch is recorded here
    // and a marker line is returned that matches no expected answer.
    EXPECT_TRUE(answer) << (answer ? "" : answer.error().message);
    if (!answer) return {"<failure>"};
    Lines lines = answer->lines;
    if (answer->pending) lines.push_back(*answer->pending);
    return lines;
  }

  // Declared before d_ and therefore destroyed after it: the folder outlives the dispatcher that
  // was built over it.
  testing::TempFolder folder_;
  bool bad_operation_ = false;  // an operation of an unknown account stops the rebuild
  std::unique_ptr<BasicDispatcher> d_;
};

// Spaces before the argument are dropped but those after it are kept. So "%   -" still resets,
// while "%- " asks for a form named "- ", which is why two spaces follow the dash in that answer.
// "library" comes back in capitals, but "first" comes back as typed.
TEST_F(ProfileDirectiveTest, ArgumentForms) {
  open(false);
  struct Case {
    std::string directive;
    std::string first_line;
  };
  const std::vector<Case> cases = {
      {"%", kReportHead},
      {"%    ", kReportHead},
      {"%-", kReset},
      {"%   -", kReset},
      {"%- ", "E-26: Фоpма -  отсутствовала пpи загpузке сеpвеpа"},
      {"% -x", "E-26: Фоpма -x отсутствовала пpи загpузке сеpвеpа"},
      {"% library", "E-26: Фоpма LIBRARY отсутствовала пpи загpузке сеpвеpа"},
      {"% first", "E-26: Фоpма first отсутствовала пpи загpузке сеpвеpа"},
      {"% ОТЧЕТ", "E-26: Фоpма ОТЧЕТ отсутствовала пpи загpузке сеpвеpа"},
  };
  for (const Case& c : cases) {
    const Lines lines = ask(c.directive);
    ASSERT_FALSE(lines.empty()) << c.directive;
    // The first line is enough to tell a reset, a report and an unknown form apart; the further
    // lines of the report are left open.
    EXPECT_EQ(lines.front(), c.first_line) << c.directive;
  }
}

TEST_F(ProfileDirectiveTest, OnlyTheFirstMatchingUserWithTheURightReads) {
  // The second entry equals the first but for letter case and does hold the right. A search that
  // went on past the first match would let ADMIN in.
  open(false, {testing::test_user("ADMIN", "K1", false), testing::test_user("admin", "K1", true),
               testing::test_user("BOSS", "K3", true)});
  EXPECT_EQ(ask("%"), Lines{kNoRight});               // the first entry of name and key
  EXPECT_EQ(ask("%-", "BOSS", "k3"), Lines{kNoRight});  // the key must match exactly
  EXPECT_EQ(ask("%-", "NOBODY", "K1"), Lines{kNoRight});
  EXPECT_EQ(ask("%-", "boss", "K3"), Lines{kReset});  // the name ignores letter case
}

TEST_F(ProfileDirectiveTest, ProfilingOffNamesTheMarkerOnlyToTheRightHolder) {
  open(true);
  EXPECT_FALSE(d_->services.profile.enabled());
  // The right is checked before the marker, so a user without it does not learn that profiling is
  // off or where the folder is.
  EXPECT_EQ(ask("%", "CLERK", "K2"), Lines{kNoRight});
  const std::string off = "E-65: пpофилиpование выключено, так как есть файл " +
                          folder_.path().string() + "\\NOPROFIL";
  EXPECT_EQ(ask("%"), Lines{off});
  // A counter that is not zero is needed here to tell a refused reset from one that ran.
  d_->services.profile.data->region_ms = 5;
  EXPECT_EQ(ask("%-"), Lines{off});
  EXPECT_EQ(d_->services.profile.data->region_ms, 5u);  // nothing was reset
}

TEST_F(ProfileDirectiveTest, StaleBalancesAreRebuiltForTheReportNotForTheReset) {
  open(false);
  // The dispatcher starts without balances; this makes the pointer a witness of whether a
  // directive rebuilt them.
  ASSERT_FALSE(d_->knowledge.accounting_state);
  EXPECT_EQ(ask("%-"), Lines{kReset});
  EXPECT_FALSE(d_->knowledge.accounting_state);
  EXPECT_EQ(d_->services.profile.data->operations_recounted, 0u);
  const Lines report = ask("%");
  ASSERT_FALSE(report.empty());
  EXPECT_EQ(report.front(), kReportHead);
  EXPECT_TRUE(d_->knowledge.accounting_state);
  // One is the number of operations in the base without the bad one. The idle phase shows that the
  // rebuild closed its measurement before the report was given.
  EXPECT_EQ(d_->services.profile.data->operations_recounted, 1u);
  EXPECT_EQ(d_->services.profile.data->phase, kPhaseIdle);
}

TEST_F(ProfileDirectiveTest, RebuildErrorIsTheAnswer) {
  bad_operation_ = true;
  open(false);
  // The rebuild stops at the operation and keeps its error: the report is not given.
  const Lines lines = ask("%");
  ASSERT_EQ(lines.size(), 1u);
  // Only the start is compared, as the rest of the line carries the detail of the rebuild error.
  EXPECT_TRUE(lines.front().starts_with("E-02: ошибка постpоения баланса - ")) << lines.front();
}

}  // namespace
}  // namespace qor
