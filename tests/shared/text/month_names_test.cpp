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

TEST(MonthNames, MonthLengthsWithEveryFourthYearLeap) {
  struct Case {
    std::int64_t month;
    std::int64_t year;
    int days;
  };
  const Case cases[] = {
      {1, 2023, 31}, {2, 2023, 28},  {2, 2024, 29}, {2, 1900, 29}, {2, 2100, 29},
      {4, 2024, 30}, {12, 2023, 31}, {0, 2024, 0},  {13, 2024, 0}, {-1, 2024, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(month_length(c.month, c.year), c.days) << c.month << "/" << c.year;
  }
}

}  // namespace
}  // namespace qor
