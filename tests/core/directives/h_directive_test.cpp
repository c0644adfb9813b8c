// Directive H: the listing of the form response cache and its clearing, for an administrator.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/batch_transaction.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/messages.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/banner.hpp"
#include "shared/encoding.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "support/dispatcher_fixture.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using dispatcher_testing::DispatcherTest;

using Lines = std::vector<std::string>;

// Runs directive H on a cache with no entries, then gives the listing function two made-up entries
// to fix its layout. A lone minus clears and answers nothing, while a minus followed by more text
// only lists. The clearing marks the batch as touched, the listing does not. A refused user gets
// no lines, only a pending message that makes the answer count as failed.
TEST_F(DispatcherTest, DirectiveHOnAnEmptyCache) {
  BasicDispatcher d = build();
  d.batch = std::make_shared<BatchTransaction>();
  const Lines listing = {"Кэшиpованные вызовы", "", "■0 (вызовы) 0 (байты)0 (тики)"};
  EXPECT_EQ(run(d, "ADMIN", "K1", "H"), listing);
  EXPECT_EQ(run(d, "ADMIN", "K1", "H - more"), listing);
  EXPECT_FALSE(d.batch->touched);
  EXPECT_EQ(run(d, "ADMIN", "K1", "H -"), Lines{});
  EXPECT_EQ(run(d, "ADMIN", "K1", "h-"), Lines{});
  EXPECT_TRUE(d.batch->touched);

  auto refused =
      dispatch_request(d, directive_table(), testing::test_request(d, "CLERK", "K2", "H"));
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->lines.empty());
  EXPECT_EQ(refused->pending, std::optional<std::string>("E-03: доступ запpещен"));
  EXPECT_TRUE(answer_failed(*refused));
}

TEST(CacheListing, EntryLinesAndSummary) {
  // The first key has a \x01 byte, and only what follows it is listed; the second has none and is
  // listed whole.
  const std::vector<CacheListingEntry> entries = {
      {"BALANCE1", "ADMIN\x01R BAL", 7, 5, true},
      {"VERYLONGNAME", "KEY", 0, 12345, false},
  };
  // The name is cut to ten characters, and the ticks add up: 5 + 12345 = 12350.
  EXPECT_EQ(cache_listing_lines(entries),
            (Lines{"Кэшиpованные вызовы", "BALANCE1   (1)  (   5) R BAL",
                   "VERYLONGNA (0)  (12345) KEY", "", "■2 (вызовы) 72 (байты)12350 (тики)"}));
}

}  // namespace
}  // namespace qor
