// The saving of a changed chart: deferred, keeping the previous chart, under names in other
// case, failing without loss, and the emergency copy.
#include "core/dispatcher/save_accounts.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/scanner_texts.hpp"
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

using modify_testing::chart_bytes;
using modify_testing::ModifyTest;

namespace fs = std::filesystem;

// The save falls due 60 s after the last change, or 600 s after it when the busy argument is set,
// and a clean chart is not due however late it gets. The answer rests on the marks and the time
// passed in, so no case has to wait.
TEST_F(ModifyTest, DeferredSaveTimer) {
  struct Case {
    bool dirty;
    bool busy;
    std::int64_t now_ms;
    bool due;
  };
  // With the change at 1000 ms the idle bound is 1000 + 60000 = 61000 and the busy one 1000 +
  // 600000 = 601000. Each is tried one millisecond early and then exactly on the bound, which
  // already counts as due.
  const std::vector<Case> cases = {
      {false, false, 900000, false}, {true, false, 60999, false}, {true, false, 61000, true},
      {true, true, 61000, false},    {true, true, 600999, false}, {true, true, 601000, true},
  };
  for (const Case& c : cases) {
    d_->marks.acnt_dirty = c.dirty ? 1 : 0;
    d_->marks.acnt_changed_ms = 1000;
    EXPECT_EQ(accounts_save_due_at(d_->marks, c.busy, c.now_ms), c.due) << c.now_ms << c.busy;
  }
  // A later change restarts the count.
  allow_first_levels();
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // The change has put its own time in place of the 1000 set above, so the bounds below are
  // counted from the value read back.
  const auto changed = static_cast<std::int64_t>(d_->marks.acnt_changed_ms);
  EXPECT_LE(changed, dispatcher_elapsed_ms(*d_));
  EXPECT_FALSE(accounts_save_due_at(d_->marks, false, changed + 59999));
  EXPECT_TRUE(accounts_save_due_at(d_->marks, false, changed + 60000));
}

TEST_F(ModifyTest, SaveKeepsThePreviousChart) {
  // Read before any change, since these bytes must turn up as the backup once the chart is
  // replaced.
  const Bytes original = platform::read_file(dir() / "ACNT.A4Z").value();
  EXPECT_TRUE(save_accounts(*d_));  // not dirty: nothing written
  EXPECT_FALSE(platform::exists(dir() / "ACNT.BAK"));

  allow_first_levels();
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // Neither a leftover temporary file nor an older backup may stop a save: the first is gone
  // afterwards, the second gives way to the chart just replaced.
  folder_.write("ACNT.TMP", "left over");
  folder_.write("ACNT.BAK", "older");
  ASSERT_TRUE(save_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), chart_bytes(tree()));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.BAK").value(), original);
  EXPECT_FALSE(platform::exists(dir() / "ACNT.TMP"));
  EXPECT_EQ(d_->marks.acnt_dirty, 0);
  EXPECT_EQ(d_->services.saving, 0);
}

TEST_F(ModifyTest, FirstSaveAndNamesInOtherCase) {
  allow_first_levels();
  // With no chart on disk there is nothing to keep, so the save below makes no backup.
  ASSERT_TRUE(platform::remove_file(dir() / "ACNT.A4Z"));
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  ASSERT_TRUE(save_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), chart_bytes(tree()));
  EXPECT_FALSE(platform::exists(dir() / "ACNT.BAK"));

  // A chart stored as acnt.a4z is replaced in its place, not beside it.
  ASSERT_TRUE(platform::rename(dir() / "ACNT.A4Z", dir() / "acnt.a4z"));
  // A failed lookup gives an empty name, which differs from acnt.a4z too and so leads to the skip.
  if (platform::find_entry(dir(), "acnt.a4z").value_or(platform::Path()).filename() != "acnt.a4z") {
    GTEST_SKIP() << "this file system renames no name to another case (wine does not)";
  }
  const Bytes previous = platform::read_file(dir() / "acnt.a4z").value();
  EXPECT_EQ(run_k("602"), "субсчет 602 удален");
  ASSERT_TRUE(save_accounts(*d_));
  // By the names on disk, so that a file system that ignores case tells it too.
  const auto listing = platform::list_directory(dir());
  ASSERT_TRUE(listing.has_value());
  std::vector<std::string> names;
  for (const auto& entry : *listing) names.push_back(entry.name);
  EXPECT_THAT(names, ::testing::Contains("acnt.a4z"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("ACNT.A4Z")));
  EXPECT_EQ(platform::read_file(dir() / "acnt.a4z").value(), chart_bytes(tree()));
  // The backup gets its upper-case name even when the chart it came from had a lower-case one.
  EXPECT_EQ(platform::read_file(dir() / "ACNT.BAK").value(), previous);
}

TEST_F(ModifyTest, FailedSaveLeavesTheChartAndStaysDirty) {
  const Bytes original = platform::read_file(dir() / "ACNT.A4Z").value();
  allow_first_levels();
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  // A folder in the place of the backup cannot be removed.
  ASSERT_TRUE(platform::create_directories(dir() / "ACNT.BAK" / "x"));
  // The old chart stays in place and the dirty mark stays set for a later try, while the saving
  // mark is back at 0 after a failure too.
  EXPECT_FALSE(save_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), original);
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
  EXPECT_EQ(d_->services.saving, 0);

  ASSERT_TRUE(fs::remove_all(dir() / "ACNT.BAK"));
  // Nothing is changed in between: had the failure cleared the dirty mark, this call would return
  // true without writing and the comparison below would fail.
  ASSERT_TRUE(save_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), chart_bytes(tree()));
  EXPECT_FALSE(platform::exists(dir() / "ACNT.TMP"));
}

TEST_F(ModifyTest, EmergencyCopyLeavesChartAndBackup) {
  const Bytes original = platform::read_file(dir() / "ACNT.A4Z").value();
  folder_.write("ACNT.BAK", "older");
  EXPECT_TRUE(write_emergency_accounts(*d_));  // not dirty
  EXPECT_FALSE(platform::exists(dir() / "ACNT.EMG"));

  allow_first_levels();
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  folder_.write("ACNT.EMG", "old copy");
  ASSERT_TRUE(write_emergency_accounts(*d_));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.EMG").value(), chart_bytes(tree()));
  EXPECT_EQ(platform::read_file(dir() / "ACNT.A4Z").value(), original);
  EXPECT_EQ(cp866_to_string(platform::read_file(dir() / "ACNT.BAK").value()), "older");
  EXPECT_FALSE(platform::exists(dir() / "ACNT.TMP"));
  // The copy does not count as a save: the chart on disk is still the old one, so the mark must
  // stay for the ordinary save.
  EXPECT_EQ(d_->marks.acnt_dirty, 1);
  EXPECT_EQ(d_->services.saving, 0);

  // A file that is not there counts as removed.
  EXPECT_TRUE(remove_file_if_exists(dir() / "NONE"));
}

}  // namespace
}  // namespace qor
