// The month tables agree with the month letters of operation keys and with one another.
#include "shared/text/month_names.hpp"

#include <gtest/gtest.h>

namespace qor {
namespace {

TEST(MonthNames, FolderTagsBeginWithTheKeyLetterOfTheirMonth) {
  for (std::uint64_t m = 1; m <= 12; ++m) {
    const std::string_view tag = month_folder_tag(m);
    ASSERT_EQ(tag.size(), 5u) << m;
    EXPECT_EQ(tag[0], static_cast<char>('A' + m - 1)) << m;
    EXPECT_EQ(tag[1], '-') << m;
  }
}

TEST(MonthNames, EveryCaseOfAMonthSharesItsStem) {
  // The names differ only in their endings: the first three bytes (a Cyrillic letter and the
  // start of the next) are the same in every case.
  for (std::uint64_t m = 1; m <= 12; ++m) {
    const std::string_view stem = month_nominative(m).substr(0, 3);
    EXPECT_EQ(month_genitive(m).substr(0, 3), stem) << m;
    EXPECT_EQ(month_prepositional(m).substr(0, 3), stem) << m;
  }
  EXPECT_EQ(month_genitive(3), "маpта");
  EXPECT_EQ(month_prepositional(12), "декабpе");
  EXPECT_EQ(month_nominative(5), "май");
}

}  // namespace
}  // namespace qor
