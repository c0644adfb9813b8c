// Directive K: which accounts it removes, and its refusals.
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
using modify_testing::RightsCase;

namespace fs = std::filesystem;

// The rights are tested in a fixed order: without U the answer is the same whether or not FREEACNT
// is present, and FREEACNT is reported only once U is there. The order of the removals matters as
// well: 60 is refused while it has sub-accounts, so 601 and 602 must go first.
TEST_F(ModifyTest, DirectiveK) {
  const std::vector<RightsCase> cases = {
      {"601", false, false, "E-15: нет пpава U"},
      {"601", false, true, "E-15: нет пpава U"},
      {"601", true, false, "E-15: нет FREEACNT"},
      {"99", true, true, "E-14: нет счета 99"},
      {"ВСЕ", true, true, "E-14: нельзя удалить ВСЕ"},
      {"60", true, true, "E-14: у счета есть субсчета"},
  };
  expect_refusals(cases, [this](std::string_view args, bool u) { return run_k(args, u); });

  allow_first_levels();
  EXPECT_EQ(run_k("70a"), "субсчет 70a удален");  // found through the upper-cased code
  // Looks for the upper-cased code, the one under which the account was found.
  EXPECT_FALSE(find_account(tree(), "70A"));
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // Read while 602 still stands, so it shows the balance of the parent after losing just one of
  // its two sub-accounts.
  EXPECT_EQ(record("60").opening_balance(), 20.0);
  EXPECT_EQ(run_k("602"), "субсчет 602 удален");
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
  // The stored count must equal a fresh count of the tree after each removal so far.
  EXPECT_EQ(d_->marks.account_count, count_accounts(tree()));
  // 60 has no sub-accounts any more: its first one needs the permission again.
  EXPECT_EQ(run_a("·60·603·Три·", false),
            "E-15: у счета 60 нет ни одного субсчета; или нет пpава U или нет FREEACNT");
  // A first-level account without sub-accounts goes like any other.
  EXPECT_EQ(run_k("60"), "субсчет 60 удален");
  // Node 0 is the root, so one first-level account is left.
  EXPECT_EQ(tree().node(0).children.size(), 1u);
}

}  // namespace
}  // namespace qor
