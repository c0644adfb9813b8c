// The base file list: the twelve fixed names always, then the month files, forms and libraries
// of the data directory, and what makes two entries differ.
#include "shared/image/base_files.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "support/skips.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> names_of(const std::vector<BaseFileEntry>& list) {
  std::vector<std::string> names;
  for (const BaseFileEntry& e : list) names.push_back(e.name);
  return names;
}

const std::vector<std::string> kFixed = {"ACNT.A4Z",  "CAS.RUL",     "FACTS.B", "EXTRA.B",
                                         "EXTRD.DAT", "PROTO.RPT",   "FIRST.RPT", "LIBRARY.RPT",
                                         "M_PLUS",    "fastged",     "free-at", "NOPROFIL"};

TEST(BaseFilesTest, EmptyFolderGivesTheTwelveAbsentEntries) {
  qor::testing::TempFolder folder;
  fs::create_directory(folder.path() / "CAS.RUL");  // a folder counts as absent
  auto list = list_base_files(folder.path());
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(names_of(*list), kFixed);
  for (const BaseFileEntry& e : *list) {
    EXPECT_EQ(e.size, kAbsentFileSize) << e.name;
    EXPECT_EQ(e.modified_ns, 0) << e.name;
  }
}

TEST(BaseFilesTest, GroupsInTheirOrderAndByteOrder) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  qor::testing::TempFolder folder;
  const fs::path d = folder.path();
  for (const char* name : {"202402.F4Z", "202401.f4z", "202401.F4Z", "B.RPT", "PROTO.RPT", "a.rpt",
                           ".RPT", "A.B.RPT", "X.LIB", "noext", "Y.TXT", "..RPT"}) {
    ASSERT_TRUE(platform::write_file(d / name, std::string_view("")));
  }
  fs::create_directory(d / "DIR.RPT");
  fs::create_symlink(d / "B.RPT", d / "LINK.RPT");
  auto list = list_base_files(d);
  ASSERT_TRUE(list) << list.error().message;
  std::vector<std::string> want = kFixed;
  for (const char* name : {"202401.F4Z", "202401.f4z", "202402.F4Z", "..RPT", "A.B.RPT", "B.RPT",
                           "PROTO.RPT", "a.rpt", "X.LIB"}) {
    want.push_back(name);
  }
  EXPECT_EQ(names_of(*list), want);
  EXPECT_EQ((*list)[5].size, 0U) << "an empty file has size 0, not the absent marker";
  EXPECT_NE((*list)[5].modified_ns, 0);
}

TEST(BaseFilesTest, EntriesDifferBySizeTimeOrName) {
  qor::testing::TempFolder folder;
  const fs::path file = folder.path() / "A.RPT";
  ASSERT_TRUE(platform::write_file(file, std::string_view("abc")));
  auto before = stat_base_file(folder.path(), "A.RPT");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->size, 3U);
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(1));
  auto touched = stat_base_file(folder.path(), "A.RPT");
  ASSERT_TRUE(touched);
  EXPECT_FALSE(base_file_entry_eq(*before, *touched));
  EXPECT_TRUE(base_file_entry_eq(*touched, *touched));
  BaseFileEntry renamed = *touched;
  renamed.name = "a.rpt";
  EXPECT_FALSE(base_file_entry_eq(*touched, renamed));
}

TEST(BaseFilesTest, ModificationTimesInNanoseconds) {
  EXPECT_EQ(modified_nanoseconds({0, 0}), 0);
  EXPECT_EQ(modified_nanoseconds({1, 5}), 1'000'000'005);
  EXPECT_EQ(modified_nanoseconds({-1, 999'999'999}), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(modified_nanoseconds({std::numeric_limits<std::int64_t>::max() / 10, 0}),
            std::numeric_limits<std::int64_t>::max());
}

}  // namespace
}  // namespace qor
