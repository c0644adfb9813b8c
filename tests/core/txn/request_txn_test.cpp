/*
 * Exercises the request transaction code against real folders: a request gets its own folder under
 * .QOR_TXN in the box, data files are copied there before they change, and the outcome is either a
 * delivered answer or a rollback. Most tests run through TxnFixture, whose begin() opens a
 * transaction; snapshot_files or add_page_snapshot then record old state, and txn_save_response
 * commits. From there txn_finish, rollback_txn or recover_all_txns settles the folder. The later
 * tests alter files in the box by hand and check that a registry kept in the data directory, not
 * the box's own files, decides what is restored or answered.
 */
#include "core/txn/request_txn.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using testing::TempFolder;

// A file that cannot be read comes back as a marker instead of an empty string, so a comparison
// with "" proves that the file exists and is empty, and a missing file shows up in the failure
// text.
std::string read_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? std::string(as_chars(*bytes)) : std::string("<missing>");
}

// Eight bytes, lowest first, whatever the byte order of the host: 4 gives 04 followed by seven
// zero bytes, and 258 gives 02 01 followed by six zero bytes.
Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<Byte>(v >> (8 * i)));
  return out;
}

// One full record made of a single repeated character, so a test can tell from any byte of a
// restored record which snapshot entry it came from.
Bytes record_of(char fill) { return Bytes(kExtrdRecordSize, static_cast<Byte>(fill)); }

// A page snapshot: the old record count, then (record number, old content) entries.
Bytes page_snapshot(std::uint64_t count, const std::vector<std::pair<std::uint64_t, char>>& saved) {
  // The layout is an 8-byte count, then for each entry an 8-byte record number and one whole
  // record. Entries keep the order given and duplicates are not merged, which the tests on
  // repeated records depend on.
  Bytes out = le64(count);
  for (const auto& [record, fill] : saved) {
    out += le64(record);
    out += record_of(fill);
  }
  return out;
}

// A box with its data directory and one request, as the transport leaves them.
class TxnFixture : public ::testing::Test {
 protected:
  // The box and the data directory are siblings under the temporary folder, so "../victim" from
  // data and "../outside.IN" from the box both land in tmp_, where a test can check that nothing
  // was touched.
  fs::path box() const { return tmp_.path() / "box"; }
  fs::path data() const { return tmp_.path() / "data"; }

  void SetUp() override {
    fs::create_directories(box());
    fs::create_directories(data());
  }

  // Writes the request and opens its transaction folder.
  RequestTxn begin(std::string_view name, std::string_view content) {
    // The folder name is derived from both the relative path and the content, so the bytes written
    // to disk and the bytes passed to txn_dir_path have to be the same.
    const fs::path request = tmp_.write("box/" + std::string(name), content);
    auto txn = txn_dir_path(box(), request, as_bytes(content));
    // EXPECT is used because a GoogleTest ASSERT returns without a value and does not compile in a
    // function that returns RequestTxn.
    EXPECT_TRUE(txn.has_value());
    EXPECT_TRUE(txn_begin(*txn, box(), data()).has_value());
    return *txn;
  }

  void write_data(std::string_view name, std::string_view content) {
    tmp_.write("data/" + std::string(name), content);
  }
  std::string data_text(std::string_view name) const { return read_text(data() / name); }

  // GoogleTest builds a new fixture object for each test, so no test sees the box, data files or
  // registry of another.
  TempFolder tmp_;
};

// The part after the dash is the content length in lowercase hexadecimal without padding: 255
// bytes give "ff" and empty content gives "0". The expected ids are literals, so a change to the
// hash or to its input fails here, and would also give an existing request a different folder
// name.
TEST(RequestTxnIdTest, HashOfPathAndContentWithLength) {
  struct Case {
    std::string relative;
    std::string content;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"", "", "af64724c8602eb6e-0"},
      {"a.IN", "AB", "8b566aa9a3e12b01-2"},
      {"sub/x.in", std::string(255, 'z'), "45854af4b61732de-ff"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(txn_folder_id(c.relative, as_bytes(c.content)), c.id) << c.relative;
  }
}

// A request must lie strictly below the box. The box itself, a sibling whose name merely starts
// with the same letters, and a path that leaves through ".." are refused, while a trailing slash
// on the box makes no difference.
TEST(RequestTxnIdTest, RelativePathInsideTheBoxOnly) {
  struct Case {
    fs::path box;
    fs::path request;
    std::optional<std::string> relative;
  };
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
      ASSERT_FALSE(got.has_value()) << c.request;
      EXPECT_EQ(got.error().message, "Запрос находится вне каталога обмена");
    }
  }
  // The refusal must carry through to txn_dir_path, so no transaction folder is ever named for a
  // request outside the box.
  auto outside = txn_dir_path("/srv/box", "/srv/a.IN", {});
  EXPECT_FALSE(outside.has_value());
}

TEST_F(TxnFixture, BeginReplacesAnOldFolderWhole) {
  RequestTxn txn = begin("sub/r.IN", "line");
  EXPECT_EQ(txn.txn_dir.parent_path(), box() / ".QOR_TXN");
  // Stands for what an earlier run of the same request left behind. The same path and content give
  // the same folder name, so a second begin meets this folder and must not inherit its files.
  tmp_.write("box/.QOR_TXN/" + txn.txn_dir.filename().string() + "/junk", "x");
  ASSERT_TRUE(txn_begin(txn, box(), data()).has_value());
  EXPECT_FALSE(fs::exists(txn.txn_dir / "junk"));
  EXPECT_EQ(read_text(txn.txn_dir / "REQUEST"), "sub/r.IN");
  EXPECT_EQ(read_text(txn.txn_dir / "STATE"), "pending");
  EXPECT_TRUE(fs::is_directory(txn.txn_dir / "BACKUP"));
  EXPECT_FALSE(txn_is_committed(txn));
}

// The position of a line in FILES, counted from zero, is also the eight-digit name of its copy in
// BACKUP. Every kind of line uses up a number, including page snapshots and absent files, so
// skipping any of them would pair later lines with the wrong copies.
TEST_F(TxnFixture, SnapshotListNumbersEveryLineAndListsAPathOnce) {
  RequestTxn txn = begin("r.IN", "x");
  write_data("A.DAT", "old A");
  write_data("C.DAT", "old C");
  write_data("ACNT.E", "state");
  write_data("EXTRD.DAT", "records");
  ASSERT_TRUE(add_page_snapshot(txn.txn_dir, data()).has_value());        // line 0: P EXTRD.DAT
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());  // 1
  // B.DAT does not exist, so it is listed with flag 0 and number 2 and gets no copy; C.DAT still
  // takes number 3.
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "B.DAT").has_value());  // 2, absent
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "C.DAT").has_value());  // 3
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());  // listed already
  write_data("C.DAT", "changed C");
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "C.DAT").has_value());  // the first copy stays
  // EXTRD.DAT already has a P line, but that line covers only saved records. A request for a
  // whole-file snapshot must therefore add a line of its own.
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "EXTRD.DAT").has_value());  // 4: P is no listing
  // Unlike A.DAT, which stays in the data directory after being copied, ACNT.E is gone from there
  // once its snapshot is taken, and its content is found only in BACKUP/00000005.
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "ACNT.E").has_value());     // 5: moved
  EXPECT_EQ(read_text(txn.txn_dir / "FILES"),
            "P EXTRD.DAT\n1 A.DAT\n0 B.DAT\n1 C.DAT\n1 EXTRD.DAT\n1 ACNT.E\n");
  EXPECT_EQ(read_text(txn.txn_dir / "BACKUP/00000001"), "old A");
  EXPECT_FALSE(fs::exists(txn.txn_dir / "BACKUP/00000002"));
  EXPECT_EQ(read_text(txn.txn_dir / "BACKUP/00000003"), "old C");
  EXPECT_EQ(read_text(txn.txn_dir / "BACKUP/00000005"), "state");
  EXPECT_FALSE(fs::exists(data() / "ACNT.E"));
  EXPECT_TRUE(fs::exists(data() / "A.DAT"));
  auto page = add_page_snapshot(txn.txn_dir, data());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, txn.txn_dir / "BACKUP/00000006");
}

// A list that exists but cannot be read must not be taken for an empty one. Numbering would then
// restart at 0 and could overwrite earlier copies, so both calls fail before they make a copy or
// replace the list.
TEST_F(TxnFixture, UnreadableListIsNeverRewritten) {
  RequestTxn txn = begin("r.IN", "x");
  write_data("A.DAT", "a");
  fs::create_directories(txn.txn_dir / "FILES");  // exists, cannot be read as a file
  EXPECT_FALSE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
  EXPECT_FALSE(add_page_snapshot(txn.txn_dir, data()).has_value());
  EXPECT_FALSE(fs::exists(txn.txn_dir / "BACKUP/00000000"));
  EXPECT_TRUE(fs::is_directory(txn.txn_dir / "FILES"));
}

TEST_F(TxnFixture, FinishDeliversTheSavedAnswerAndDropsTheFolder) {
  RequestTxn txn = begin("r.IN", "req");
  // An answer from an earlier request of the same name is already there, so delivery has to
  // replace an existing file.
  tmp_.write("box/r.OUT", "older answer");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer\r\n")).has_value());
  EXPECT_TRUE(txn_is_committed(txn));
  ASSERT_TRUE(txn_finish(txn, data()).has_value());
  EXPECT_EQ(read_text(box() / "r.OUT"), "answer\r\n");
  EXPECT_FALSE(fs::exists(box() / "r.ANS"));
  EXPECT_FALSE(fs::exists(box() / "r.TMP"));
  EXPECT_FALSE(fs::exists(box() / "r.IN"));
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
}

// Delivery and removal of the request are separate steps. If a client writes a new request under
// the same name in between, finishing the old transaction must not delete it, or the new request
// would be lost unprocessed.
TEST_F(TxnFixture, DeliverLeavesTheRequestAndFinishSparesANewerOne) {
  RequestTxn txn = begin("r.IN", "req");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("done")).has_value());
  ASSERT_TRUE(deliver_response(txn.request, txn.txn_dir).has_value());
  EXPECT_TRUE(fs::exists(txn.request));
  tmp_.write("box/r.IN", "a newer request");
  // The answer was already delivered above, so this also shows that finishing after a delivery
  // succeeds.
  ASSERT_TRUE(txn_finish(txn, data()).has_value());
  EXPECT_EQ(read_text(txn.request), "a newer request");
}

// Whitespace around the word is ignored, but the word itself must match exactly, and a missing
// STATE counts as not committed. This function looks only at the file in the box; recovery also
// consults the registry, as the "committed by hand" case further down shows.
TEST_F(TxnFixture, CommittedStateIsReadTrimmed) {
  RequestTxn txn = begin("r.IN", "x");
  const std::vector<std::pair<std::string, bool>> cases = {
      {"committed", true}, {" committed\r\n", true}, {"pending", false}, {"committed!", false}};
  for (const auto& [state, committed] : cases) {
    ASSERT_TRUE(platform::write_file(txn.txn_dir / "STATE", state).has_value());
    EXPECT_EQ(txn_is_committed(txn), committed) << state;
  }
  fs::remove(txn.txn_dir / "STATE");
  EXPECT_FALSE(txn_is_committed(txn));
}

// The shared root goes away only with the last folder in it. Removing it along with the first
// would destroy the transaction of the other request.
TEST_F(TxnFixture, DropRemovesTheRootWithItsLastFolder) {
  RequestTxn a = begin("a.IN", "1");
  RequestTxn b = begin("b.IN", "2");
  ASSERT_TRUE(txn_discard(a.txn_dir, data()).has_value());
  EXPECT_TRUE(fs::exists(box() / ".QOR_TXN"));
  ASSERT_TRUE(txn_discard(b.txn_dir, data()).has_value());
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
}

// The temporary name is the target with its extension replaced, x.ANS to x.TMP. Opening a link
// left under that name for writing would change the file it points to, so the link must be
// replaced instead of followed.
TEST_F(TxnFixture, WriteViaTmpNeverWritesThroughALeftLink) {
  write_data("victim", "keep");
  const fs::path target = box() / "x.ANS";
  fs::create_symlink(data() / "victim", box() / "x.TMP");
  ASSERT_TRUE(write_via_tmp(target, as_bytes("answer")).has_value());
  EXPECT_EQ(data_text("victim"), "keep");
  EXPECT_EQ(read_text(target), "answer");
}

// A line is one flag character, a blank, then the path up to the line end, so "A B.DAT" keeps its
// inner blank. A trailing carriage return is dropped, a last line without a newline counts, and an
// unknown flag such as "?" reads as kAbsent. One bad line rejects the whole list: a missing blank,
// text that is not UTF-8, or a path that climbs out, with a backslash counting as a separator too.
TEST_F(TxnFixture, SnapshotListParsing) {
  struct Case {
    std::string text;
    std::optional<std::vector<SnapshotEntry>> entries;
    std::string error;
  };
  using F = SnapshotFlag;
  const std::vector<Case> cases = {
      {"1 A B.DAT\r\n0 X\nP EXTRD.DAT\n? Y",
       std::vector<SnapshotEntry>{{"A B.DAT", 0, F::kExisted},
                                  {"X", 1, F::kAbsent},
                                  {"EXTRD.DAT", 2, F::kPage},
                                  {"Y", 3, F::kAbsent}},
       ""},
      {"1 A\nnoblank\n", std::nullopt, "Повреждён список снимков транзакции"},
      {"1 A\n1 sub/../../x\n", std::nullopt, "Небезопасный путь в снимке транзакции"},
      {"1 A\n1 ..\\x\n", std::nullopt, "Небезопасный путь в снимке транзакции"},
      {"1 \xFF\xFE\n", std::nullopt, "Повреждён список снимков транзакции"},
      {"", std::vector<SnapshotEntry>{}, ""},
  };
  RequestTxn txn = begin("r.IN", "x");
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::write_file(txn.txn_dir / "FILES", c.text).has_value());
    auto got = read_snapshot_list(txn.txn_dir);
    if (c.entries) {
      EXPECT_EQ(got, *c.entries) << c.text;
    } else {
      ASSERT_FALSE(got.has_value()) << c.text;
      EXPECT_EQ(got.error().message, c.error) << c.text;
    }
  }
  // No list means that nothing was saved yet, which is a valid state and gives an empty result,
  // not an error.
  fs::remove(txn.txn_dir / "FILES");
  EXPECT_EQ(read_snapshot_list(txn.txn_dir), std::vector<SnapshotEntry>{});
}

TEST_F(TxnFixture, RollbackPutsFilesBackByteForByte) {
  RequestTxn txn = begin("r.IN", "x");
  // The explicit length of 9 keeps the zero byte and what follows it; without it the string would
  // end after "old" and the test would not cover binary content.
  write_data("KEPT.DAT", std::string("old\0bytes", 9));
  write_data("GONE.DAT", "old gone");
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "KEPT.DAT").has_value());
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "GONE.DAT").has_value());
  // Neither the file nor its folder exists yet. The snapshot records that absence, and this is
  // what lets the rollback delete the file the request creates later.
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "sub/NEW.DAT").has_value());
  write_data("KEPT.DAT", "changed");
  fs::remove(data() / "GONE.DAT");
  write_data("sub/NEW.DAT", "made by the request");
  // Occupies the temporary name that a rollback of KEPT.DAT uses, as an interrupted run would
  // leave it. The new run has to overwrite it and leave nothing behind.
  write_data("KEPT.QOR-ROLLBACK", "left by a cut rollback");
  ASSERT_TRUE(rollback_txn(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("KEPT.DAT"), std::string("old\0bytes", 9));
  EXPECT_EQ(data_text("GONE.DAT"), "old gone");
  EXPECT_FALSE(fs::exists(data() / "sub/NEW.DAT"));
  EXPECT_FALSE(fs::exists(data() / "KEPT.QOR-ROLLBACK"));
  // The copies are not consumed: a rollback cut short runs again.
  write_data("KEPT.DAT", "changed again");
  ASSERT_TRUE(rollback_txn(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("KEPT.DAT"), std::string("old\0bytes", 9));
}

TEST_F(TxnFixture, RollbackChangesNothingWhenACopyIsMissing) {
  RequestTxn txn = begin("r.IN", "x");
  write_data("FIRST.DAT", "old first");
  write_data("SECOND.DAT", "old second");
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "FIRST.DAT").has_value());
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "SECOND.DAT").has_value());
  write_data("FIRST.DAT", "new first");
  write_data("SECOND.DAT", "new second");
  // Number 00000000 is the copy of FIRST.DAT. The copy of SECOND.DAT is intact, yet SECOND.DAT
  // must stay changed as well: all copies are checked before the first file is written, so a
  // failed rollback does not leave a mix of old and new files.
  fs::remove(txn.txn_dir / "BACKUP/00000000");
  EXPECT_FALSE(rollback_txn(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("SECOND.DAT"), "new second");
  EXPECT_EQ(data_text("FIRST.DAT"), "new first");
}

// The registry, not FILES, says what is put back: a registered file outside the data directory
// comes back, lines a client added do nothing.
TEST_F(TxnFixture, RollbackFollowsTheRegistryNotTheListInTheBox) {
  RequestTxn txn = begin("r.IN", "x");
  const fs::path outside = tmp_.write("outside/F.RPT", "old form");
  write_data("A.DAT", "old");
  write_data("ACNT.A4Z", "chart");
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), outside.string()).has_value());
  write_data("A.DAT", "new");
  ASSERT_TRUE(platform::write_file(outside, "new form").has_value());
  const std::string listed = read_text(txn.txn_dir / "FILES");
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "FILES", listed + "0 ACNT.A4Z\n1 B.DAT\n"));
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "BACKUP/00000003", "forged"));
  ASSERT_TRUE(rollback_txn(txn.txn_dir, data()).has_value());
  EXPECT_EQ(read_text(outside), "old form");
  EXPECT_EQ(data_text("A.DAT"), "old");
  EXPECT_EQ(data_text("ACNT.A4Z"), "chart");
  EXPECT_FALSE(fs::exists(data() / "B.DAT"));
}

// A line a client put into FILES does not count as a saved copy, and a list cut short never makes
// a new copy take the number of a registered one.
TEST_F(TxnFixture, SnapshotTrustsOnlyRegisteredLines) {
  RequestTxn txn = begin("r.IN", "x");
  write_data("A.DAT", "old A");
  write_data("B.DAT", "old B");
  // The line claims that A.DAT is already saved. Believing it would skip the copy and leave
  // nothing to restore, so A.DAT is copied anyway, under number 1 because the false line takes up
  // 0.
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "FILES", "1 A.DAT\n"));
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
  EXPECT_EQ(read_text(txn.txn_dir / "BACKUP/00000001"), "old A");
  // With the list emptied, counting its lines alone would give B.DAT number 0, and the next file
  // number 1, which already holds the old A.DAT. The registered numbers count as well, so B.DAT
  // gets 2.
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "FILES", ""));
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "B.DAT").has_value());
  EXPECT_EQ(read_text(txn.txn_dir / "BACKUP/00000001"), "old A");
  EXPECT_EQ(read_text(txn.txn_dir / "BACKUP/00000002"), "old B");
  write_data("A.DAT", "new A");
  write_data("B.DAT", "new B");
  ASSERT_TRUE(rollback_txn(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("A.DAT"), "old A");
  EXPECT_EQ(data_text("B.DAT"), "old B");
}

TEST_F(TxnFixture, PageSnapshotsPutRecordsBackAndCutAddedOnes) {
  // Four records at the start; records 1 and 2 overwritten, 1 twice (two snapshots), two added.
  std::string now(6 * kExtrdRecordSize, 'n');
  write_data("EXTRD.DAT", now);
  RequestTxn txn = begin("r.IN", "x");
  // Each call returns the path where the snapshot belongs; the test then fills both files itself
  // to control which records they hold.
  auto first = add_page_snapshot(txn.txn_dir, data());
  auto second = add_page_snapshot(txn.txn_dir, data());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(platform::write_file(*first, page_snapshot(4, {{1, 'a'}, {2, 'b'}})).has_value());
  // The later snapshot saw record 1 already changed, and saved a record past the old count.
  ASSERT_TRUE(platform::write_file(*second, page_snapshot(4, {{1, 'x'}, {5, 'y'}})).has_value());
  ASSERT_TRUE(rollback_txn(txn.txn_dir, data()).has_value());
  // The old count 4 cuts the six records to four, and the saved record 5 is not written back
  // because it lies past that count. Record 1 takes 'a' from the first snapshot, not 'x' from the
  // second, since the earliest copy holds the true old content. The records end up as n, a, b, n.
  std::string expected(4 * kExtrdRecordSize, 'n');
  expected.replace(kExtrdRecordSize, kExtrdRecordSize, kExtrdRecordSize, 'a');
  expected.replace(2 * kExtrdRecordSize, kExtrdRecordSize, kExtrdRecordSize, 'b');
  EXPECT_EQ(data_text("EXTRD.DAT"), expected);
}

TEST_F(TxnFixture, PageSnapshotEdgeCases) {
  const fs::path snap = tmp_.write("snap", "");
  // Within one snapshot the earliest entry of a record wins.
  write_data("E.DAT", std::string(2 * kExtrdRecordSize, 'n'));
  Bytes twice = page_snapshot(2, {{0, 'o'}, {0, 'p'}});
  twice.append(10, 0);  // a short tail is ignored
  ASSERT_TRUE(platform::write_file(snap, twice).has_value());
  ASSERT_TRUE(restore_rollback_records(data() / "E.DAT", snap).has_value());
  EXPECT_EQ(data_text("E.DAT"),
            std::string(kExtrdRecordSize, 'o') + std::string(kExtrdRecordSize, 'n'));
  // A negative count cuts everything; a short header or a missing target does nothing.
  ASSERT_TRUE(platform::write_file(snap, le64(~std::uint64_t{0})).has_value());
  // The eight 0xFF bytes written above read as -1 when taken as a signed number. The file is
  // emptied but not deleted.
  ASSERT_TRUE(restore_rollback_records(data() / "E.DAT", snap).has_value());
  EXPECT_EQ(data_text("E.DAT"), "");
  write_data("E.DAT", "abc");
  // Five bytes cannot hold the 8-byte count. Such a snapshot is treated as holding nothing to
  // restore, and the call still succeeds.
  ASSERT_TRUE(platform::write_file(snap, "short").has_value());
  ASSERT_TRUE(restore_rollback_records(data() / "E.DAT", snap).has_value());
  EXPECT_EQ(data_text("E.DAT"), "abc");
  ASSERT_TRUE(platform::write_file(snap, page_snapshot(1, {{0, 'o'}})).has_value());
  // Restoring records needs an existing target; creating one would leave a file with only some of
  // its records.
  ASSERT_TRUE(restore_rollback_records(data() / "MISSING.DAT", snap).has_value());
  EXPECT_FALSE(fs::exists(data() / "MISSING.DAT"));
}

TEST_F(TxnFixture, RecoveryWithoutLeftoversCreatesNothing) {
  EXPECT_EQ(recover_all_txns(box(), data()), 0u);
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
}

TEST_F(TxnFixture, RecoveryAnswersCommittedAndRollsBackPending) {
  write_data("A.DAT", "old");
  // Committed, request still there: answered, request removed.
  RequestTxn done = begin("done.IN", "d");
  ASSERT_TRUE(txn_save_response(done, data(), as_bytes("saved answer")).has_value());
  // Committed, request already gone: still answered.
  RequestTxn gone = begin("gone.IN", "g");
  ASSERT_TRUE(txn_save_response(gone, data(), as_bytes("gone answer")).has_value());
  fs::remove(gone.request);
  // Committed, a newer request of the same name waits: answered, the new request stays.
  RequestTxn newer = begin("newer.IN", "n");
  ASSERT_TRUE(txn_save_response(newer, data(), as_bytes("old answer")).has_value());
  tmp_.write("box/newer.IN", "n2");
  // Pending: rolled back, request stays to run again.
  RequestTxn pending = begin("sub/pending.IN", "p");
  ASSERT_TRUE(snapshot_files(pending.txn_dir, data(), "A.DAT").has_value());
  write_data("A.DAT", "half done");
  // Emptied by hand: removed.
  tmp_.write("box/.QOR_TXN/empty/x", "");
  fs::remove(box() / ".QOR_TXN/empty/x");
  // Not folders: passed over.
  tmp_.write("box/.QOR_TXN/stray-file", "");
  // The link points at the real data directory. Treating it as a leftover folder and clearing it
  // would delete the data files.
  fs::create_directory_symlink(data(), box() / ".QOR_TXN/link");

  // Five folders are settled: done, gone, newer, pending and the empty one. The stray file and the
  // link are not counted.
  ASSERT_EQ(recover_all_txns(box(), data()), 5u);
  EXPECT_EQ(read_text(box() / "done.OUT"), "saved answer");
  EXPECT_FALSE(fs::exists(done.request));
  EXPECT_EQ(read_text(box() / "gone.OUT"), "gone answer");
  EXPECT_EQ(read_text(box() / "newer.OUT"), "old answer");
  EXPECT_EQ(read_text(box() / "newer.IN"), "n2");
  EXPECT_EQ(data_text("A.DAT"), "old");
  EXPECT_EQ(read_text(box() / "sub/pending.IN"), "p");
  EXPECT_FALSE(fs::exists(box() / "sub/pending.OUT"));
  for (const RequestTxn* t : {&done, &gone, &newer, &pending}) {
    EXPECT_FALSE(fs::exists(t->txn_dir));
  }
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN/empty"));
  EXPECT_TRUE(fs::exists(data() / "A.DAT"));  // the link was not followed
}

// These folders are written by hand and never pass through txn_begin. Each would make recovery
// write, delete or answer somewhere it must not, or has a list that cannot be parsed. All of them
// must be moved aside with one notice each, and none may stop the pass.
TEST_F(TxnFixture, UnsafeLeftoversAreSetAsideAndTheRestSettled) {
  struct Case {
    std::string name;
    std::string request;  // REQUEST content
    std::string state;
    std::string files;  // FILES content; empty: none
  };
  const std::vector<Case> cases = {
      {"climbing-request", "../outside.IN", "committed", ""},
      {"absolute-request", "/etc/outside.IN", "committed", ""},
      {"climbing-file", "r.IN", "pending", "1 ../victim\n"},
      {"absolute-file", "r.IN", "pending", "0 " + (tmp_.path() / "victim").string() + "\n"},
      {"damaged-list", "r.IN", "pending", "1 A.DAT\nno-blank-here\n"},
      {"not-utf8-list", "r.IN", "pending", "1 \xC0\xAF\n"},
      {"through-a-link", "link/outside.IN", "committed", ""},
      {"no-such-folder", "nowhere/r.IN", "committed", ""},
  };
  // Makes "link/outside.IN" look like a path inside the box although it resolves to the file next
  // to it, so checking the text of the path for ".." would not be enough.
  fs::create_directory_symlink(tmp_.path(), box() / "link");
  tmp_.write("victim", "keep");
  tmp_.write("outside.IN", "keep");
  write_data("A.DAT", "current");
  for (const auto& c : cases) {
    const std::string dir = "box/.QOR_TXN/" + c.name + "/";
    tmp_.write(dir + "REQUEST", c.request);
    tmp_.write(dir + "STATE", c.state);
    tmp_.write(dir + "RESPONSE.ANS", "answer");
    tmp_.write(dir + "BACKUP/00000000", "copy");
    if (!c.files.empty()) tmp_.write(dir + "FILES", c.files);
  }
  // A sound folder beside them is still settled.
  RequestTxn sound = begin("ok.IN", "q");
  ASSERT_TRUE(txn_save_response(sound, data(), as_bytes("fine")).has_value());

  std::vector<std::string> notices;
  auto count = recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
  ASSERT_TRUE(count.has_value()) << count.error().message;
  // Folders set aside count as handled too: eight cases and the sound one make nine, while notices
  // come only from the eight.
  EXPECT_EQ(*count, cases.size() + 1);
  EXPECT_EQ(notices.size(), cases.size());
  for (const auto& c : cases) {
    EXPECT_TRUE(fs::exists(box() / ".QOR_TXN-SET-ASIDE" / c.name / "REQUEST")) << c.name;
  }
  EXPECT_EQ(read_text(tmp_.path() / "victim"), "keep");
  EXPECT_EQ(read_text(tmp_.path() / "outside.IN"), "keep");
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside.OUT"));
  EXPECT_EQ(data_text("A.DAT"), "current");
  EXPECT_EQ(read_text(box() / "ok.OUT"), "fine");
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
  // Set aside for good: no later pass meets them again.
  EXPECT_EQ(recover_all_txns(box(), data()), 0u);

  // A second unsafe folder of the same name does not overwrite the first one set aside.
  tmp_.write("box/.QOR_TXN/damaged-list/REQUEST", "r.IN");
  tmp_.write("box/.QOR_TXN/damaged-list/FILES", "junk");
  // The name is taken in the set-aside folder, so the newcomer gets the suffix ".1" and the
  // earlier evidence stays as it was.
  EXPECT_EQ(recover_all_txns(box(), data()), 1u);
  EXPECT_TRUE(fs::exists(box() / ".QOR_TXN-SET-ASIDE/damaged-list.1/FILES"));
  EXPECT_EQ(read_text(box() / ".QOR_TXN-SET-ASIDE/damaged-list/FILES"), "1 A.DAT\nno-blank-here\n");
}

TEST_F(TxnFixture, LinkedRootIsSetAsideNotFollowed) {
  tmp_.write("elsewhere/keep/file", "keep");
  fs::create_directory_symlink(tmp_.path() / "elsewhere", box() / ".QOR_TXN");
  std::vector<std::string> notices;
  // The link is moved out of the way as a whole, with one notice. Nothing behind it is examined,
  // so the count of settled folders stays 0.
  EXPECT_EQ(recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); }),
            0u);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(read_text(tmp_.path() / "elsewhere/keep/file"), "keep");
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
  // A link put back in place is replaced by a folder of its own when a request opens one.
  fs::create_directory_symlink(tmp_.path() / "elsewhere", box() / ".QOR_TXN");
  RequestTxn txn = begin("r.IN", "x");
  EXPECT_FALSE(fs::is_symlink(box() / ".QOR_TXN"));
  EXPECT_TRUE(fs::exists(txn.txn_dir / "REQUEST"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "elsewhere" / txn.txn_dir.filename()));
}

// A folder that looks genuine in every file of the box but was never registered: its copy of the
// chart must not reach the base.
TEST_F(TxnFixture, ForgedFolderIsSetAsideAndTheBaseKept) {
  write_data("ACNT.A4Z", "the chart");
  tmp_.write("box/r.IN", "x");
  // Uses the real naming function, so the folder name matches the request's path and content
  // exactly and only the missing registration gives it away.
  auto txn = txn_dir_path(box(), box() / "r.IN", as_bytes("x"));
  ASSERT_TRUE(txn);
  const std::string dir = "box/.QOR_TXN/" + txn->txn_dir.filename().string() + "/";
  tmp_.write(dir + "REQUEST", "r.IN");
  tmp_.write(dir + "STATE", "pending");
  tmp_.write(dir + "FILES", "1 ACNT.A4Z\n");
  tmp_.write(dir + "BACKUP/00000000", "the client's chart");
  // A genuine pending transaction next to the forged one shows that the pass carries on: A.DAT is
  // rolled back in the same run, and the count is 2.
  RequestTxn sound = begin("ok.IN", "q");
  write_data("A.DAT", "old");
  ASSERT_TRUE(snapshot_files(sound.txn_dir, data(), "A.DAT").has_value());
  write_data("A.DAT", "half done");

  std::vector<std::string> notices;
  auto count = recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 2u);
  EXPECT_EQ(data_text("ACNT.A4Z"), "the chart");
  EXPECT_EQ(data_text("A.DAT"), "old");
  ASSERT_EQ(notices.size(), 1u);
  // The notice must give the reason, here that the folder was not created by this server, and not
  // just report a failure.
  EXPECT_NE(notices[0].find("папка создана не этим сервером"), std::string::npos) << notices[0];
  EXPECT_TRUE(fs::exists(box() / ".QOR_TXN-SET-ASIDE" / txn->txn_dir.filename() / "FILES"));
  EXPECT_EQ(read_text(box() / "r.IN"), "x");
  EXPECT_FALSE(fs::exists(data() / "_TXNREG_.QOR"));  // nothing left registered
}

// Registered folders whose files in the box were changed after the fact, or left half made by a
// crash. A folder that cannot be undone is set aside without touching the data file; recovery
// goes on either way.
TEST_F(TxnFixture, RegisteredFoldersAreUndoneOnlyFromCopiesThatMatch) {
  struct Case {
    std::string name;
    // Runs after the snapshot is taken and A.DAT has become "half done", so it can alter the
    // folder, or the data file, as a crash or a client would.
    std::function<void(const RequestTxn&)> change;
    bool set_aside;
    std::string data_after;
  };
  // An ASSERT that fails in here leaves only the lambda; the test is marked failed but goes on.
  const auto write_in = [](const RequestTxn& t, std::string_view file, std::string_view text) {
    ASSERT_TRUE(platform::write_file(t.txn_dir / file, text).has_value());
  };
  // "new" is as long as "old", so comparing sizes alone would accept the swapped copy. Emptying
  // FILES or changing REQUEST does no harm because the registry holds what the rollback needs. A
  // commit written by hand has no registered answer behind it, so the folder is rolled back like a
  // pending one and no r.OUT appears.
  const std::vector<Case> cases = {
      {"copy swapped", [&](const RequestTxn& t) { write_in(t, "BACKUP/00000000", "new"); }, true,
       "half done"},
      {"copy one byte longer", [&](const RequestTxn& t) { write_in(t, "BACKUP/00000000", "old!"); },
       true, "half done"},
      {"copy missing", [](const RequestTxn& t) { fs::remove(t.txn_dir / "BACKUP/00000000"); }, true,
       "half done"},
      // A crash after the copy was registered and before it was made: the file is unchanged.
      {"copy never made",
       [this](const RequestTxn& t) {
         // With no copy to restore from, recovery can succeed only because A.DAT still has its
         // registered content. The "copy missing" case differs only in that the file has changed,
         // and there the folder is set aside.
         fs::remove(t.txn_dir / "BACKUP/00000000");
         write_data("A.DAT", "old");
       },
       false, "old"},
      {"list emptied", [&](const RequestTxn& t) { write_in(t, "FILES", ""); }, false, "old"},
      {"REQUEST removed", [](const RequestTxn& t) { fs::remove(t.txn_dir / "REQUEST"); }, false,
       "old"},
      {"REQUEST renamed", [&](const RequestTxn& t) { write_in(t, "REQUEST", "other.IN"); }, false,
       "old"},
      {"committed by hand",
       [&](const RequestTxn& t) {
         write_in(t, "STATE", "committed");
         write_in(t, "RESPONSE.ANS", "forged answer");
       },
       false, "old"},
  };
  for (const auto& c : cases) {
    write_data("A.DAT", "old");
    // Each round uses the same path and content and so the same folder name, which also shows that
    // a settled folder can be opened again.
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "A.DAT").has_value());
    write_data("A.DAT", "half done");
    c.change(txn);
    std::vector<std::string> notices;
    auto count =
        recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
    ASSERT_TRUE(count.has_value()) << c.name << ": " << count.error().message;
    EXPECT_EQ(*count, 1u) << c.name;
    EXPECT_EQ(data_text("A.DAT"), c.data_after) << c.name;
    EXPECT_FALSE(fs::exists(txn.txn_dir)) << c.name;
    EXPECT_EQ(read_text(txn.request), "x") << c.name;  // left to run again
    EXPECT_FALSE(fs::exists(box() / "r.OUT")) << c.name;
    ASSERT_EQ(notices.size(), c.set_aside ? 1u : 0u) << c.name;
    if (c.set_aside) {
      EXPECT_NE(notices[0].find("файлы данных оставлены как есть"), std::string::npos)
          << notices[0];
    }
    EXPECT_FALSE(fs::exists(data() / "_TXNREG_.QOR")) << c.name;
    // Clears the set-aside folder so that the next round does not meet a taken name.
    fs::remove_all(box() / ".QOR_TXN-SET-ASIDE");
  }
}

// A committed folder whose saved answer is gone: its changes stay, the request never runs again.
TEST_F(TxnFixture, CommittedFolderWithoutItsAnswerIsSetAsideAndItsRequestRenamed) {
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  // Without the saved answer there is nothing to deliver, but the data changes are committed and
  // must not be undone. Leaving r.IN in place would apply them a second time, so it is renamed to
  // r.BAD with its content kept.
  fs::remove(txn.txn_dir / "RESPONSE.ANS");
  RequestTxn other = begin("o.IN", "y");
  ASSERT_TRUE(txn_save_response(other, data(), as_bytes("other answer")).has_value());
  std::vector<std::string> notices;
  auto count = recover_all_txns(box(), data(), [&](const std::string& n) { notices.push_back(n); });
  ASSERT_TRUE(count.has_value()) << count.error().message;
  EXPECT_EQ(*count, 2u);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(fs::exists(txn.request));
  EXPECT_EQ(read_text(box() / "r.BAD"), "x");
  EXPECT_EQ(read_text(box() / "o.OUT"), "other answer");
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
}

// The registered request gets the answer, whatever REQUEST says now.
TEST_F(TxnFixture, CommittedFolderAnswersTheRegisteredRequest) {
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  // Points the folder at another client's request. Following it would overwrite victim.OUT and
  // leave r.IN unanswered.
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "REQUEST", "victim.IN").has_value());
  tmp_.write("box/victim.OUT", "victim's answer");
  EXPECT_EQ(recover_all_txns(box(), data()), 1u);
  EXPECT_EQ(read_text(box() / "r.OUT"), "answer");
  EXPECT_EQ(read_text(box() / "victim.OUT"), "victim's answer");
  EXPECT_FALSE(fs::exists(txn.request));
}

// A live finish, too, delivers only the registered answer.
TEST_F(TxnFixture, FinishRefusesAnAnswerChangedInTheBox) {
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  ASSERT_TRUE(platform::write_file(txn.txn_dir / "RESPONSE.ANS", "forged").has_value());
  // The check on the answer comes before delivery, so a mismatch makes the call fail with no r.OUT
  // written, instead of sending the changed text to the client.
  EXPECT_FALSE(txn_finish(txn, data()).has_value());
  EXPECT_FALSE(fs::exists(box() / "r.OUT"));
}

}  // namespace
}  // namespace qor
