// The base file list: the twelve fixed names always, then the month files, forms and libraries
// of the data directory, and what makes two entries differ.
#include "shared/image/base_files.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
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

// The fixed part is taken from the same listing as the groups: what the folder holds under a
// fixed name decides its entry, links followed, and a form file of a fixed name is the same entry
// in both places.
TEST(BaseFilesTest, FixedNamesFollowWhatTheFolderHolds) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  qor::testing::TempFolder folder;
  const fs::path d = folder.path();
  ASSERT_TRUE(platform::write_file(d / "ACNT.A4Z", std::string_view("12345")));
  ASSERT_TRUE(platform::write_file(d / "PROTO.RPT", std::string_view("ab")));
  ASSERT_TRUE(platform::write_file(d / "target", std::string_view("xyz")));
  ASSERT_TRUE(platform::write_file(d / "cas.rul", std::string_view("other case")));
  fs::create_symlink(d / "target", d / "FACTS.B");
  fs::create_symlink(d / "missing", d / "EXTRA.B");
  fs::create_symlink(d, d / "M_PLUS");
  auto list = list_base_files(d);
  ASSERT_TRUE(list) << list.error().message;
  struct Want {
    std::size_t index;
    const char* name;
    std::uint64_t size;
  };
  const std::vector<Want> wants = {
      {0, "ACNT.A4Z", 5},
      {1, "CAS.RUL", platform::exists(d / "CAS.RUL") ? 10 : kAbsentFileSize},
      {2, "FACTS.B", 3},  // the link's target
      {3, "EXTRA.B", kAbsentFileSize},  // a dangling link
      {5, "PROTO.RPT", 2},
      {8, "M_PLUS", kAbsentFileSize},  // a link to a folder
      {12, "PROTO.RPT", 2},            // again, among the forms
  };
  ASSERT_EQ(list->size(), 13U);
  for (const Want& w : wants) {
    const BaseFileEntry& e = (*list)[w.index];
    EXPECT_EQ(e.name, w.name) << w.index;
    EXPECT_EQ(e.size, w.size) << w.name;
    EXPECT_EQ(e.modified_ns != 0, w.size != kAbsentFileSize) << w.name;
  }
  EXPECT_EQ((*list)[12], (*list)[5]);
}

// The list takes sizes and times from the one listing of the folder: each entry must be what a
// read of that name's own metadata gives, nanoseconds included, and a touched form must show.
TEST(BaseFilesTest, ListedMetadataIsEachNamesOwn) {
  qor::testing::TempFolder folder;
  const fs::path d = folder.path();
  for (const char* name : {"ACNT.A4Z", "EXTRD.DAT", "202401.F4Z", "B.RPT", "FIRST.RPT", "X.LIB"}) {
    ASSERT_TRUE(platform::write_file(d / name, std::string(std::strlen(name), 'x')));
  }
  fs::last_write_time(d / "B.RPT", fs::last_write_time(d / "B.RPT") - std::chrono::nanoseconds(1234567));
  auto list = list_base_files(d);
  ASSERT_TRUE(list) << list.error().message;
  for (const BaseFileEntry& e : *list) {
    auto own = stat_base_file(d, e.name);
    ASSERT_TRUE(own);
    EXPECT_EQ(e, *own) << e.name;
  }
  fs::last_write_time(d / "B.RPT", fs::last_write_time(d / "B.RPT") + std::chrono::seconds(1));
  auto touched = list_base_files(d);
  ASSERT_TRUE(touched);
  ASSERT_EQ(touched->size(), list->size());
  for (std::size_t i = 0; i < list->size(); ++i) {
    EXPECT_EQ((*list)[i] == (*touched)[i], (*list)[i].name != "B.RPT") << (*list)[i].name;
  }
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
