/*
 * Checks how a request gets its transaction folder and how data files are saved under it before
 * they change. The first two tests work on plain values: the folder's id from path and content,
 * and the request's path relative to the box. The rest run on a temporary box and data directory,
 * where a begun transaction keeps its text files in the box and its numbered copies in the data
 * directory. Copies are found by their number, so much here pins how numbers are given out and
 * that one is never reused.
 */
#include "core/txn/txn_folder.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/txn/txn_fixture.hpp"
#include "core/txn/txn_rollback.hpp"
#include "platform/fs.hpp"
#include "support/skips.hpp"
#include "support/txn_probe.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using txn_testing::read_text;
using txn_testing::TxnFixture;

TEST(RequestTxnIdTest, HashOfPathAndContentWithLength) {
  struct Case {
    std::string relative;
    std::string content;
    std::string id;
  };
  // The part after the dash is the content's length in hexadecimal: 255 bytes give "ff", and empty
  // content gives "0".
  const std::vector<Case> cases = {
      {"", "", "af64724c8602eb6e-0"},
      {"a.IN", "AB", "8b566aa9a3e12b01-2"},
      {"sub/x.in", std::string(255, 'z'), "45854af4b61732de-ff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(txn_folder_id(c.relative, as_bytes(c.content)), c.id) << c.relative;
  }
}

TEST(RequestTxnIdTest, RelativePathInsideTheBoxOnly) {
  struct Case {
    fs::path box;
    fs::path request;
    std::optional<std::string> relative;
  };
  // The box itself is refused because no request name is left, and a path with ".." because it
  // climbs out although its text starts with the box.
  const std::vector<Case> cases = {
      {"/srv/box", "/srv/box/a.IN", "a.IN"},
      {"/srv/box/", "/srv/box/sub/b.in", "sub/b.in"},
      {"/srv/box", "/srv/boxer/a.IN", std::nullopt},  // components, not a text prefix
      {"/srv/box", "/srv/a.IN", std::nullopt},
      {"/srv/box", "/srv/box", std::nullopt},
      {"/srv/box", "/srv/box/../a.IN", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = request_relative_path(c.box, c.request);
    if (c.relative) {
      EXPECT_EQ(got, *c.relative) << c.request;
    } else {
      // Must stop the test here: error() may be read only when there is no value.
      ASSERT_FALSE(got.has_value()) << c.request;
      EXPECT_EQ(got.error().message, "Запрос находится вне каталога обмена");
    }
  }
  // The folder's path is built from the relative one, so a request outside the box gets no
  // transaction folder either.
  auto outside = txn_dir_path("/srv/box", "/srv/a.IN", {});
  EXPECT_FALSE(outside.has_value());
}

// The id depends only on path and content, so the same request sent again lands in the same
// folder. Beginning anew must clear what an earlier run left there, or old files would mix with
// the new transaction.
TEST_F(TxnFixture, BeginReplacesAnOldFolderWhole) {
  RequestTxn txn = begin("sub/r.IN", "line");
  EXPECT_EQ(txn.txn_dir.parent_path(), box() / ".QOR_TXN");
  tmp_.write("box/.QOR_TXN/" + txn.txn_dir.filename().string() + "/junk", "x");
  ASSERT_TRUE(txn_begin(txn, box(), data()).has_value());
  EXPECT_FALSE(fs::exists(txn.txn_dir / "junk"));
  EXPECT_EQ(read_text(txn.txn_dir / "REQUEST"), "sub/r.IN");
  EXPECT_EQ(read_text(txn.txn_dir / "STATE"), "pending");
  EXPECT_FALSE(fs::exists(txn.txn_dir / "BACKUP"));  // copies are kept in the data directory
  EXPECT_FALSE(txn_is_committed(txn));
}

// A copy's number is the zero-based index of its line in FILES, and page lines and lines of absent
// files use up numbers too. Skipping either would shift every later copy.
TEST_F(TxnFixture, SnapshotListNumbersEveryLineAndListsAPathOnce) {
  RequestTxn txn = begin("r.IN", "x");
  write_data("A.DAT", "old A");
  write_data("C.DAT", "old C");
  write_data("ACNT.E", "state");
  write_data("EXTRD.DAT", "records");
  ASSERT_TRUE(add_page_snapshot(txn.txn_dir, data()).has_value());        // line 0: P EXTRD.DAT
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());  // 1
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "B.DAT").has_value());  // 2, absent
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "C.DAT").has_value());  // 3
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());  // listed already
  // The copy must hold the content from before the transaction's first change, so a second
  // snapshot of a changed file may not replace it.
  write_data("C.DAT", "changed C");
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "C.DAT").has_value());  // the first copy stays
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "EXTRD.DAT").has_value());  // 4: P is no listing
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "ACNT.E").has_value());     // 5: moved
  // The leading 1 marks a file that existed and 0 one that did not. B.DAT thus takes number 2
  // without any copy being made.
  EXPECT_EQ(read_text(txn.txn_dir / "FILES"),
            "P EXTRD.DAT\n1 A.DAT\n0 B.DAT\n1 C.DAT\n1 EXTRD.DAT\n1 ACNT.E\n");
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 1)), "old A");
  EXPECT_FALSE(fs::exists(kept_copy_path(data(), txn.txn_dir, 2)));
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 3)), "old C");
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 5)), "state");
  // ACNT.E is gone from the data directory because its snapshot moved it, while A.DAT was copied
  // and stays.
  EXPECT_FALSE(fs::exists(data() / "ACNT.E"));
  EXPECT_TRUE(fs::exists(data() / "A.DAT"));
  auto page = add_page_snapshot(txn.txn_dir, data());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, kept_copy_path(data(), txn.txn_dir, 6));
}

TEST_F(TxnFixture, UnreadableListIsNeverRewritten) {
  RequestTxn txn = begin("r.IN", "x");
  write_data("A.DAT", "a");
  // A folder in the list's place makes reading fail on an existing path, which must not be taken
  // for an empty list: numbering would then start again at 0.
  fs::create_directories(txn.txn_dir / "FILES");  // exists, cannot be read as a file
  EXPECT_FALSE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
  EXPECT_FALSE(add_page_snapshot(txn.txn_dir, data()).has_value());
  EXPECT_FALSE(fs::exists(kept_copy_path(data(), txn.txn_dir, 0)));
  EXPECT_TRUE(fs::is_directory(txn.txn_dir / "FILES"));
}

TEST_F(TxnFixture, CommittedStateIsReadTrimmed) {
  RequestTxn txn = begin("r.IN", "x");
  // Only surrounding whitespace is dropped; the rest must match exactly, so "committed!" does not
  // count.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"committed", true}, {" committed\r\n", true}, {"pending", false}, {"committed!", false}};
  for (const auto& [state, committed] : cases) {
    ASSERT_TRUE(platform::write_file(txn.txn_dir / "STATE", state).has_value());
    EXPECT_EQ(txn_is_committed(txn), committed) << state;
  }
  // A missing STATE reads as not committed.
  fs::remove(txn.txn_dir / "STATE");
  EXPECT_FALSE(txn_is_committed(txn));
}

TEST_F(TxnFixture, DropRemovesTheRootWithItsLastFolder) {
  RequestTxn a = begin("a.IN", "1");
  RequestTxn b = begin("b.IN", "2");
  // The second transaction still has its folder under the root, so the root must outlive the first
  // discard.
  ASSERT_TRUE(txn_discard(a.txn_dir, data()).has_value());
  EXPECT_TRUE(fs::exists(box() / ".QOR_TXN"));
  ASSERT_TRUE(txn_discard(b.txn_dir, data()).has_value());
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
}

TEST_F(TxnFixture, WriteViaTmpNeverWritesThroughALeftLink) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  write_data("victim", "keep");
  const fs::path target = box() / "x.ANS";
  // x.TMP is the temporary name used for x.ANS. Writing through the link left there would put the
  // answer into the data directory's file.
  fs::create_symlink(data() / "victim", box() / "x.TMP");
  ASSERT_TRUE(write_via_tmp(target, as_bytes("answer")).has_value());
  EXPECT_EQ(data_text("victim"), "keep");
  EXPECT_EQ(read_text(target), "answer");
}

// A line a client put into FILES does not count as a saved copy, and a list cut short never makes
// a new copy take the number of a registered one.
TEST_F(TxnFixture, SnapshotTrustsOnlyRegisteredLines) {
  RequestTxn txn = begin("r.IN", "x");
  write_data("A.DAT", "old A");
  write_data("B.DAT", "old B");
  // This line takes index 0 without being registered, so A.DAT is still copied, under number 1.
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "FILES", "1 A.DAT\n"));
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 1)), "old A");
  // Counting the lines of the emptied list would give 0 again; B.DAT gets 2, the number after the
  // registered copy.
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "FILES", ""));
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "B.DAT").has_value());
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 1)), "old A");
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 2)), "old B");
  write_data("A.DAT", "new A");
  write_data("B.DAT", "new B");
  // Both files come back although FILES was emptied after A.DAT was saved.
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("A.DAT"), "old A");
  EXPECT_EQ(data_text("B.DAT"), "old B");
}

}  // namespace
}  // namespace qor
