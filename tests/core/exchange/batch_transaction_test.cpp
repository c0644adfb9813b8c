/*
 * Runs the dispatcher's batch functions against a real base in a temporary folder and compares
 * files and memory before and after. A transaction folder is made by txn_begin, batch_begin opens
 * the batch on the dispatcher, files are copied through backup_in_batch or a hook before they are
 * overwritten, and batch_commit or batch_rollback closes the batch. The FILES list in the
 * transaction folder ties these steps together: copying adds to it and undoing reads it. The last
 * test settles folders left with no open batch, which must work from the disk alone.
 */
#include "core/exchange/basic_dispatcher/batch_transaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/exchange/request_txn.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/journal_database.hpp"
#include "support/base_builder.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read yields "<missing>" instead of stopping the test, so a failed
// comparison shows the absence as text.
std::string read_text(const fs::path& path) {
  auto bytes = platform::read_file(path);
  return bytes ? std::string(as_chars(*bytes)) : std::string("<missing>");
}

// A real base in data/, a box with one request in box/, and the dispatcher built from them.
class BatchTest : public ::testing::Test {
 protected:
  // The base must be on disk before build_basic_dispatcher, which loads from data(). The
  // transaction path is only computed here; the folder itself appears with txn_begin, so a test
  // can also run without one.
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К01"})};
    // The only operation lies in month 3, so the March file exists and record_counts[3] is 1; the
    // rollback tests rely on both.
    base.operations = {{3, 1, {"Приход"}, 100.0, "первая", "ADMIN", 0}};
    ASSERT_TRUE(write_test_base(base, data()));
    fs::create_directories(box());
    auto cas = read_cas_tree(cas_file_bytes(base.operation_kinds));
    ASSERT_TRUE(cas);
    auto built =
        build_basic_dispatcher(data(), {}, 2, std::make_shared<CasTree>(*cas), {2024, 3, 15});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::move(*built);
    // Set after the move, because the move assignment replaces the whole dispatcher, this field
    // included.
    d_.box_dir = box();
    month_file_ = month_file_path(data(), 2024, 3);
    request_ = folder_.write("box/r.IN", "request");
    auto txn = txn_dir_path(box(), request_, as_bytes("request"));
    ASSERT_TRUE(txn);
    txn_ = *txn;
  }

  fs::path data() const { return folder_.path() / "data"; }
  fs::path box() const { return folder_.path() / "box"; }

  // Opens the request's transaction folder and a batch with a snapshot.
  void begin_with_txn(bool changes_accounts = false) {
    // The folder comes first, since the batch keeps its FILES list and copies inside it.
    ASSERT_TRUE(txn_begin(txn_, box()));
    ASSERT_TRUE(batch_begin(d_, txn_.txn_dir, true, changes_accounts));
  }

  // Each line is a mark and a name: 1 for a file that existed and was copied, 0 for one that did
  // not exist yet, P for a file copied by pages.
  std::string files_list() const { return read_text(txn_.txn_dir / "FILES"); }

  // Declared first, so it is destroyed last and outlives the dispatcher built on the files inside
  // it.
  testing::TempFolder folder_;
  BasicDispatcher d_;
  fs::path month_file_;
  fs::path request_;
  RequestTxn txn_;
};

// With the third argument false the batch has no snapshot: a backup request succeeds but copies
// nothing and leaves the batch unmarked.
TEST_F(BatchTest, ReadingRequestHasNothingToUndo) {
  ASSERT_TRUE(batch_begin(d_, txn_.txn_dir, false, false));
  // A second begin is refused while a batch is open, and the open one stays in place.
  auto again = batch_begin(d_, txn_.txn_dir, false, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Предыдущая пачка не завершена");
  ASSERT_TRUE(d_.batch);
  EXPECT_FALSE(d_.batch->snapshot);
  ASSERT_TRUE(backup_in_batch(d_, "ACNT.A4Z"));
  EXPECT_FALSE(d_.batch->touched);
  // Marked by hand to show that the missing snapshot alone is enough to make the rollback leave
  // memory as it is.
  d_.batch->touched = true;
  d_.w_on = 1;
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_FALSE(d_.batch);
  EXPECT_EQ(d_.w_on, 1);  // nothing was saved, nothing is put back
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
  EXPECT_TRUE(batch_commit(d_));  // no batch open
}

// The touched mark decides whether a rollback restores anything, even when a snapshot exists. Code
// that changes only memory must therefore set it, or its change survives the rollback, as w_on
// does here.
TEST_F(BatchTest, UntouchedBatchIsNotUndone) {
  begin_with_txn();
  d_.w_on = 1;  // changed without marking the batch
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(d_.w_on, 1);
  EXPECT_FALSE(d_.batch);
  EXPECT_FALSE(fs::exists(txn_.txn_dir / "FILES"));
}

TEST_F(BatchTest, AFileIsCopiedOnceWhateverItsPathForm) {
  begin_with_txn();
  ASSERT_TRUE(backup_in_batch(d_, "ACNT.A4Z"));
  // The bare name, the path through data() and the absolute path all reduce to one entry relative
  // to the base, so the first copy, the one with the original content, is not overwritten by a
  // later one.
  ASSERT_TRUE(backup_in_batch(d_, data() / "ACNT.A4Z"));
  ASSERT_TRUE(d_.batch->snapshot_hook(fs::absolute(data()) / "ACNT.A4Z"));
  ASSERT_TRUE(d_.batch->snapshot_hook(month_file_));
  EXPECT_TRUE(d_.batch->touched);
  EXPECT_EQ(files_list(), "1 ACNT.A4Z\n1 " + month_file_.filename().string() + "\n");
}

TEST_F(BatchTest, UnsafePathsAreRefused) {
  begin_with_txn();
  // The second path climbs out only once it is resolved: "sub/../../escape.DAT" comes to
  // "../escape.DAT".
  for (const std::string path : {"../escape.DAT", "sub/../../escape.DAT", ""}) {
    auto refused = backup_in_batch(d_, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message, "Небезопасный путь файла транзакции: " + path);
  }
  // The refusal comes before anything is recorded, so the list is not even created.
  EXPECT_FALSE(fs::exists(txn_.txn_dir / "FILES"));
}

TEST_F(BatchTest, RollbackPutsFilesAndMemoryBack) {
  const std::string chart_before = read_text(data() / "ACNT.A4Z");
  const std::string month_before = read_text(month_file_);
  const std::size_t nodes_before = d_.accounts->node_count();
  // Holding the pointer keeps the old tree alive after d_.cas_tree is replaced, so the nodes can
  // be compared after the rollback.
  const auto cas_before = d_.cas_tree;
  begin_with_txn(/*changes_accounts=*/true);
  // With changes_accounts set, batch_begin itself records the chart and its backup. ACNT.BAK does
  // not exist yet and gets 0, which tells the rollback to delete it.
  EXPECT_EQ(files_list(), "1 ACNT.A4Z\n0 ACNT.BAK\n");

  // What directive A and an entered operation would leave behind.
  d_.batch->touched = true;
  add_subaccount(*d_.accounts, 1, "01.1", "Новый", 1);
  ASSERT_TRUE(platform::write_file(data() / "ACNT.BAK", chart_before));
  ASSERT_TRUE(platform::write_file(data() / "ACNT.A4Z", "garbage"));
  // The copy has to precede the write below; taken afterwards it would hold the garbage. The chart
  // needs no such call, having been copied when the batch began.
  ASSERT_TRUE(backup_in_batch(d_, month_file_));
  ASSERT_TRUE(platform::write_file(month_file_, "garbage"));
  d_.operation_index->record_counts[3] = 99;
  d_.cas_tree = std::make_shared<CasTree>();
  d_.w_on = 1;
  d_.acnt_dirty = 1;
  d_.account_count = 7;
  d_.month_current[2] = 1;
  d_.o_entry_memory.group_open = true;
  d_.rebuild_phase->percent = 55;
  d_.rebuild_error = "ошибка";
  var_set_number(d_.date_variables, U'Z', U'Z', 3.0);

  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_FALSE(d_.batch);
  EXPECT_EQ(read_text(data() / "ACNT.A4Z"), chart_before);
  EXPECT_FALSE(fs::exists(data() / "ACNT.BAK"));
  EXPECT_EQ(read_text(month_file_), month_before);
  EXPECT_EQ(d_.operation_index->record_counts[3], 1);  // rebuilt: a journal file changed
  EXPECT_EQ(d_.accounts->node_count(), nodes_before);
  EXPECT_FALSE(find_account(*d_.accounts, "01.1").has_value());
  ASSERT_TRUE(d_.cas_tree);
  EXPECT_TRUE(d_.cas_tree->shares_nodes_with(*cas_before));
  EXPECT_EQ(d_.w_on, 0);
  EXPECT_EQ(d_.acnt_dirty, 0);
  // Back from 7 to the two accounts written in SetUp.
  EXPECT_EQ(d_.account_count, 2u);
  EXPECT_EQ(d_.month_current, (std::array<Byte, 12>{}));
  EXPECT_FALSE(d_.o_entry_memory.group_open);
  EXPECT_EQ(d_.rebuild_phase->percent, 0);
  EXPECT_FALSE(d_.rebuild_error);
  EXPECT_EQ(var_get(d_.date_variables, U'Z', U'Z').number(), 0.0);
  EXPECT_TRUE(fs::exists(txn_.txn_dir));  // the caller drops the folder
}

// With no batch there is no saved memory to return to, so the rollback reloads the chart and the
// index from the files. What cannot be read back is cleared or marked stale instead of restored.
TEST_F(BatchTest, RollbackWithoutABatchReloadsFromDisk) {
  ASSERT_TRUE(txn_begin(txn_, box()));  // a leftover folder without FILES
  const std::size_t nodes_on_disk = d_.accounts->node_count();
  add_subaccount(*d_.accounts, 1, "01.1", "Новый", 1);
  d_.operation_index->record_counts[3] = 99;
  d_.month_current.fill(1);
  d_.rebuild_loaded_a = 1;
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(d_.accounts->node_count(), nodes_on_disk);
  EXPECT_EQ(d_.operation_index->record_counts[3], 1);
  ASSERT_TRUE(d_.journal_modifier);
  EXPECT_EQ(d_.month_current, (std::array<Byte, 12>{}));
  EXPECT_EQ(d_.balances_stale, 1);
  EXPECT_EQ(d_.rebuild_loaded_a, 0);
  EXPECT_TRUE(d_.rebuild_phase->stale);
  EXPECT_FALSE(d_.accounting_state);

  // The reload needs the chart, so its absence comes back as an error from the rollback.
  ASSERT_TRUE(platform::remove_file(data() / "ACNT.A4Z"));
  auto failed = batch_rollback(d_, txn_.txn_dir);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Нет файла ")) << failed.error().message;
}

TEST_F(BatchTest, CommitKeepsTheChangesAndEndsTheHooks) {
  begin_with_txn();
  // Taken by value because the commit destroys the batch that owns the hook; the copy must stay
  // callable afterwards.
  SnapshotHook hook = d_.batch->snapshot_hook;
  ASSERT_TRUE(hook(month_file_));
  ASSERT_TRUE(platform::write_file(month_file_, "changed"));
  ASSERT_TRUE(batch_commit(d_));
  EXPECT_FALSE(d_.batch);
  EXPECT_EQ(read_text(month_file_), "changed");
  const std::string listed = files_list();
  ASSERT_TRUE(hook(data() / "ACNT.A4Z"));  // the batch is gone: nothing is copied any more
  EXPECT_EQ(files_list(), listed);
}

TEST_F(BatchTest, PageSnapshotHookNumbersAfterTheListedCopies) {
  begin_with_txn();
  ASSERT_TRUE(backup_in_batch(d_, "ACNT.A4Z"));
  // Cleared so that the check below proves the page hook sets the mark itself.
  d_.batch->touched = false;
  auto page = extrd_backup_hook(*d_.batch);
  ASSERT_TRUE(page);
  // Copies are numbered from zero by their line in FILES: ACNT.A4Z took 0, so the page copy gets
  // 00000001.
  EXPECT_EQ(*page, txn_.txn_dir / "BACKUP/00000001");
  EXPECT_TRUE(d_.batch->touched);
  EXPECT_EQ(files_list(), "1 ACNT.A4Z\nP EXTRD.DAT\n");
}

// Takes one request through the states its folder can be found in. Each stage removes or moves the
// folder, which lets the next txn_begin create it again at the same path.
TEST_F(BatchTest, LeftoverOfTheRequestItself) {
  EXPECT_EQ(settle_request_leftover(d_, txn_), LeftoverOutcome::kNone);

  // Uncommitted: files back, folder gone, request to run anew.
  const std::string month_before = read_text(month_file_);
  begin_with_txn();
  ASSERT_TRUE(backup_in_batch(d_, month_file_));
  ASSERT_TRUE(platform::write_file(month_file_, "half done"));
  d_.batch.reset();  // as after a crash: the batch is gone, the folder stays
  EXPECT_EQ(settle_request_leftover(d_, txn_), LeftoverOutcome::kRunAnew);
  EXPECT_EQ(read_text(month_file_), month_before);
  EXPECT_FALSE(fs::exists(txn_.txn_dir));
  EXPECT_TRUE(fs::exists(request_));

  // Committed: answered from the saved answer, not run again.
  ASSERT_TRUE(txn_begin(txn_, box()));
  // The saved response is what separates a committed request from an interrupted one.
  ASSERT_TRUE(txn_save_response(txn_, as_bytes("saved")));
  EXPECT_EQ(settle_request_leftover(d_, txn_), LeftoverOutcome::kAnswered);
  EXPECT_EQ(read_text(box() / "r.OUT"), "saved");
  EXPECT_FALSE(fs::exists(request_));

  // Unsafe: set aside and reported, the server goes on.
  folder_.write("box/r.IN", "request");
  ASSERT_TRUE(txn_begin(txn_, box()));
  // Undoing a 0 line means deleting that file, and this one names a path outside the base, so the
  // list must not be carried out.
  ASSERT_TRUE(platform::write_file(txn_.txn_dir / "FILES", "0 ../../outside\n"));
  std::vector<std::string> notices;
  d_.notice_sink = [&](const std::string& n) { notices.push_back(n); };
  EXPECT_EQ(settle_request_leftover(d_, txn_), LeftoverOutcome::kRunAnew);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_FALSE(fs::exists(txn_.txn_dir));
  EXPECT_TRUE(fs::exists(box() / ".QOR_TXN-SET-ASIDE" / txn_.txn_dir.filename() / "FILES"));
}

}  // namespace
}  // namespace qor
