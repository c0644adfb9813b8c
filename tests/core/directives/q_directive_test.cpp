// Directive Q: its rights, the three state files, and a file that cannot be written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/encoding.hpp"
#include "shared/stop_flag.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/state_files.hpp"
#include "support/modify_fixture.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using modify_testing::ModifyTest;

namespace fs = std::filesystem;

using testing::answer_text;

// Sends Q requests over the base of the modify fixture, and can give the dispatcher a state that
// counts as current.
class QTest : public ModifyTest {
 protected:
  std::string run_q(std::string user) {
    static const std::map<std::string, std::string> kKeys = {{"ADMIN", "K1"}, {"CLERK", "K2"}};
    // A name outside the table gets the key "NOKEY", so it matches no user, and the answer is then
    // that of an unknown command.
    const DirectiveRequest request =
        testing::test_request(*d_, user, kKeys.contains(user) ? kKeys.at(user) : "NOKEY", "Q год");
    auto answer = dispatch_request(*d_, directive_table(), request);
    // Dispatch errors are wrapped in this marker, which lets a test tell them from refusals, as
    // those arrive as ordinary answer text.
    if (!answer) return "<failure: " + answer.error().message + ">";
    return answer_text(*answer);
  }
  // Both steps belong together: a state must be present and the stale mark cleared for the
  // balances to count as current.
  void load_current_state() {
    d_->knowledge.accounting_state = std::make_shared<AccountingState>(new_accounting_state());
    d_->marks.balances_stale = 0;
  }
};

// The refused requests come first, while the folder has no state files yet, so the absence check
// shows that a refusal writes nothing.
TEST_F(QTest, RightsAndFiles) {
  load_current_state();
  EXPECT_EQ(run_q("NOBODY"), "E-04: непpавильная команда\r\n");
  EXPECT_EQ(run_q("CLERK"), "E-03: нет пpава на запись конечного состояния счетов");
  for (const std::string_view name : {kAccountExportFile, kExtraExportFile, kFactsExportFile}) {
    EXPECT_FALSE(platform::exists(dir() / name)) << name;
  }
  EXPECT_EQ(run_q("ADMIN"), "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
  Bytes expected;
  // The expected bytes come from the export writer run on the fixture's own tree, so ACNT.E is
  // checked in full; the other two files are checked for presence only.
  write_account_export(tree(), expected);
  EXPECT_EQ(platform::read_file(dir() / "ACNT.E").value_or(Bytes{}), expected);
  EXPECT_TRUE(platform::exists(dir() / "EXTRA.E"));
  EXPECT_TRUE(platform::exists(dir() / "FACTS.E"));
}

TEST_F(QTest, RecountOffWritesStaleBalancesWithoutRebuild) {
  load_current_state();
  // This copy keeps the old state alive, so a rebuilt one could not get the same address and pass
  // the pointer comparison below.
  const auto state = d_->knowledge.accounting_state;
  d_->marks.balances_stale = 1;
  d_->marks.recount_off = 1;
  EXPECT_EQ(run_q("ADMIN"), "конечное состояние записано в ACNT.E, EXTRA.E и FACTS.E");
  EXPECT_EQ(d_->knowledge.accounting_state, state);
  // The mark stays set: the files were written from stale balances, and a later recount still has
  // to happen.
  EXPECT_EQ(d_->marks.balances_stale, 1);
}

TEST_F(QTest, FailedStateFileIsNoSuccess) {
  // Q must fail as a whole even if the first two files could be written, so the success text may
  // not appear.
  load_current_state();
  // A folder where FACTS.E belongs: the last of the three cannot be written.
  ASSERT_TRUE(platform::create_directories(dir() / "FACTS.E" / "inside"));
  const std::string answer = run_q("ADMIN");
  EXPECT_TRUE(answer.starts_with("<failure: ")) << answer;
}

}  // namespace
}  // namespace qor
