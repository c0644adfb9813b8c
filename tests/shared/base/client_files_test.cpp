/*
 * Checks which file names a client may use under the data directory. client_name_parts cuts a name
 * into parts or refuses it, client_file_rules works out where the box lies relative to the data
 * directory, and client_may_touch judges the parts against that place and against the reserved
 * names. The box has three states that must not be mixed up: no value when it lies outside the
 * data directory, an empty list when it is that directory or holds it, and otherwise the path down
 * to it.
 */
#include "shared/base/client_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_folder.hpp"
#include "shared/base/file_names.hpp"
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
  // Letter case makes no difference. Spellings that Windows can resolve to another file are
  // refused too: a trailing dot or space, a short name such as _RIGHT~1.QOR, a stream after a
  // colon. The box is matched from the data directory down, so BOX and everything in it is refused
  // while SUB/BOX passes. An empty list, the data directory itself, is allowed.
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
    // back() on an empty vector is undefined, so the case without parts needs its own label.
    const std::string name = c.parts.empty() ? "" : c.parts.back();
    EXPECT_EQ(client_may_touch(rules, c.parts), c.allowed) << name;
  }
  // A box that is the data directory, or holds it, leaves nothing to touch.
  EXPECT_FALSE(client_may_touch(ClientFileRules{Parts{}}, Parts{"REPORT.TXT"}));
  // Without a box the name BOX is not special.
  EXPECT_TRUE(client_may_touch(ClientFileRules{}, Parts{"BOX", "A.IN"}));
}

// Every row of the server's own names is refused, as the server writes it and as a client could
// write it, with the names that share its stem or stand in its folder; a row added later is
// covered here without a new case.
TEST(ClientFiles, EveryNameTheServerKeepsIsRefused) {
  const ClientFileRules rules{Parts{"BOX"}};
  const auto lower = [](std::string_view text) {
    std::string out(text);
    // Only ASCII letters are changed, so the result does not depend on the locale.
    for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    return out;
  };
  for (const OwnName& own : kServerOwnNames) {
    SCOPED_TRACE(own.name);
    const std::string name(own.name);
    const std::string stem = name.substr(0, name.find('.'));
    // A kTopStem row is tried at the top of the data directory; a row X.QOR would give X.QOR,
    // x.qor, X.TMP and X.QOR/E.HLP. Rows of another kind are tried as an extension, in a subfolder
    // and with .BAK after them. A name without a dot is its own stem, since find then returns npos
    // and substr takes the whole text.
    const std::vector<Parts> refused =
        own.kind == OwnNameKind::kTopStem
            ? std::vector<Parts>{{name}, {lower(name)}, {stem + ".TMP"}, {name, "E.HLP"}}
            : std::vector<Parts>{
                  {"A." + name}, {"SUB", "a." + lower(name)}, {"A." + name + ".BAK"}};
    for (const Parts& parts : refused) EXPECT_FALSE(client_may_touch(rules, parts)) << parts.back();
  }
  // HELP is reserved only as the first part; the same folder below SUB belongs to the client.
  EXPECT_FALSE(client_may_touch(rules, Parts{"HELP", "E.HLP"}));
  EXPECT_FALSE(client_may_touch(rules, Parts{"help"}));
  EXPECT_TRUE(client_may_touch(rules, Parts{"SUB", "HELP", "E.HLP"}));
}

// The names Windows opens as devices, in any folder and with any extension, on every system.
TEST(ClientFiles, DeviceNamesAreRefused) {
  // Empty rules have no box, so a refusal here can come only from the name itself.
  const ClientFileRules rules{};
  // What counts is the text before the first dot, with spaces at its end dropped: "NUL .TXT" and
  // CON.TXT.OLD are both devices. Folder parts are judged like the last one, and the superscripts
  // ¹, ² and ³ serve as port digits.
  const std::vector<Parts> devices = {
      {"CON"},
      {"con"},
      {"NUL.TXT"},
      {"SUB", "nul.txt"},
      {"PRN"},
      {"aux.dat"},
      {"CONIN$"},
      {"conout$.x"},
      {"COM1"},
      {"com9.txt"},
      {"LPT1"},
      {"SUB", "Lpt9"},
      {"COM¹"},
      {"lpt³.txt"},
      {"COM²"},
      {"NUL .TXT"},
      {"CON.TXT.OLD"},
      {"CON", "A.TXT"},
      {"SUB", "AUX", "A.TXT"},
  };
  for (const Parts& parts : devices) {
    EXPECT_FALSE(client_may_touch(rules, parts)) << parts.back();
  }
  // Near misses that must stay usable: port numbers outside 1 to 9, longer words that begin with a
  // device name, and a device name used as the extension.
  const std::vector<Parts> files = {
      {"COM0"},     {"COM10"}, {"LPT"},  {"CONSOLE.TXT"}, {"NULL.TXT"},
      {"ACON.TXT"}, {"COM1X"}, {"COM⁴"}, {"SUB", "PRNT"}, {"X.CON"},
  };
  for (const Parts& parts : files) EXPECT_TRUE(client_may_touch(rules, parts)) << parts.back();
}

TEST(ClientFiles, NamesAreCutAndKeptInside) {
  struct Case {
    std::string name;
    std::optional<Parts> parts;
  };
  // Both slashes separate parts, a "." is dropped and a ".." removes the part before it. In
  // A\..\..\X the first ".." removes A and the second finds nothing left, so the name is refused.
  // SUB\.. ends at the data directory itself, which is an empty list and not a refusal.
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
  // The extra parentheses keep the macro from splitting its arguments at the comma inside the
  // braces.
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
  // The link resolves to data/IN, so the answer is IN, the real place, and not the link's own name
  // "box".
  EXPECT_EQ(client_file_rules(data, folder.path() / "box").box, Parts{"IN"});
  EXPECT_EQ(client_file_rules(data, folder.path() / "box" / "BOX").box, (Parts{"IN", "BOX"}));
  EXPECT_EQ(client_file_rules(folder.path() / "base", data / "IN").box, Parts{"IN"});
  // The folder holds the data directory that "base" leads to, so the list is empty and
  // client_may_touch refuses everything.
  EXPECT_EQ(client_file_rules(folder.path() / "base", folder.path()).box, Parts{});
}

}  // namespace
}  // namespace qor
