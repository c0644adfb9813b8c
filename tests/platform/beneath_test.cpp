/*
 * Checks the functions that read, write, list, rename and remove files below a root folder,
 * addressed by a list of names rather than a path string. Each test gets a fresh tree from the
 * fixture, sets hooks in the shared rules where it needs them, calls the functions, and then looks
 * at the real files to see what was or was not changed. The hooks decide which names are allowed,
 * whether a folder reading may go on, and whether a change may start. Together the tests cover
 * letter case, interruption, refusal, symbolic links, hard links and special files.
 */
#include "platform/beneath.hpp"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "platform/temp_folder.hpp"
#include "support/skips.hpp"

namespace qor::platform {
namespace {

namespace sfs = std::filesystem;
using Parts = std::vector<std::string>;
using qor::testing::TempFolder;

// A root with a folder SUB holding IN.TXT, and OUT/SECRET.TXT beside the root.
class BeneathTest : public ::testing::Test {
 protected:
  // The outside folder is the root's parent, so a call that escapes the root by a link or by ".."
  // lands on a real file, and the secret's text shows whether it was touched.
  void SetUp() override {
    sfs::create_directories(root() / "SUB");
    sfs::create_directories(outside() / "OUT");
    ASSERT_TRUE(write_file(root() / "SUB" / "IN.TXT", "in"));
    ASSERT_TRUE(write_file(outside() / "OUT" / "SECRET.TXT", "secret"));
  }
  Path root() const { return temp_.path() / "ROOT"; }
  Path outside() const { return temp_.path(); }

  TempFolder temp_;
  // Left as constructed, the rules refuse none of the ordinary names used here. GoogleTest builds
  // a new fixture for each test, so hooks set in one do not reach the next.
  BeneathRules rules_;
};

TEST_F(BeneathTest, NamesFoundInAnyLetterCaseAsTheFolderHoldsThem) {
  std::vector<Parts> asked;
  // Records the names the rule is asked about. Only the last call is compared, so a check made for
  // each folder on the way would also pass.
  rules_.allowed = [&](std::span<const std::string> parts) {
    asked.emplace_back(parts.begin(), parts.end());
    return true;
  };
  EXPECT_EQ(beneath_read(root(), Parts{"sub", "in.txt"}, rules_), as_bytes("in"));
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back(), (Parts{"SUB", "IN.TXT"}));
  // Opened to be read a piece at a time, the same file by the same names.
  asked.clear();
  auto opened = beneath_open_read(root(), Parts{"Sub", "IN.txt"}, rules_);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(asked.back(), (Parts{"SUB", "IN.TXT"}));
  // The buffer is larger than what is left: from offset 1 of the two bytes "in" only one byte can
  // come, so the count is 1 and not 8.
  Bytes piece(8, 0);
  EXPECT_EQ(opened->read_at(1, piece), 1u);
  EXPECT_EQ(piece[0], 'n');
  EXPECT_EQ(opened->path(), root() / "SUB" / "IN.TXT");
  opened->close();
  // A missing name is made as written; a present one in other case is replaced in place.
  ASSERT_TRUE(beneath_write(root(), Parts{"sub", "new.txt"}, as_bytes("n"), BeneathWrite::kReplace,
                            rules_));
  EXPECT_TRUE(sfs::exists(root() / "SUB" / "new.txt"));
  ASSERT_TRUE(
      beneath_write(root(), Parts{"Sub", "In.Txt"}, as_bytes("+"), BeneathWrite::kAppend, rules_));
  EXPECT_EQ(read_file(root() / "SUB" / "IN.TXT"), as_bytes("in+"));
  auto listed = beneath_list(root(), Parts{"SUB"}, rules_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].name, "IN.TXT");
  EXPECT_EQ((*listed)[0].info.size, 3u);
}

// A folder is read only as long as the rules' go_on lets it: a listing, and a name looked for in
// other letter case, fail when it says no, and nothing is made.
TEST_F(BeneathTest, FolderReadingsStopWhenTheCallerGivesUp) {
  for (int n = 0; n < 30; ++n) {
    ASSERT_TRUE(write_file(root() / "SUB" / ("F" + std::to_string(n)), ""));
  }
  int asked = 0;
  // Says yes ten times and no on the eleventh. A count of exactly 11 then shows that the reading
  // stopped at the first no and did not ask again.
  rules_.go_on = [&] { return ++asked <= 10; };
  auto listed = beneath_list(root(), Parts{"SUB"}, rules_);
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().kind, ErrorKind::kInterrupted);
  EXPECT_EQ(asked, 11);
#ifndef _WIN32
  // Windows finds a name in any letter case itself; elsewhere the folder is read for it.
  asked = 0;
  // SUB matches as written, so only the search for in.txt uses up the count. Since the folder may
  // list IN.TXT at any place, reaching 11 needs a search that does not end early at a match.
  EXPECT_FALSE(beneath_read(root(), Parts{"SUB", "in.txt"}, rules_));
  EXPECT_EQ(asked, 11);
  asked = 0;
  // An interrupted search cannot tell whether the name exists in another case, so it must fail as
  // interrupted rather than count as "not there" and create the file.
  const auto made =
      beneath_write(root(), Parts{"SUB", "NEW.TXT"}, as_bytes("n"), BeneathWrite::kReplace, rules_);
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().kind, ErrorKind::kInterrupted);
  EXPECT_FALSE(sfs::exists(root() / "SUB" / "NEW.TXT"));
#endif
  // A name found as written needs no reading of its folder.
  asked = 0;
  EXPECT_EQ(beneath_read(root(), Parts{"SUB", "IN.TXT"}, rules_), as_bytes("in"));
  EXPECT_EQ(asked, 0);
  // Answered yes throughout, the listing is whole.
  rules_.go_on = [&] { return ++asked > 0; };
  listed = beneath_list(root(), Parts{"SUB"}, rules_);
  ASSERT_TRUE(listed);
  // The 30 files made above and IN.TXT from the fixture.
  EXPECT_EQ(listed->size(), 31u);
}

TEST_F(BeneathTest, RefusedNamesChangeNothing) {
  // The comparison is exact, yet "in.txt" is refused below too, because the rule sees the name as
  // the folder holds it. An empty list of names has to be refused before this is called, since
  // back() needs at least one element.
  rules_.allowed = [](std::span<const std::string> parts) { return parts.back() != "IN.TXT"; };
  std::vector<Path> changed;
  // Must stay uncalled while names are refused: the empty list checked below shows that refusal
  // comes before the hook.
  rules_.before_change = [&](const Path& path) -> Status {
    changed.push_back(path);
    return {};
  };
  // No names at all, dot names at either depth, an empty name, and both kinds of separator inside
  // one name, the backslash being refused on every platform.
  const std::vector<Parts> bad = {{}, {".."}, {"SUB", ".."}, {"."}, {""}, {"a/b"}, {"a\\b"}};
  for (const Parts& parts : bad) {
    EXPECT_FALSE(beneath_read(root(), parts, rules_)) << parts.size();
    EXPECT_FALSE(beneath_write(root(), parts, as_bytes("x"), BeneathWrite::kReplace, rules_));
  }
  EXPECT_FALSE(beneath_read(root(), Parts{"SUB", "IN.TXT"}, rules_));
  EXPECT_FALSE(beneath_remove(root(), Parts{"sub", "in.txt"}, rules_));
  EXPECT_FALSE(beneath_rename(root(), Parts{"SUB", "IN.TXT"}, Parts{"X"}, rules_));
  EXPECT_FALSE(beneath_info(root(), Parts{"SUB", "IN.TXT"}, rules_));
  // A refused name does not make the listing fail; the entry is just left out.
  EXPECT_TRUE(beneath_list(root(), Parts{"SUB"}, rules_)->empty());
  EXPECT_TRUE(changed.empty());
  EXPECT_EQ(read_file(root() / "SUB" / "IN.TXT"), as_bytes("in"));
  // A refusing hook stops the change it was asked about.
  rules_.allowed = {};
  rules_.before_change = [](const Path&) -> Status { return fail("нет места"); };
  EXPECT_FALSE(beneath_remove(root(), Parts{"SUB", "IN.TXT"}, rules_));
  EXPECT_TRUE(sfs::exists(root() / "SUB" / "IN.TXT"));
}

TEST_F(BeneathTest, NoLinkIsFollowedInAnyComponent) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  sfs::create_directory_symlink(outside() / "OUT", root() / "DIRLINK");
  sfs::create_directory_symlink(outside() / "OUT", root() / "SUB" / "DEEPLINK");
  sfs::create_symlink(outside() / "OUT" / "SECRET.TXT", root() / "FILELINK");
  sfs::create_symlink(outside() / "OUT" / "SECRET.TXT", root() / "SUB" / "filelink2");
  // The link stands as first folder, as inner folder and as the file itself. The spellings in
  // other case reach it through the folder search instead of a direct match.
  const std::vector<Parts> through = {
      {"DIRLINK", "SECRET.TXT"},
      {"dirlink", "secret.txt"},
      {"SUB", "DEEPLINK", "SECRET.TXT"},
      {"FILELINK"},
      {"filelink"},
      {"SUB", "FILELINK2"},
  };
  for (const Parts& parts : through) {
    const std::string name = parts.front() + "/" + parts.back();
    EXPECT_FALSE(beneath_read(root(), parts, rules_)) << name;
    EXPECT_FALSE(beneath_open_read(root(), parts, rules_)) << name;
    EXPECT_FALSE(beneath_write(root(), parts, as_bytes("x"), BeneathWrite::kAppend, rules_))
        << name;
    EXPECT_FALSE(beneath_remove(root(), parts, rules_)) << name;
    EXPECT_FALSE(beneath_rename(root(), parts, Parts{"MOVED"}, rules_)) << name;
    // Here the link path is the target, so a rename must check both ends; IN.TXT is checked at its
    // old place afterwards.
    EXPECT_FALSE(beneath_rename(root(), Parts{"SUB", "IN.TXT"}, parts, rules_)) << name;
  }
  EXPECT_FALSE(beneath_list(root(), Parts{"DIRLINK"}, rules_));
  // Listings leave links out; the file behind them is untouched.
  auto listed = beneath_list(root(), Parts{}, rules_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "SUB");
  EXPECT_EQ(read_file(outside() / "OUT" / "SECRET.TXT"), as_bytes("secret"));
  EXPECT_TRUE(sfs::exists(root() / "SUB" / "IN.TXT"));
  EXPECT_TRUE(sfs::is_symlink(root() / "FILELINK"));
}

TEST_F(BeneathTest, OnlyRegularFilesOfOneNameAreTouched) {
  ASSERT_TRUE(write_file(root() / "ONE.TXT", "1"));
  // Both names now belong to one file with a link count of two, so ONE.TXT is refused as well,
  // although it was there first.
  sfs::create_hard_link(root() / "ONE.TXT", root() / "TWO.TXT");
  EXPECT_FALSE(beneath_read(root(), Parts{"TWO.TXT"}, rules_));
  EXPECT_FALSE(beneath_open_read(root(), Parts{"TWO.TXT"}, rules_));
  EXPECT_FALSE(beneath_open_read(root(), Parts{"SUB"}, rules_));
  EXPECT_FALSE(
      beneath_write(root(), Parts{"ONE.TXT"}, as_bytes("x"), BeneathWrite::kReplace, rules_));
  EXPECT_FALSE(beneath_read(root(), Parts{"SUB"}, rules_));
  EXPECT_FALSE(beneath_remove(root(), Parts{"SUB"}, rules_));
  EXPECT_EQ(read_file(root() / "ONE.TXT"), as_bytes("1"));
  ASSERT_TRUE(beneath_rename(root(), Parts{"SUB", "IN.TXT"}, Parts{"MOVED.TXT"}, rules_));
  EXPECT_EQ(read_file(root() / "MOVED.TXT"), as_bytes("in"));
}

#ifndef _WIN32
TEST_F(BeneathTest, ASpecialFileIsRefusedWithoutWaitingOnIt) {
  // Opening a pipe normally waits for the other end, and nobody opens it here, so a blocking open
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((root() / "PIPE").c_str(), 0600), 0);
  EXPECT_FALSE(beneath_read(root(), Parts{"PIPE"}, rules_));
  EXPECT_FALSE(beneath_open_read(root(), Parts{"PIPE"}, rules_));
  EXPECT_FALSE(beneath_write(root(), Parts{"pipe"}, as_bytes("x"), BeneathWrite::kAppend, rules_));
  EXPECT_FALSE(beneath_remove(root(), Parts{"PIPE"}, rules_));
  auto listed = beneath_list(root(), Parts{}, rules_);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);  // SUB only
}
#endif

}  // namespace
}  // namespace qor::platform
