#include "shared/base/client_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_folder.hpp"
#include "support/skips.hpp"

namespace qor {
namespace {

using Parts = std::vector<std::string>;

TEST(ClientFiles, ServerFilesFormsAndOddNamesAreRefused) {
  const ClientFileRules rules{Parts{"BOX"}};
  struct Case {
    Parts parts;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {{"REPORT.TXT"}, true},
      {{"SUB", "ACNT.A4Z"}, true},
      {{"OUT", "DATA.DBF"}, true},
      {{}, true},
      {{"_RIGHTS_.QOR"}, false},
      {{"_rights_.qor"}, false},
      {{"cas.rul"}, false},
      {{"ACNT.BAK"}, false},
      {{"_TXNREG_.TMP"}, false},
      {{"_txnreg_.dir", "0123456789abcdef-1", "00000000"}, false},  // kept transaction copies
      {{"_STATUS_.QOR.tmp"}, false},
      {{"_SRVNEW_.LCK"}, false},
      {{"_ARCPAUSE_.QOR"}, false},
      {{"_BASEIMG_.QOR"}, false},
      {{"extrd.dat"}, false},
      {{"EXTRD.RFN"}, false},
      {{"CACHE", "10000001"}, false},
      {{"cache"}, false},
      {{"TXA", "A-JAN", "X"}, false},
      {{"_QORRUN_", "G1-1.RPT"}, false},
      {{"20261.F4Z"}, false},
      {{"20261.f4z.BAK"}, false},
      {{"NAME.RPT"}, false},
      {{"SUB", "name.rpt"}, false},
      {{"X.LIB"}, false},
      {{"TEMP~~~~.RPT"}, false},
      {{"_RIGHT~1.QOR"}, false},
      {{"CAS.RUL."}, false},
      {{"CAS.RUL "}, false},
      {{"A.TXT:stream"}, false},
      {{".QOR_TXN"}, false},
      {{"QorServer-2026-12-16.log"}, false},
      {{"M_PLUS"}, false},
      {{"fastged"}, false},
      {{"BOX"}, false},
      {{"box", "A.IN"}, false},
      {{"SUB", "BOX"}, true},
  };
  for (const Case& c : cases) {
    const std::string name = c.parts.empty() ? "" : c.parts.back();
    EXPECT_EQ(client_may_touch(rules, c.parts), c.allowed) << name;
  }
  // A box that is the data directory, or holds it, leaves nothing to touch.
  EXPECT_FALSE(client_may_touch(ClientFileRules{Parts{}}, Parts{"REPORT.TXT"}));
  EXPECT_TRUE(client_may_touch(ClientFileRules{}, Parts{"BOX", "A.IN"}));
}

TEST(ClientFiles, NamesAreCutAndKeptInside) {
  struct Case {
    std::string name;
    std::optional<Parts> parts;
  };
  const std::vector<Case> cases = {
      {"A.TXT", Parts{"A.TXT"}},
      {"SUB\\B.TXT", Parts{"SUB", "B.TXT"}},
      {"SUB/./B.TXT", Parts{"SUB", "B.TXT"}},
      {"SUB\\..\\C.TXT", Parts{"C.TXT"}},
      {"SUB\\..", Parts{}},
      {"", std::nullopt},
      {"..\\X", std::nullopt},
      {"A\\..\\..\\X", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"\\X", std::nullopt},
      {"C:\\X", std::nullopt},
      {"C:X", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(client_name_parts(c.name), c.parts) << c.name;
}

TEST(ClientFiles, TheBoxIsFoundBelowTheDataDirectory) {
  const std::filesystem::path data = std::filesystem::temp_directory_path() / "qor-data";
  EXPECT_EQ(client_file_rules(data, data / "IN" / "BOX").box, (Parts{"IN", "BOX"}));
  EXPECT_EQ(client_file_rules(data, data).box, Parts{});
  EXPECT_EQ(client_file_rules(data, data.parent_path()).box, Parts{});
  EXPECT_EQ(client_file_rules(data, data.parent_path() / "elsewhere").box, std::nullopt);
  EXPECT_EQ(client_file_rules(data, std::nullopt).box, std::nullopt);
}

// The two folders are compared as the system resolves them, so that a box reached through a
// link into the data directory, or a data directory named through one, is still kept out.
TEST(ClientFiles, TheBoxIsFoundThroughLinks) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  namespace fs = std::filesystem;
  const testing::TempFolder folder;
  const fs::path data = folder.path() / "data";
  fs::create_directories(data / "IN" / "BOX");
  fs::create_directory_symlink(data / "IN", folder.path() / "box");
  fs::create_directory_symlink(data, folder.path() / "base");
  EXPECT_EQ(client_file_rules(data, folder.path() / "box").box, Parts{"IN"});
  EXPECT_EQ(client_file_rules(data, folder.path() / "box" / "BOX").box, (Parts{"IN", "BOX"}));
  EXPECT_EQ(client_file_rules(folder.path() / "base", data / "IN").box, Parts{"IN"});
  EXPECT_EQ(client_file_rules(folder.path() / "base", folder.path()).box, Parts{});
}

}  // namespace
}  // namespace qor
