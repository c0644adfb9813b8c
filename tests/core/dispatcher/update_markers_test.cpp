// The update markers that a change of the base stamps in the box and its folders.
#include "core/dispatcher/update_markers.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/scanner_texts.hpp"
#include "core/dispatcher/save_accounts.hpp"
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

using modify_testing::kYear;
using modify_testing::ModifyTest;

namespace fs = std::filesystem;

TEST(StartStamp, HundredthsWithoutLeadingZeros) {
  const std::vector<std::pair<platform::DateTime, std::string>> cases = {
      {{2024, 3, 15, 9, 5, 3, 70000000, 5}, "9050307"},
      {{2024, 3, 15, 0, 0, 0, 50000000, 5}, "5"},
      {{2024, 3, 15, 23, 59, 59, 999999999, 5}, "23595999"},
      {{2024, 3, 15, 0, 0, 0, 9999999, 5}, "0"},
  };
  for (const auto& [time, text] : cases) EXPECT_EQ(start_stamp_text(time), text) << text;
}

TEST_F(ModifyTest, MarkersInTheBoxAndItsFolders) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  testing::TempFolder box;
  for (const char* folder : {"a/b", ".QOR_TXN/x", ".QOR_TXN-SET-ASIDE/y", ".qor_txn", "c"}) {
    ASSERT_TRUE(platform::create_directories(box.path() / folder));
  }
  testing::TempFolder outside;
  fs::create_directory_symlink(outside.path(), box.path() / "link");
  d_->services.statistics.start_wall_time.local = {2024, 3, 15, 9, 5, 3, 70000000, 5};

  write_update_markers(*d_);  // no box: nothing anywhere
  EXPECT_FALSE(platform::exists(box.path() / "UPTI"));

  set_box_dir(d_->settings, box.path());
  write_update_markers(*d_);
  const std::string expected = "1503000000\r\n9050307\r\n";
  for (const char* folder : {"", "a", "a/b", ".qor_txn", "c"}) {
    auto bytes = platform::read_file(box.path() / folder / "UPTI");
    ASSERT_TRUE(bytes) << folder;
    EXPECT_EQ(cp866_to_string(*bytes), expected) << folder;
  }
  EXPECT_FALSE(platform::exists(box.path() / ".QOR_TXN" / "UPTI"));
  EXPECT_FALSE(platform::exists(box.path() / ".QOR_TXN" / "x" / "UPTI"));
  for (const char* set_aside : {".QOR_TXN-SET-ASIDE", ".QOR_TXN-SET-ASIDE/y"}) {
    EXPECT_FALSE(platform::exists(box.path() / set_aside / "UPTI")) << set_aside;
  }
  EXPECT_FALSE(platform::exists(outside.path() / "UPTI"));  // a link is never followed

  // A change marks the box too; line 2 stays until the dispatcher is built again.
  allow_first_levels();
  d_->settings.clock = ServerClock::fixed({kYear, 4, 2});
  EXPECT_EQ(run_k("601"), "субсчет 601 удален");
  EXPECT_EQ(cp866_to_string(platform::read_file(box.path() / "a" / "UPTI").value()),
            "0204000000\r\n9050307\r\n");
}

TEST(MarkerFile, LastAttemptReturnsItsError) {
  testing::TempFolder folder;
  ASSERT_TRUE(platform::create_directories(folder.path() / "UPTI" / "x"));
  EXPECT_FALSE(write_marker_file(folder.path() / "UPTI", "a", "b", 50));
  EXPECT_TRUE(write_marker_file(folder.path() / "OTHER", "a", "b", 50));
}

// A name held by a folder is no passing fault: it fails as such, and a folder gone takes no
// marker; a name that is a second name of another file loses that name, never its content.
TEST(MarkerFile, WhatHoldsTheNameDecides) {
  testing::TempFolder folder;
  ASSERT_TRUE(platform::create_directories(folder.path() / "UPTI" / "x"));
  const auto held = write_marker_file(folder.path() / "UPTI", "a", "b");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, ErrorKind::kInvalidData);
  const auto gone = write_marker_file(folder.path() / "none" / "UPTI", "a", "b");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind, ErrorKind::kNotFound);

  ASSERT_TRUE(platform::write_file(folder.path() / "DATA", std::string_view("data")));
  fs::create_hard_link(folder.path() / "DATA", folder.path() / "LINKED");
  EXPECT_TRUE(write_marker_file(folder.path() / "LINKED", "a", "b"));
  EXPECT_EQ(cp866_to_string(platform::read_file(folder.path() / "DATA").value()), "data");
  EXPECT_EQ(cp866_to_string(platform::read_file(folder.path() / "LINKED").value()), "a\r\nb\r\n");

  // With the stop flag set a failing write is not tried again (the walk ends too).
  StopFlag stop;
  stop.set();
  EXPECT_FALSE(write_marker_file(folder.path() / std::string(300, 'U'), "a", "b", 0, &stop));
  std::vector<std::string> skipped;
  EXPECT_TRUE(write_markers_in_tree(folder.path(), "a", "b",
                                    [&](const std::string& reason) { skipped.push_back(reason); }));
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_NE(skipped[0].find("UPTI"), std::string::npos) << skipped[0];
}

}  // namespace
}  // namespace qor
