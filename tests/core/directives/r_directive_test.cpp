// Directive R: the cache lookup and store of its answers, and the months that make them stale.
#include <gtest/gtest.h>

#include "base_builder/base_builder.hpp"
#include "core/directives/directives.hpp"
#include "core/directives/form_fixture.hpp"
#include "core/dispatcher/balance_rebuild.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/test_users.hpp"
#include "platform/temp_folder.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/response_cache.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

using form_testing::FormDirectivesTest;

using Lines = std::vector<std::string>;

// The stored file is overwritten by hand between two equal requests. If the second answer shows
// the new text, it was read from the cache and not computed again.
TEST_F(FormDirectivesTest, CachedAnswersAndTheRequestsThatBypassThem) {
  ASSERT_TRUE(platform::create_directories(folder_.path() / "CACHE"));
  write("CACHE/CONFIG.TXT", "ALL+");
  BasicDispatcher d = build();
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ABC"), Lines{"отчет ABC"});
  // The last line has no line end, so it comes back as the open line of the answer and not as a
  // finished one.
  write("CACHE/10000001", "из кэша\r\nнезавершенная");
  EXPECT_EQ(run(d, "ADMIN", "K1", "R ABC"), (Lines{"из кэша", "pending: незавершенная"}));
  // Another key is another request line.
  EXPECT_EQ(run(d, "CLERK", "K2", "R ABC"), Lines{"отчет ABC"});
  DirectiveRequest bypass = request(d, "ADMIN", "K1", "R ABC");
  // The flag skips the lookup but not the store: the fresh answer replaces the text written by
  // hand in the same file, and no third entry appears.
  bypass.header.cache_allowed = false;
  EXPECT_EQ(answer_text_lines(answer(d, bypass)), Lines{"отчет ABC"});
  EXPECT_EQ(platform::read_file(folder_.path() / "CACHE" / "10000001"),
            to_cp866_bytes("отчет ABC\r\n"));
  ASSERT_TRUE(d.services.response_cache);
  ASSERT_EQ(d.services.response_cache->entries.size(), 2u);
  EXPECT_EQ(d.services.response_cache->entries[0].key, "ADMIN·K1·h·R ABC");
  // Counted from one with each dot as one place: "ADMIN·K1·h·" fills 11 places, so the directive
  // starts at 12.
  EXPECT_EQ(d.services.response_cache->entries[0].directive_pos, 12u);
}

TEST_F(FormDirectivesTest, StaleMonthsMakeCachedAnswersStale) {
  BasicDispatcher d = build();
  FormResponseCache& cache = loaded_cache(d.services.response_cache, d.settings.data_dir);
  // Placed straight into the loaded cache with its valid mark set; the test looks at that mark
  // alone and runs no directive.
  cache.entries.push_back(CacheEntry{"10000001", "k", 1, 0, 1});
  // The numbers just outside 1..12 must change nothing, neither the entry nor the form list.
  for (int month : {0, 13}) {
    invalidate_from_month(d, month);
    EXPECT_EQ(d.services.response_cache->entries[0].valid, 1) << month;
    EXPECT_FALSE(d.services.form_list->dirty) << month;
  }
  // A real month drops the cached answer, marks the form list as changed and leaves the balances
  // stale.
  invalidate_from_month(d, 12);
  EXPECT_EQ(d.services.response_cache->entries[0].valid, 0);
  EXPECT_TRUE(d.services.form_list->dirty);
  EXPECT_EQ(d.marks.month_current[10], 0);
  EXPECT_EQ(d.marks.balances_stale, 1);
}

}  // namespace
}  // namespace qor
