// The snapshots before a change: whole copies made a piece at a time, the length of a file only
// appended to, undone by cutting it back once its last piece is checked, and the pieces of a file
// rewritten in place, written back once their copies are checked.
#include "core/txn/txn_snapshot.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_fixture.hpp"
#include "core/txn/txn_folder.hpp"
#include "core/txn/txn_registry.hpp"
#include "core/txn/txn_rollback.hpp"
#include "platform/fs.hpp"
#include "shared/base/file_names.hpp"
#include "shared/hash.hpp"
#include "support/held_answers.hpp"
#include "support/txn_probe.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using txn_testing::read_text;
using txn_testing::TxnFixture;

// Bytes that differ from piece to piece, so that a piece copied twice or left out shows.
std::string patterned(std::size_t size) {
  std::string text(size, '\0');
  for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 7 + i / 4093) & 0xFF);
  return text;
}

std::string registry_text(const fs::path& data) { return read_text(data / kTxnRegistryName); }

// A copy larger than the pieces it is read in, and not a whole number of them, keeps every byte,
// and its registered size and hash are those of the whole file.
TEST_F(TxnFixture, WholeCopyIsMadeInPiecesByteForByte) {
  const std::string old = patterned((3 << 20) + 17);
  write_data("BIG.TXT", old);
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "BIG.TXT").has_value());
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 0)), old);
  EXPECT_NE(registry_text(data()).find(fmt::format("K {} 0 1 {} {:016x} BIG.TXT\n",
                                                   txn.txn_dir.filename().string(), old.size(),
                                                   xxh3_64(old))),
            std::string::npos)
      << registry_text(data());
  EXPECT_FALSE(fs::exists(platform::temp_sibling(kept_copy_path(data(), txn.txn_dir, 0))));
  write_data("BIG.TXT", "cut short by the request");
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("BIG.TXT"), old);
}

// A file only appended to is saved by its length: no copy, an L record under a folder letter an
// older server does not know while it is pending, N again once its answer is registered.
TEST_F(TxnFixture, AppendedFileIsSavedByItsLengthAndCutBack) {
  const std::string old = patterned(5 * 380);
  write_data("202403.F4Z", old);
  RequestTxn txn = begin("r.IN", "x");
  const std::string id = txn.txn_dir.filename().string();
  ASSERT_TRUE(snapshot_file_length(txn.txn_dir, data(), "202403.F4Z").has_value());
  // Once only: a second call finds it listed.
  ASSERT_TRUE(snapshot_file_length(txn.txn_dir, data(), "202403.F4Z").has_value());
  EXPECT_FALSE(fs::exists(kept_copy_path(data(), txn.txn_dir, 0)));
  const std::string registry = registry_text(data());
  EXPECT_TRUE(registry.starts_with("G " + id + " ")) << registry;
  EXPECT_NE(
      registry.find(fmt::format("\nL {} 0 {} {:016x} 202403.F4Z\n", id, old.size(), xxh3_64(old))),
      std::string::npos)
      << registry;
  EXPECT_EQ(read_text(txn.txn_dir / kTxnFilesFile), "L 202403.F4Z\n");

  ASSERT_TRUE(platform::append_file(data() / "202403.F4Z", as_bytes(patterned(2 * 380))));
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("202403.F4Z"), old);
  ASSERT_TRUE(
      qor::testing::roll_back(txn.txn_dir, data()).has_value());  // done already: nothing to cut
  EXPECT_EQ(data_text("202403.F4Z"), old);

  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  EXPECT_TRUE(registry_text(data()).starts_with("N " + id + " ")) << registry_text(data());
}

// The hash of the last piece covers up to 64 KiB before the saved length: a longer file keeps a
// piece of its own, a shorter one all of it.
TEST_F(TxnFixture, LengthSnapshotHashesTheLastPieceOnly) {
  const std::string old = patterned(kTailPieceSize + 1000);
  write_data("M.F4Z", old);
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(snapshot_file_length(txn.txn_dir, data(), "M.F4Z").has_value());
  auto found = find_txn_registration(data(), txn.txn_dir);
  ASSERT_TRUE(found && *found);
  ASSERT_EQ((*found)->copies.size(), 1u);
  const auto& copy = (*found)->copies[0];
  EXPECT_EQ(copy.flag, SnapshotFlag::kLength);
  EXPECT_EQ(copy.size, old.size());
  EXPECT_EQ(copy.hash, xxh3_64(std::string_view(old).substr(1000)));
}

// The undo of a length snapshot cuts back only a file that still holds its old last piece where
// it ended: whatever else happened to it, it is left as it is and the folder cannot be undone.
TEST_F(TxnFixture, LengthUndoRefusesAFileChangedOtherwise) {
  const std::string old = patterned(4 * 380);
  struct Case {
    const char* name;
    std::function<void(const fs::path& file)> change;
  };
  const std::vector<Case> cases = {
      {"a byte of its old end rewritten",
       [&](const fs::path& file) {
         std::string now = old + "added";
         now[old.size() - 3] ^= 1;
         ASSERT_TRUE(platform::write_file(file, now));
       }},
      {"cut shorter than it was",
       [&](const fs::path& file) {
         ASSERT_TRUE(platform::write_file(file, old.substr(0, old.size() - 380)));
       }},
      {"removed", [](const fs::path& file) { fs::remove(file); }},
      {"replaced by a folder",
       [](const fs::path& file) {
         fs::remove(file);
         fs::create_directory(file);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data() / "M.F4Z");
    write_data("M.F4Z", old);
    write_data("OTHER.DAT", "old other");
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "OTHER.DAT").has_value());
    ASSERT_TRUE(snapshot_file_length(txn.txn_dir, data(), "M.F4Z").has_value());
    write_data("OTHER.DAT", "new other");
    c.change(data() / "M.F4Z");
    const bool was_file = fs::is_regular_file(data() / "M.F4Z");
    const std::string before = was_file ? data_text("M.F4Z") : std::string();
    auto plan = plan_rollback(txn.txn_dir, data());
    ASSERT_TRUE(plan.has_value());
    ASSERT_TRUE(plan->problem.has_value());
    EXPECT_NE(plan->problem->find("M.F4Z"), std::string::npos) << *plan->problem;
    EXPECT_FALSE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
    // Nothing is undone, the other file neither.
    EXPECT_EQ(data_text("OTHER.DAT"), "new other");
    EXPECT_EQ(fs::is_regular_file(data() / "M.F4Z"), was_file);
    if (was_file) {
      EXPECT_EQ(data_text("M.F4Z"), before);
    }
    ASSERT_TRUE(txn_discard(txn.txn_dir, data()).has_value());
  }
}

// A whole snapshot of a file saved by its length earlier in the request copies what the file
// held before the request (its bytes up to that length) and takes the L record's place, so that
// a change inside the file after the appends is undone with them.
TEST_F(TxnFixture, WholeSnapshotAfterTheLengthCopiesWhatWasThere) {
  const std::string old = patterned(6 * 380);
  write_data("202403.F4Z", old);
  RequestTxn txn = begin("r.IN", "x");
  const std::string id = txn.txn_dir.filename().string();
  ASSERT_TRUE(snapshot_file_length(txn.txn_dir, data(), "202403.F4Z").has_value());
  ASSERT_TRUE(platform::append_file(data() / "202403.F4Z", as_bytes(patterned(380))));
  ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "202403.F4Z").has_value());
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 0)), old);
  const std::string registry = registry_text(data());
  EXPECT_TRUE(registry.starts_with("N " + id + " ")) << registry;
  EXPECT_NE(
      registry.find(fmt::format("K {} 0 1 {} {:016x} 202403.F4Z\n", id, old.size(), xxh3_64(old))),
      std::string::npos)
      << registry;
  EXPECT_EQ(registry.find("\nL "), std::string::npos) << registry;
  // Listed once: a later length snapshot leaves the whole one.
  ASSERT_TRUE(snapshot_file_length(txn.txn_dir, data(), "202403.F4Z").has_value());
  EXPECT_EQ(registry_text(data()), registry);

  write_data("202403.F4Z", "rewritten inside " + patterned(9 * 380));
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("202403.F4Z"), old);
}

// What is not a regular file of its own is saved as a whole snapshot saves it: a missing file as
// absent (the undo removes what the request made), a state file moved aside.
TEST_F(TxnFixture, LengthSnapshotOfWhatIsNoPlainFileIsWhole) {
  write_data(std::string(kAccountExportFile), "state");
  RequestTxn txn = begin("r.IN", "x");
  ASSERT_TRUE(snapshot_file_length(txn.txn_dir, data(), "202405.F4Z").has_value());
  ASSERT_TRUE(snapshot_file_length(txn.txn_dir, data(), kAccountExportFile).has_value());
  EXPECT_EQ(read_text(txn.txn_dir / kTxnFilesFile),
            fmt::format("0 202405.F4Z\n1 {}\n", kAccountExportFile));
  EXPECT_FALSE(fs::exists(data() / kAccountExportFile));
  write_data("202405.F4Z", "made by the request");
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_FALSE(fs::exists(data() / "202405.F4Z"));
  EXPECT_EQ(data_text(kAccountExportFile), "state");
}

// The L and G records as this server reads them back: a G folder is a folder of this server, an
// L record a length snapshot; one that does not parse, or that follows a folder of an earlier
// server, is passed over. A letter no server writes is passed over as well.
TEST_F(TxnFixture, LengthRecordsAsRead) {
  ASSERT_TRUE(platform::write_file(data() / kTxnRegistryName,
                                   "G one 1 0000000000000001 r.IN\n"
                                   "L one 0 760 00000000000000ab 202403.F4Z\n"
                                   "L one 1 zz 00000000000000ab bad size\n"
                                   "L one 2 7 00000000000000ab\n"
                                   "Z one 3 7 00000000000000ab unknown letter\n"
                                   "T two s.IN\n"
                                   "L two 0 760 00000000000000ab 202403.F4Z\n")
                  .has_value());
  auto one = find_txn_registration(data(), box() / ".QOR_TXN/one");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->request, "r.IN");
  ASSERT_EQ((*one)->copies.size(), 1u);
  EXPECT_EQ((*one)->copies[0].flag, SnapshotFlag::kLength);
  EXPECT_EQ((*one)->copies[0].size, 760u);
  EXPECT_EQ((*one)->copies[0].hash, 0xabu);
  EXPECT_EQ((*one)->copies[0].path, "202403.F4Z");
  auto two = find_txn_registration(data(), box() / ".QOR_TXN/two");
  ASSERT_TRUE(two && *two);
  EXPECT_TRUE((*two)->copies.empty());
}

// A piece rewritten in place keeps only its bytes beside the registry, under a W record and a
// folder letter that neither an older server nor one that knows only L records takes as its own
// while the folder is pending (N again once its answer is registered); the undo writes them back
// and runs again to the same end.
TEST_F(TxnFixture, RewrittenPieceIsKeptAloneAndWrittenBack) {
  const std::string old = patterned(10 * 380);
  write_data("202403.F4Z", old);
  RequestTxn txn = begin("r.IN", "x");
  const std::string id = txn.txn_dir.filename().string();
  auto saved = snapshot_file_piece(txn.txn_dir, data(), "202403.F4Z", 2 * 380, 3 * 380);
  ASSERT_TRUE(saved.has_value()) << saved.error().message;
  EXPECT_EQ(*saved, PieceSaved::kPiece);
  const std::string piece = old.substr(2 * 380, 3 * 380);
  EXPECT_EQ(read_text(kept_copy_path(data(), txn.txn_dir, 0)), piece);
  const std::string registry = registry_text(data());
  EXPECT_TRUE(registry.starts_with("H " + id + " ")) << registry;
  EXPECT_NE(
      registry.find(fmt::format("\nW {} 0 760 1140 {:016x} 202403.F4Z\n", id, xxh3_64(piece))),
      std::string::npos)
      << registry;
  EXPECT_EQ(read_text(txn.txn_dir / kTxnFilesFile), "W 202403.F4Z\n");

  std::string changed = old;
  changed.replace(2 * 380, 3 * 380, patterned(3 * 380 + 1).substr(1));
  write_data("202403.F4Z", changed);
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("202403.F4Z"), old);
  ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
  EXPECT_EQ(data_text("202403.F4Z"), old);

  ASSERT_TRUE(txn_save_response(txn, data(), as_bytes("answer")).has_value());
  EXPECT_TRUE(registry_text(data()).starts_with("N " + id + " ")) << registry_text(data());
}

// Pieces, a whole copy and a length taken of one file in one request, in the orders a request's
// lines take them: the undo, last line first, gives back what the file held before the request.
TEST_F(TxnFixture, PiecesWithWholeCopiesAndLengthsUndoTogether) {
  const std::string old = patterned(12 * 380);
  const std::string other = patterned(380 + 5).substr(5);
  struct Case {
    const char* name;
    std::function<void(const fs::path& txn_dir)> changes;
    PieceSaved last;  // how the last piece is saved
  };
  const auto rewrite = [&](std::uint64_t record, std::uint64_t count) {
    std::string now = data_text("M.F4Z");
    for (std::uint64_t r = record; r < record + count; ++r) now.replace(r * 380, 380, other);
    write_data("M.F4Z", now);
  };
  const std::vector<Case> cases = {
      {"two pieces, the second over the first",
       [&](const fs::path& txn_dir) {
         ASSERT_TRUE(snapshot_file_piece(txn_dir, data(), "M.F4Z", 380, 3 * 380));
         rewrite(1, 3);
         ASSERT_TRUE(snapshot_file_piece(txn_dir, data(), "M.F4Z", 2 * 380, 4 * 380));
         rewrite(2, 4);
       },
       PieceSaved::kPiece},
      {"a piece, then the file rewritten whole",
       [&](const fs::path& txn_dir) {
         ASSERT_TRUE(snapshot_file_piece(txn_dir, data(), "M.F4Z", 0, 380));
         rewrite(0, 1);
         ASSERT_TRUE(snapshot_files(txn_dir, data(), "M.F4Z"));
         write_data("M.F4Z", patterned(24 * 380));
         // Saved whole already: the piece needs nothing.
         auto again = snapshot_file_piece(txn_dir, data(), "M.F4Z", 5 * 380, 380);
         ASSERT_TRUE(again && *again == PieceSaved::kWhole);
         rewrite(5, 1);
       },
       PieceSaved::kWhole},
      {"appended to, then a piece: the length is made a whole copy",
       [&](const fs::path& txn_dir) {
         ASSERT_TRUE(snapshot_file_length(txn_dir, data(), "M.F4Z"));
         ASSERT_TRUE(platform::append_file(data() / "M.F4Z", as_bytes(other)));
         auto piece = snapshot_file_piece(txn_dir, data(), "M.F4Z", 11 * 380, 2 * 380);
         ASSERT_TRUE(piece && *piece == PieceSaved::kWhole);
         rewrite(11, 2);
       },
       PieceSaved::kWhole},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_data("M.F4Z", old);
    RequestTxn txn = begin("r.IN", "x");
    c.changes(txn.txn_dir);
    ASSERT_NE(data_text("M.F4Z"), old);
    ASSERT_TRUE(qor::testing::roll_back(txn.txn_dir, data()).has_value());
    EXPECT_EQ(data_text("M.F4Z"), old);
    ASSERT_TRUE(txn_discard(txn.txn_dir, data()).has_value());
  }
}

// The undo of a piece checks its copy first: one missing is passed over only while the file
// still holds the registered bytes (a crash between the registration and the copy's rename, the
// piece never written over); a missing or changed copy otherwise leaves every file as it is.
TEST_F(TxnFixture, PieceUndoChecksItsCopy) {
  const std::string old = patterned(8 * 380);
  struct Case {
    const char* name;
    bool rewrite;  // the piece was written over
    std::function<void(const fs::path& copy)> damage;
    bool undone;
  };
  const std::vector<Case> cases = {
      {"copy missing, piece never written", false, [](const fs::path& c) { fs::remove(c); }, true},
      {"copy missing, piece written", true, [](const fs::path& c) { fs::remove(c); }, false},
      {"copy changed", true,
       [](const fs::path& c) { ASSERT_TRUE(platform::write_file(c, patterned(380 + 1))); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_data("M.F4Z", old);
    write_data("OTHER.DAT", "old other");
    RequestTxn txn = begin("r.IN", "x");
    ASSERT_TRUE(snapshot_files(txn.txn_dir, data(), "OTHER.DAT").has_value());
    ASSERT_TRUE(snapshot_file_piece(txn.txn_dir, data(), "M.F4Z", 3 * 380, 380).has_value());
    write_data("OTHER.DAT", "new other");
    std::string now = old;
    if (c.rewrite) now.replace(3 * 380, 380, std::string(380, 'x'));
    write_data("M.F4Z", now);
    c.damage(kept_copy_path(data(), txn.txn_dir, 1));
    EXPECT_EQ(qor::testing::roll_back(txn.txn_dir, data()).has_value(), c.undone);
    EXPECT_EQ(data_text("OTHER.DAT"), c.undone ? "old other" : "new other");
    EXPECT_EQ(data_text("M.F4Z"), now);
    ASSERT_TRUE(txn_discard(txn.txn_dir, data()).has_value());
  }
}

// The W and H records as read back: an H folder is this server's, a W record a piece; one that
// does not parse, or that follows a folder of an earlier server, is passed over.
TEST_F(TxnFixture, PieceRecordsAsRead) {
  ASSERT_TRUE(platform::write_file(data() / kTxnRegistryName,
                                   "H one 1 0000000000000001 r.IN\n"
                                   "W one 0 760 1140 00000000000000ab 202403.F4Z\n"
                                   "W one 1 zz 1140 00000000000000ab bad offset\n"
                                   "W one 2 760 1140 00000000000000ab\n"
                                   "T two s.IN\n"
                                   "W two 0 760 1140 00000000000000ab 202403.F4Z\n")
                  .has_value());
  auto one = find_txn_registration(data(), box() / ".QOR_TXN/one");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->request, "r.IN");
  ASSERT_EQ((*one)->copies.size(), 1u);
  const auto& piece = (*one)->copies[0];
  EXPECT_EQ(piece.flag, SnapshotFlag::kPiece);
  EXPECT_EQ(piece.offset, 760u);
  EXPECT_EQ(piece.size, 1140u);
  EXPECT_EQ(piece.hash, 0xabu);
  EXPECT_EQ(piece.path, "202403.F4Z");
  auto two = find_txn_registration(data(), box() / ".QOR_TXN/two");
  ASSERT_TRUE(two && *two);
  EXPECT_TRUE((*two)->copies.empty());
}

}  // namespace
}  // namespace qor
