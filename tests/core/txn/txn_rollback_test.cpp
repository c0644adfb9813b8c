#include "core/txn/txn_rollback.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/txn/txn_fixture.hpp"
#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_recovery.hpp"
#include "platform/fs.hpp"
#include "shared/hash.hpp"
#include "support/skips.hpp"
#include "support/txn_probe.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using txn_testing::read_text;
using txn_testing::TxnFixture;

Bytes le64(std::uint64_t v) {
  Bytes out;
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<Byte>(v >> (8 * i)));
  return out;
}

Bytes record_of(char fill) { return Bytes(kExtrdRecordSize, static_cast<Byte>(fill)); }

// A page snapshot: the old record count, then (record number, old content) entries.
Bytes page_snapshot(std::uint64_t count, const std::vector<std::pair<std::uint64_t, char>>& saved) {
  Bytes out = le64(count);
  for (const auto& [record, fill] : saved) {
    out += le64(record);
    out += record_of(fill);
  }
  return out;
}

TEST_F(TxnFixture, RollbackPutsFilesBackByteForByte) {
  RequestTxn txn = begin("r.IN", "x");
  write_data("KEPT.DAT", std::string("old\0bytes", 9));
  write_data("GONE.DAT", "old gone");
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "KEPT.DAT").has_value());
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "GONE.DAT").has_value());
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "sub/NEW.DAT").has_value());
  write_data("KEPT.DAT", "changed");
  fs::remove(data() / "GONE.DAT");
  write_data("sub/NEW.DAT", "made by the request");
  write_data("KEPT.QOR-ROLLBACK", "left by a cut rollback");
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("KEPT.DAT"), std::string("old\0bytes", 9));
  EXPECT_EQ(data_text("GONE.DAT"), "old gone");
  EXPECT_FALSE(fs::exists(data() / "sub/NEW.DAT"));
  EXPECT_FALSE(fs::exists(data() / "KEPT.QOR-ROLLBACK"));
  // The copies are not consumed: a rollback cut short runs again.
  write_data("KEPT.DAT", "changed again");
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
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
  fs::remove(kept_copy_path(data(), txn.txn_dir, 0));
  EXPECT_FALSE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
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
  tmp_.write("box/.QOR_TXN/" + txn.txn_dir.filename().string() + "/BACKUP/00000003", "forged");
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(read_text(outside), "old form");
  EXPECT_EQ(data_text("A.DAT"), "old");
  EXPECT_EQ(data_text("ACNT.A4Z"), "chart");
  EXPECT_FALSE(fs::exists(data() / "B.DAT"));
}

TEST_F(TxnFixture, PageSnapshotsPutRecordsBackAndCutAddedOnes) {
  // Four records at the start; records 1 and 2 overwritten, 1 twice (two snapshots), two added.
  std::string now(6 * kExtrdRecordSize, 'n');
  write_data("EXTRD.DAT", now);
  RequestTxn txn = begin("r.IN", "x");
  auto first = add_page_snapshot(txn.txn_dir, data());
  auto second = add_page_snapshot(txn.txn_dir, data());
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(platform::write_file(*first, page_snapshot(4, {{1, 'a'}, {2, 'b'}})).has_value());
  // The later snapshot saw record 1 already changed, and saved a record past the old count.
  ASSERT_TRUE(platform::write_file(*second, page_snapshot(4, {{1, 'x'}, {5, 'y'}})).has_value());
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  std::string expected(4 * kExtrdRecordSize, 'n');
  expected.replace(kExtrdRecordSize, kExtrdRecordSize, kExtrdRecordSize, 'a');
  expected.replace(2 * kExtrdRecordSize, kExtrdRecordSize, kExtrdRecordSize, 'b');
  EXPECT_EQ(data_text("EXTRD.DAT"), expected);
}

// The page snapshot is the one kept beside the registry: one a client puts where an earlier
// server kept it, in the box, is never read, however many records it claims the file had. A
// folder of an earlier server, whose snapshot lay in the box, is undone without one that claims
// more records than the file has.
TEST_F(TxnFixture, PageSnapshotsComeOnlyFromBesideTheRegistry) {
  write_data("EXTRD.DAT", std::string(2 * kExtrdRecordSize, 'n'));
  RequestTxn txn = begin("r.IN", "x");
  auto page = add_page_snapshot(txn.txn_dir, data());
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(*page, kept_copy_path(data(), txn.txn_dir, 0));
  ASSERT_TRUE(platform::write_file(*page, page_snapshot(1, {{0, 'o'}})).has_value());
  const std::string planted =
      "box/.QOR_TXN/" + txn.txn_dir.filename().string() + "/BACKUP/00000000";
  tmp_.write(planted, as_chars(page_snapshot(std::uint64_t{1} << 50, {{1, 'c'}})));
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("EXTRD.DAT"), std::string(kExtrdRecordSize, 'o'));

  write_data("EXTRD.DAT", std::string(2 * kExtrdRecordSize, 'n'));
  ASSERT_TRUE(
      platform::write_file(data() / "_TXNREG_.QOR",
                           fmt::format("T {0} r.IN\nB {0} 0 P 0 0000000000000000 EXTRD.DAT\n",
                                       txn.txn_dir.filename().string()))
          .has_value());
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("EXTRD.DAT"), std::string(2 * kExtrdRecordSize, 'n'));
}

// A folder of an earlier server (T, its copies hashed in its BACKUP in the box) with a page
// snapshot: its whole copies are put back and its appended file cut whatever the snapshot holds;
// the snapshot is applied only when it has the shape of one and its count and every record lie
// within EXTRD.DAT; recovery then sets the folder aside with a notice that says which.
TEST_F(TxnFixture, EarlierServersFolderWithPageSnapshotIsUndoneFromItsCopies) {
  const std::string extrd_now = std::string(3 * kExtrdRecordSize, 'n');
  const std::string record = std::string(kExtrdRecordSize, 'n');
  const auto filled = [](char fill) { return std::string(kExtrdRecordSize, fill); };
  struct Case {
    const char* name;
    Bytes snapshot;
    std::optional<std::string> applied;  // EXTRD.DAT after it, when it is applied
  };
  Bytes long_by_one = page_snapshot(3, {{1, 'o'}});
  long_by_one.push_back(0);
  const std::vector<Case> cases = {
      {"well formed", page_snapshot(2, {{1, 'o'}, {0, 'p'}}), filled('p') + filled('o')},
      {"no entry, only a count", le64(1), record},
      {"a byte too long", long_by_one, std::nullopt},
      {"a record past the file", page_snapshot(3, {{1, 'o'}, {3, 'p'}}), std::nullopt},
      {"more records than the file", page_snapshot(4, {{1, 'o'}}), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(box() / ".QOR_TXN");
    fs::remove_all(box() / kTxnSetAsideRootName);
    write_data("A.DAT", "new chart");
    write_data("EXTRD.DAT", extrd_now);
    RequestTxn txn = begin("r.IN", "x");
    const std::string id = txn.txn_dir.filename().string();
    const std::string copy = "old chart";
    ASSERT_TRUE(platform::create_directories(txn.txn_dir / "BACKUP"));
    ASSERT_TRUE(platform::write_file(txn.txn_dir / "BACKUP" / "00000000", std::string_view(copy)));
    ASSERT_TRUE(platform::write_file(txn.txn_dir / "BACKUP" / "00000001", c.snapshot));
    ASSERT_TRUE(platform::write_file(
        data() / "_TXNREG_.QOR",
        fmt::format("T {0} r.IN\nB {0} 0 1 {1} {2:016x} A.DAT\nB {0} 1 P 0 0000000000000000 "
                    "EXTRD.DAT\n",
                    id, copy.size(), xxh3_64(copy))));
    std::vector<std::string> notices;
    auto settled = recover_txn(txn.txn_dir, data(),
                               [&](std::string_view text) { notices.emplace_back(text); });
    ASSERT_TRUE(settled.has_value()) << settled.error().message;
    EXPECT_EQ(*settled, TxnSettlement::kSetAside);
    EXPECT_EQ(data_text("A.DAT"), copy);
    EXPECT_EQ(data_text("EXTRD.DAT"), c.applied.value_or(extrd_now));
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_NE(notices[0].find("прежней версии"), std::string::npos) << notices[0];
    EXPECT_EQ(notices[0].find("не применён") == std::string::npos, c.applied.has_value())
        << notices[0];
    EXPECT_FALSE(fs::exists(txn.txn_dir));
    EXPECT_TRUE(fs::exists(box() / kTxnSetAsideRootName));
  }
}

// Only a path this server registered is a target, and never through a link: one below the data
// directory or an absolute one, with a link on the way, changes nothing.
TEST_F(TxnFixture, RollbackNeverWritesThroughALink) {
  QOR_SKIP_WITHOUT_SYMLINKS();
  const fs::path outside = tmp_.write("outside/V", "keep");
  fs::create_directory_symlink(outside.parent_path(), data() / "link");
  fs::create_directory_symlink(outside.parent_path(), tmp_.path() / "alias");
  for (const std::string& path : {std::string("link/V"), (tmp_.path() / "alias" / "V").string()}) {
    SCOPED_TRACE(path);
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), path).has_value());  // flag 1: "keep"
    ASSERT_TRUE(platform::write_file(outside, "changed").has_value());
    auto plan = plan_rollback(txn.txn_dir, data());
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->problem.has_value());
    EXPECT_NE(plan->problem->find("на пути ссылка"), std::string::npos) << *plan->problem;
    EXPECT_FALSE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
    EXPECT_EQ(read_text(outside), "changed");
    ASSERT_TRUE(txn_discard(txn.txn_dir, data()).has_value());
    ASSERT_TRUE(platform::write_file(outside, "keep").has_value());
  }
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
  ASSERT_TRUE(restore_rollback_records(data() / "E.DAT", snap).has_value());
  EXPECT_EQ(data_text("E.DAT"), "");
  write_data("E.DAT", "abc");
  ASSERT_TRUE(platform::write_file(snap, "short").has_value());
  ASSERT_TRUE(restore_rollback_records(data() / "E.DAT", snap).has_value());
  EXPECT_EQ(data_text("E.DAT"), "abc");
  ASSERT_TRUE(platform::write_file(snap, page_snapshot(1, {{0, 'o'}})).has_value());
  ASSERT_TRUE(restore_rollback_records(data() / "MISSING.DAT", snap).has_value());
  EXPECT_FALSE(fs::exists(data() / "MISSING.DAT"));
}

}  // namespace
}  // namespace qor
