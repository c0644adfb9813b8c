#include "core/dispatcher/batch_transaction.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base_builder/base_builder.hpp"
#include "core/txn/txn_delivery.hpp"
#include "core/txn/txn_folder.hpp"
#include "platform/fs.hpp"
#include "platform/temp_folder.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/encoding.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/lang/run/facts_statements.hpp"
#include "shared/profiler/profile_data.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/state_files.hpp"
#include "support/file_text.hpp"
#include "support/held_answers.hpp"
#include "support/skips.hpp"
#include "support/test_dispatcher.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

using testing::read_text;

// A real base in data/, a box with one request in box/, and the dispatcher built from them.
class BatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    TestBase base;
    base.accounts = {{"01", "Основные средства", 0.0, {}}, {"50", "Касса", 0.0, {}}};
    base.operation_kinds = {cas_kind("Приход", {"Д50 К01"})};
    base.operations = {{3, 1, {"Приход"}, 100.0, "первая", "ADMIN", 0}};
    ASSERT_TRUE(write_test_base(base, data()));
    fs::create_directories(box());
    auto built =
        testing::build_test_dispatcher(data(), {.users = RightsTable{}, .account_count = 2});
    ASSERT_TRUE(built) << built.error().message;
    d_ = std::move(*built);
    set_box_dir(d_.settings, box());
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
    ASSERT_TRUE(txn_begin(txn_, box(), data()));
    ASSERT_TRUE(batch_begin(d_, txn_.txn_dir, true, changes_accounts));
  }

  std::string files_list() const { return read_text(txn_.txn_dir / "FILES"); }

  // A loaded accounting state: two facts, two extra parameters, one cross cell and EXTRD.DAT
  // with two records, as a rebuild would leave them.
  std::shared_ptr<AccountingState> load_state() {
    auto state = std::make_shared<AccountingState>(new_accounting_state());
    EXPECT_TRUE(parse_facts_input(
        to_cp866_bytes("01.02.2024\nS=doc\nN=5\n\n02.02.2024\nS=doc\nS=old\n\n"), state->facts));
    set_extra_value(state->extra, "41 Курс", "", 36.6, 0, 0);
    set_extra_value(state->extra, "41 Город", "Москва", kNoNumber, 0, 0);
    cross_post(state->cross, *d_.knowledge.accounts, "50", "01", 1, 100.0, true);
    auto runtime = open_extrd_runtime(data(), false);
    EXPECT_TRUE(runtime) << runtime.error().message;
    EXPECT_TRUE(extrd_put(*runtime, "a", "", 1.0));
    EXPECT_TRUE(extrd_put(*runtime, "b", "text", kNoNumber));
    state->extrd = std::move(*runtime);
    state->posting.debit_text = "50";
    state->posting.month = 3;
    d_.knowledge.accounting_state = state;
    return state;
  }

  std::string extrd_bytes() const { return read_text(data() / "EXTRD.DAT"); }

  testing::TempFolder folder_;
  BasicDispatcher d_;
  fs::path month_file_;
  fs::path request_;
  RequestTxn txn_;
};

TEST_F(BatchTest, ReadingRequestHasNothingToUndo) {
  ASSERT_TRUE(batch_begin(d_, txn_.txn_dir, false, false));
  auto again = batch_begin(d_, txn_.txn_dir, false, false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Предыдущая пачка не завершена");
  ASSERT_TRUE(d_.batch);
  EXPECT_FALSE(d_.batch->snapshot);
  ASSERT_TRUE(backup_in_batch(d_, "ACNT.A4Z"));
  EXPECT_FALSE(d_.batch->touched);
  d_.batch->touched = true;
  d_.marks.w_on = 1;
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_FALSE(d_.batch);
  EXPECT_EQ(d_.marks.w_on, 1);  // nothing was saved, nothing is put back
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));
  EXPECT_TRUE(batch_commit(d_));  // no batch open
}

TEST_F(BatchTest, UntouchedBatchIsNotUndone) {
  begin_with_txn();
  d_.marks.w_on = 1;  // changed without marking the batch
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(d_.marks.w_on, 1);
  EXPECT_FALSE(d_.batch);
  EXPECT_FALSE(fs::exists(txn_.txn_dir / "FILES"));
}

// A batch whose folder is opened at its first change: a request that changes memory alone opens
// none and its rollback puts the memory back; the first copy of any kind opens the folder once,
// before it lists the copy, and a folder that cannot be opened keeps every change from being
// made, the same failure at each, with nothing listed.
TEST_F(BatchTest, TheFolderIsOpenedAtTheFirstChange) {
  const fs::path box_dir = box();
  const fs::path data_dir = data();
  std::optional<TxnOpening> opening;
  opening.emplace(txn_, box_dir, data_dir);
  int opened = 0;
  const TxnOpener open = [&] {
    ++opened;
    return opening->open();
  };
  ASSERT_TRUE(batch_begin(d_, txn_.txn_dir, true, false, open));
  d_.batch->touched = true;
  d_.marks.w_on = 1;
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(d_.marks.w_on, 0) << "the memory is put back without a folder";
  EXPECT_EQ(opened, 0);
  EXPECT_FALSE(fs::exists(box() / ".QOR_TXN"));

  const std::string month_before = read_text(month_file_);
  // Each first change, and what its writer may then do to the month.
  struct First {
    const char* kind;
    std::function<Status()> save;
    std::function<std::string(std::string)> write;
  };
  const auto garbage = [](std::string) { return std::string("garbage"); };
  const std::vector<First> firsts = {
      {"whole", [&] { return backup_in_batch(d_, month_file_); }, garbage},
      {"length", [&] { return backup_append_in_batch(d_, month_file_); },
       [](std::string month) { return month + "appended"; }},
      {"piece", [&] { return backup_piece_in_batch(d_, month_file_, 0, 380); },
       [](std::string month) { return month.replace(0, 380, 380, 'x'); }},
      {"hook", [&] { return d_.batch->snapshot_hook(month_file_); }, garbage},
  };
  for (const First& first : firsts) {
    SCOPED_TRACE(first.kind);
    opened = 0;
    ASSERT_TRUE(batch_begin(d_, txn_.txn_dir, true, false, open));
    ASSERT_TRUE(first.save());
    ASSERT_TRUE(backup_in_batch(d_, "ACNT.A4Z"));
    EXPECT_EQ(opened, 1);
    EXPECT_TRUE(opening->opened());
    EXPECT_TRUE(fs::exists(txn_.txn_dir / "REQUEST"));
    EXPECT_NE(files_list().find("ACNT.A4Z"), std::string::npos);
    ASSERT_TRUE(platform::write_file(month_file_, first.write(month_before)));
    ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
    EXPECT_EQ(read_text(month_file_), month_before);
    opening.reset();  // lets the folder go before it is removed
    ASSERT_TRUE(txn_discard(txn_.txn_dir, data()));
    txn_.made = {};
    opening.emplace(txn_, box_dir, data_dir);
  }

  // A box that is no folder: the folder cannot be made.
  fs::remove_all(box());
  ASSERT_TRUE(platform::write_file(box(), "not a folder"));
  opened = 0;
  ASSERT_TRUE(batch_begin(d_, txn_.txn_dir, true, false, open));
  const auto first = backup_in_batch(d_, month_file_);
  ASSERT_FALSE(first);
  const auto second = backup_piece_in_batch(d_, "ACNT.A4Z", 0, 10);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message, first.error().message);
  ASSERT_TRUE(opening->failure());
  EXPECT_FALSE(opening->opened());
  EXPECT_EQ(opened, 2);
  EXPECT_TRUE(d_.batch->snapshotted.empty());
  EXPECT_TRUE(d_.batch->pieces.empty());
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
}

TEST_F(BatchTest, AFileIsCopiedOnceWhateverItsPathForm) {
  begin_with_txn();
  ASSERT_TRUE(backup_in_batch(d_, "ACNT.A4Z"));
  ASSERT_TRUE(backup_in_batch(d_, data() / "ACNT.A4Z"));
  ASSERT_TRUE(d_.batch->snapshot_hook(fs::absolute(data()) / "ACNT.A4Z"));
  ASSERT_TRUE(d_.batch->snapshot_hook(month_file_));
  EXPECT_TRUE(d_.batch->touched);
  EXPECT_EQ(files_list(), "1 ACNT.A4Z\n1 " + month_file_.filename().string() + "\n");
}

// A piece rewritten in place is kept once, also when a later write falls inside it; a file
// rewritten in many places is copied whole at its 33rd piece, and nothing more is kept of it. The
// rollback gives back what the file held before the request either way.
TEST_F(BatchTest, PiecesOfAFileAreKeptOnceAndBoundedByAWholeCopy) {
  std::string month(40 * 380, '\0');
  for (std::size_t i = 0; i < month.size(); ++i) month[i] = static_cast<char>(i * 13 + i / 380);
  ASSERT_TRUE(platform::write_file(month_file_, month));
  const std::string name = month_file_.filename().string();
  begin_with_txn();
  const auto rewrite = [&](std::uint64_t record) {
    ASSERT_TRUE(backup_piece_in_batch(d_, name, record * 380, 380));
    std::string now = read_text(month_file_);
    now.replace(record * 380, 380, 380, 'x');
    ASSERT_TRUE(platform::write_file(month_file_, now));
  };
  rewrite(0);
  ASSERT_TRUE(backup_piece_in_batch(d_, month_file_, 0, 190));  // inside the kept piece
  EXPECT_TRUE(d_.batch->touched);
  EXPECT_EQ(files_list(), "W " + name + "\n");
  std::string pieces;
  for (std::uint64_t record = 0; record < 32; ++record) {
    if (record > 0) rewrite(record);
    pieces += "W " + name + "\n";
  }
  EXPECT_EQ(files_list(), pieces);
  rewrite(32);
  rewrite(33);
  ASSERT_TRUE(backup_append_in_batch(d_, name));
  EXPECT_EQ(files_list(), pieces + "1 " + name + "\n");
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(read_text(month_file_), month);
}

TEST_F(BatchTest, UnsafePathsAreRefused) {
  begin_with_txn();
  for (const std::string path : {"../escape.DAT", "sub/../../escape.DAT", ""}) {
    auto refused = backup_in_batch(d_, path);
    ASSERT_FALSE(refused) << path;
    EXPECT_EQ(refused.error().message, "Небезопасный путь файла транзакции: " + path);
  }
  EXPECT_FALSE(fs::exists(txn_.txn_dir / "FILES"));
}

TEST_F(BatchTest, RollbackPutsFilesAndMemoryBack) {
  const std::string chart_before = read_text(data() / "ACNT.A4Z");
  const std::string month_before = read_text(month_file_);
  const std::size_t nodes_before = d_.knowledge.accounts->node_count();
  const auto cas_before = d_.knowledge.cas_tree;
  begin_with_txn(/*changes_accounts=*/true);
  EXPECT_EQ(files_list(), "1 ACNT.A4Z\n0 ACNT.BAK\n");

  // What directive A and an entered operation would leave behind.
  d_.batch->touched = true;
  add_subaccount(*d_.knowledge.accounts, 1, "01.1", "Новый", 1);
  ASSERT_TRUE(platform::write_file(data() / "ACNT.BAK", chart_before));
  ASSERT_TRUE(platform::write_file(data() / "ACNT.A4Z", "garbage"));
  ASSERT_TRUE(backup_in_batch(d_, month_file_));
  ASSERT_TRUE(platform::write_file(month_file_, "garbage"));
  d_.knowledge.operation_index->record_counts[3] = 99;
  d_.knowledge.cas_tree = std::make_shared<CasTree>();
  d_.marks.w_on = 1;
  d_.marks.acnt_dirty = 1;
  d_.marks.account_count = 7;
  d_.marks.month_current[2] = 1;
  d_.marks.o_entry_memory.group_open = true;
  d_.marks.rebuild_phase.percent = 55;
  d_.marks.rebuild_error = "ошибка";
  var_set_number(d_.marks.date_variables, U'Z', U'Z', 3.0);

  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_FALSE(d_.batch);
  EXPECT_EQ(read_text(data() / "ACNT.A4Z"), chart_before);
  EXPECT_FALSE(fs::exists(data() / "ACNT.BAK"));
  EXPECT_EQ(read_text(month_file_), month_before);
  EXPECT_EQ(d_.knowledge.operation_index->record_counts[3], 1);  // rebuilt: a journal file changed
  EXPECT_EQ(d_.knowledge.accounts->node_count(), nodes_before);
  EXPECT_FALSE(find_account(*d_.knowledge.accounts, "01.1").has_value());
  ASSERT_TRUE(d_.knowledge.cas_tree);
  EXPECT_TRUE(d_.knowledge.cas_tree->shares_nodes_with(*cas_before));
  EXPECT_EQ(d_.marks.w_on, 0);
  EXPECT_EQ(d_.marks.acnt_dirty, 0);
  EXPECT_EQ(d_.marks.account_count, 2u);
  EXPECT_EQ(d_.marks.month_current, (std::array<Byte, 12>{}));
  EXPECT_FALSE(d_.marks.o_entry_memory.group_open);
  EXPECT_EQ(d_.marks.rebuild_phase.percent, 0);
  EXPECT_FALSE(d_.marks.rebuild_error);
  EXPECT_EQ(var_get(d_.marks.date_variables, U'Z', U'Z').number(), 0.0);
  EXPECT_TRUE(fs::exists(txn_.txn_dir));  // the caller drops the folder
}

// The forms list, the runner's caches and the response cache are changed in place by W FORM,
// F + and R; a rolled-back request leaves them as they were, a cache never read stays unread.
TEST_F(BatchTest, RollbackPutsTheFormsStateBack) {
  const FormsList list_before = *d_.services.form_list;
  begin_with_txn();
  d_.batch->touched = true;
  d_.services.form_list->entries.push_back(FormEntry{"NEW", "", {}, 1, {}});
  d_.services.form_runner->linked.emplace("NEW", std::make_shared<const CompiledProgram>());
  loaded_cache(d_.services.response_cache, d_.settings.data_dir)
      .entries.push_back(CacheEntry{"1", "k", 1, 0, 1});
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(*d_.services.form_list, list_before);
  EXPECT_TRUE(d_.services.form_runner->linked.empty());
  EXPECT_FALSE(d_.services.response_cache);

  loaded_cache(d_.services.response_cache, d_.settings.data_dir)
      .entries.push_back(CacheEntry{"1", "k", 1, 0, 1});
  begin_with_txn();
  d_.batch->touched = true;
  cache_invalidate(*d_.services.response_cache);
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  ASSERT_TRUE(d_.services.response_cache);
  EXPECT_EQ(d_.services.response_cache->entries.at(0).valid, 1);
}

TEST_F(BatchTest, RollbackWithoutABatchReloadsFromDisk) {
  ASSERT_TRUE(txn_begin(txn_, box(), data()));  // a leftover folder without FILES
  const std::size_t nodes_on_disk = d_.knowledge.accounts->node_count();
  add_subaccount(*d_.knowledge.accounts, 1, "01.1", "Новый", 1);
  d_.knowledge.operation_index->record_counts[3] = 99;
  d_.marks.month_current.fill(1);
  d_.marks.rebuild_loaded_a = 1;
  // No batch is open: batch_rollback has nothing to undo, and reads nothing again.
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(d_.knowledge.accounts->node_count(), nodes_on_disk + 1);
  EXPECT_EQ(d_.knowledge.operation_index->record_counts[3], 99);
  EXPECT_EQ(d_.marks.rebuild_loaded_a, 1);
  ASSERT_TRUE(rollback_from_folder(d_, txn_.txn_dir));
  EXPECT_EQ(d_.knowledge.accounts->node_count(), nodes_on_disk);
  EXPECT_EQ(d_.knowledge.operation_index->record_counts[3], 1);
  ASSERT_TRUE(d_.services.journal_modifier);
  EXPECT_EQ(d_.marks.month_current, (std::array<Byte, 12>{}));
  EXPECT_EQ(d_.marks.balances_stale, 1);
  EXPECT_EQ(d_.marks.rebuild_loaded_a, 0);
  EXPECT_TRUE(d_.marks.rebuild_phase.stale);
  EXPECT_FALSE(d_.knowledge.accounting_state);

  ASSERT_TRUE(platform::remove_file(data() / "ACNT.A4Z"));
  auto failed = rollback_from_folder(d_, txn_.txn_dir);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Нет файла ")) << failed.error().message;
}

TEST_F(BatchTest, CommitKeepsTheChangesAndEndsTheHooks) {
  begin_with_txn();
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

// A chart that cannot be saved fails the commit; the batch stays open, so the rollback that
// follows puts back what the request set in memory, the flags among it, and not only the files.
TEST_F(BatchTest, FailedCommitIsRolledBackFromTheSnapshot) {
  const std::string chart = read_text(data() / "ACNT.A4Z");
  begin_with_txn(true);
  ASSERT_TRUE(backup_in_batch(d_, "ACNT.A4Z"));
  d_.batch->touched = true;
  d_.marks.w_on = 1;
  d_.marks.w_off_requested = 1;
  d_.marks.acnt_dirty = 1;
  fs::create_directories(data() / "ACNT.TMP" / "held");  // the chart's temporary cannot be made
  ASSERT_FALSE(batch_commit(d_));
  ASSERT_TRUE(d_.batch);
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_FALSE(d_.batch);
  EXPECT_EQ(d_.marks.w_on, 0);
  EXPECT_EQ(d_.marks.w_off_requested, 0);
  EXPECT_EQ(d_.marks.acnt_dirty, 0);
  EXPECT_EQ(read_text(data() / "ACNT.A4Z"), chart);
}

TEST_F(BatchTest, PageSnapshotHookNumbersAfterTheListedCopies) {
  begin_with_txn();
  ASSERT_TRUE(backup_in_batch(d_, "ACNT.A4Z"));
  d_.batch->touched = false;
  auto page = extrd_backup_hook(*d_.batch);
  ASSERT_TRUE(page);
  EXPECT_EQ(*page, kept_copy_path(data(), txn_.txn_dir, 1));
  EXPECT_TRUE(d_.batch->touched);
  EXPECT_EQ(files_list(), "1 ACNT.A4Z\nP EXTRD.DAT\n");
}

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
  ASSERT_TRUE(txn_begin(txn_, box(), data()));
  ASSERT_TRUE(txn_save_response(txn_, data(), as_bytes("saved")));
  EXPECT_EQ(settle_request_leftover(d_, txn_), LeftoverOutcome::kAnswered);
  EXPECT_EQ(read_text(box() / "r.OUT"), "saved");
  EXPECT_FALSE(fs::exists(request_));

  // A copy that no longer matches its registration: set aside and reported, the month file as
  // it is, the server goes on.
  folder_.write("box/r.IN", "request");
  begin_with_txn();
  ASSERT_TRUE(backup_in_batch(d_, month_file_));
  ASSERT_TRUE(platform::write_file(month_file_, "half done"));
  d_.batch.reset();
  ASSERT_TRUE(platform::write_file(kept_copy_path(data(), txn_.txn_dir, 0), "client's bytes"));
  std::vector<std::string> notices;
  d_.services.notice_sink = [&](const std::string& n) { notices.push_back(n); };
  EXPECT_EQ(settle_request_leftover(d_, txn_), LeftoverOutcome::kRunAnew);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(read_text(month_file_), "half done");
  EXPECT_FALSE(fs::exists(txn_.txn_dir));
  EXPECT_TRUE(fs::exists(box() / ".QOR_TXN-SET-ASIDE" / txn_.txn_dir.filename() / "FILES"));
}

// A copy changed while the request runs is not put back; the dispatcher then reads the files
// again instead of keeping a memory that no longer matches them.
TEST_F(BatchTest, RollbackOfATamperedCopyLeavesTheFileAndReloads) {
  begin_with_txn(true);
  ASSERT_TRUE(platform::write_file(kept_copy_path(data(), txn_.txn_dir, 0), "client's chart"));
  // The request wrote a chart with one more account.
  TestBase changed;
  changed.accounts = {{"01", "Основные средства", 0.0, {}},
                      {"50", "Касса", 0.0, {}},
                      {"51", "Расчётный счёт", 0.0, {}}};
  ASSERT_TRUE(write_test_base(changed, folder_.path() / "changed"));
  const std::string chart = read_text(folder_.path() / "changed/ACNT.A4Z");
  ASSERT_TRUE(platform::write_file(data() / "ACNT.A4Z", chart));
  d_.batch->touched = true;
  std::vector<std::string> notices;
  d_.services.notice_sink = [&](const std::string& n) { notices.push_back(n); };
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(read_text(data() / "ACNT.A4Z"), chart);
  EXPECT_EQ(notices.size(), 1u);
  EXPECT_EQ(d_.marks.balances_stale, 1);
  EXPECT_FALSE(d_.knowledge.accounting_state);
  EXPECT_TRUE(find_account(*d_.knowledge.accounts, "51"));  // memory follows the file that stayed
}

// What a rollback must give back of the stores, byte for byte.
struct StoreImage {
  std::vector<FactHeader> headers;
  std::vector<FactValue> values;
  Bytes facts_file;
  Bytes extra_file;
  std::vector<CrossCell> cells;
  std::string extrd_file;
  bool operator==(const StoreImage&) const = default;
};

TEST_F(BatchTest, FailedRequestLeavesTheStoresAsTheyWere) {
  const std::shared_ptr<AccountingState> state = load_state();
  const auto image = [&] {
    return StoreImage{state->facts.headers,
                      state->facts.values,
                      facts_export_bytes(state->facts),
                      extra_export_bytes(state->extra),
                      state->cross.cells(),
                      extrd_bytes()};
  };
  const StoreImage before = image();
  const PostingCarry carried = state->posting;
  // What the stores hold beside their content: the pools, the entries, the image's bytes.
  const auto held = [&] {
    return std::vector<std::uint64_t>{
        state->facts.pool.size(),       state->facts.pool.bytes(),
        state->extra.pool.size(),       state->extra.pool.bytes(),
        state->extra.entries.size(),    facts_image_bytes(state->facts),
        extra_image_bytes(state->extra)};
  };
  const std::vector<std::uint64_t> held_before = held();
  begin_with_txn();

  // What the directives of a request would change before a later line fails.
  VariableTable vars = variable_table_new();
  rewind_facts(state->facts);
  const std::vector<FactStatementItem> erase_doc = {
      FactStatementItem{FactItemKind::kValue, "doc", true, 0, U'?', U'?'}};
  WorkMeter unmetered;
  facts_select(state->facts, erase_doc, FactStatement::kErase, vars, unmetered);
  ASSERT_EQ(state->facts.match_count, 2u);
  ASSERT_TRUE(append_fact(state->facts, 2024, 3, 1,
                          std::vector<ExprValue>{ExprValue::of_text("новый"), ExprValue(1.0)}));
  set_extra_value(state->extra, "41 Курс", "", 40.0, 3, 1);
  set_extra_value(state->extra, "новый", "", 1.0, 3, 1);
  cross_post(state->cross, *d_.knowledge.accounts, "50", "01", 3, 7.0, true);
  cross_post(state->cross, *d_.knowledge.accounts, "01", "50", 3, 1.0, true);
  ASSERT_TRUE(extrd_put(*state->extrd, "a", "", 2.0));  // overwrites a record
  ASSERT_TRUE(extrd_put(*state->extrd, "c", "", 3.0));  // appends one
  ASSERT_TRUE(set_extra_text(state->extra, "текст", make_shared_text("свой"), 3, 1));
  EXPECT_TRUE(d_.batch->touched);
  EXPECT_EQ(files_list(), "P EXTRD.DAT\n");
  state->posting = {.month = 5, .debit_text = "changed", .credit_text = "к", .third_text = "п"};
  state->in_posting = true;
  ASSERT_NE(image(), before);

  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(d_.knowledge.accounting_state, state);
  EXPECT_EQ(image(), before);
  EXPECT_FALSE(state->facts.pool.find("новый").has_value());  // nor its texts
  EXPECT_EQ(held(), held_before);
  EXPECT_EQ(state->facts.transaction_depth, 0u);
  EXPECT_TRUE(state->facts.undo_log.empty());
  EXPECT_TRUE(state->extra.undo_frames.empty());
  EXPECT_FALSE(state->cross.find_pair("01", "50"));
  EXPECT_FALSE(state->extrd->hook_state);
  EXPECT_EQ(extrd_get(*state->extrd, "a").number, 1.0);
  EXPECT_EQ(extrd_get(*state->extrd, "c"), ExtrdValue{});
  EXPECT_EQ(state->posting.debit_text, "50");
  EXPECT_EQ(state->posting.month, 3u);
  EXPECT_EQ(state->posting, carried);
  EXPECT_FALSE(state->in_posting);
}

TEST_F(BatchTest, CommitKeepsStoreChangesAndClosesTheMarks) {
  const std::shared_ptr<AccountingState> state = load_state();
  begin_with_txn();
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));  // untouched: the marks close, nothing undone
  EXPECT_EQ(state->facts.transaction_depth, 0u);
  EXPECT_TRUE(state->extra.undo_frames.empty());
  EXPECT_FALSE(state->extrd->hook_state);

  begin_with_txn();
  EXPECT_EQ(state->facts.transaction_depth, 1u);
  ASSERT_TRUE(state->extrd->hook_state);
  ASSERT_TRUE(append_fact(state->facts, 2024, 3, 1, std::vector<ExprValue>{ExprValue(1.0)}));
  set_extra_value(state->extra, "новый", "", 1.0, 3, 1);
  ASSERT_TRUE(extrd_put(*state->extrd, "a", "", 2.0));
  ASSERT_TRUE(batch_commit(d_));
  EXPECT_EQ(state->facts.headers.size(), 3u);
  EXPECT_TRUE(extra_value_at(state->extra, "новый", 12, 31));
  EXPECT_EQ(state->facts.transaction_depth, 0u);
  EXPECT_TRUE(state->facts.undo_log.empty());
  EXPECT_TRUE(state->extra.undo_frames.empty());
  EXPECT_TRUE(state->extra.undo_log.empty());
  EXPECT_FALSE(state->extrd->hook_state);
  EXPECT_EQ(extrd_get(*state->extrd, "a").number, 2.0);
}

TEST_F(BatchTest, RollbackBringsBackTheStateARebuildReplaced) {
  const std::shared_ptr<AccountingState> old = load_state();
  const std::vector<FactHeader> facts_before = old->facts.headers;
  begin_with_txn();
  ASSERT_TRUE(append_fact(old->facts, 2024, 3, 1, std::vector<ExprValue>{ExprValue(1.0)}));
  ASSERT_TRUE(extrd_put(*old->extrd, "a", "", 2.0));

  // Two rebuilds for requests of the batch, each handing the runtime on to its new state.
  std::shared_ptr<AccountingState> replaced = old;
  for (int rebuild = 0; rebuild < 2; ++rebuild) {
    auto fresh = std::make_shared<AccountingState>(new_accounting_state());
    fresh->extrd = std::move(replaced->extrd);
    replaced->extrd.reset();
    keep_replaced_state(d_, d_.knowledge.accounting_state);
    d_.knowledge.accounting_state = fresh;
    replaced = fresh;
  }

  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  ASSERT_EQ(d_.knowledge.accounting_state, old);
  EXPECT_EQ(old->facts.headers, facts_before);
  EXPECT_EQ(old->facts.transaction_depth, 0u);
  ASSERT_TRUE(old->extrd);
  EXPECT_EQ(extrd_get(*old->extrd, "a").number, 1.0);
  EXPECT_FALSE(old->extrd->hook_state);
}

TEST_F(BatchTest, RuntimeFollowsWhatWasOpenAtBegin) {
  struct Case {
    const char* what;
    bool open_at_begin;
    bool open_at_end;
  };
  for (const Case c : {Case{"closed inside the batch: reopened", true, true},
                       Case{"opened inside the batch: closed", false, false}}) {
    const std::shared_ptr<AccountingState> state = load_state();
    if (!c.open_at_begin) state->extrd.reset();
    begin_with_txn();
    d_.batch->touched = true;
    if (c.open_at_begin) {
      state->extrd.reset();
    } else {
      auto runtime = open_extrd_runtime(data(), false);
      ASSERT_TRUE(runtime);
      state->extrd = std::move(*runtime);
    }
    ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir)) << c.what;
    ASSERT_EQ(d_.knowledge.accounting_state, state) << c.what;
    ASSERT_EQ(state->extrd.has_value(), c.open_at_end) << c.what;
    if (c.open_at_end) {
      EXPECT_EQ(extrd_get(*state->extrd, "b").text, "text") << c.what;
    }
    ASSERT_TRUE(txn_discard(txn_.txn_dir, data()));
  }
}

TEST_F(BatchTest, WholeCopyOfExtrdIsIndexedAnew) {
  QOR_SKIP_UNLESS_HELD_FILES_REPLACEABLE();  // the runtime holds EXTRD.DAT while it is put back
  const std::shared_ptr<AccountingState> state = load_state();
  const std::string before = extrd_bytes();
  begin_with_txn();
  ASSERT_TRUE(backup_in_batch(d_, "EXTRD.DAT"));
  ASSERT_TRUE(extrd_put(*state->extrd, "b", "", 5.0));
  ASSERT_TRUE(extrd_put(*state->extrd, "new", "", 6.0));
  EXPECT_EQ(files_list(), "1 EXTRD.DAT\nP EXTRD.DAT\n");
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(extrd_bytes(), before);
  EXPECT_EQ(extrd_get(*state->extrd, "b").text, "text");
  EXPECT_EQ(extrd_get(*state->extrd, "new"), ExtrdValue{});
  EXPECT_FALSE(state->extrd->hook_state);
}

TEST_F(BatchTest, RollbackPutsTheProfileCountersBackAndCommitKeepsThem) {
  ProfileData& p = *d_.services.profile.data;
  ASSERT_TRUE(d_.services.profile.enabled());
  p.phase_ms[kPhaseReadRecord] = 4;
  p.operations_recounted = 2;
  profile_count_file_run(p, "A.RPT");
  const auto grow = [&] {
    d_.batch->touched = true;
    p.phase_ms[kPhaseReadRecord] = 40;
    p.operations_recounted = 9;
    p.builtin_counts[5] = 1;
    profile_count_file_run(p, "B.RPT");
  };
  begin_with_txn();
  grow();
  ASSERT_TRUE(batch_rollback(d_, txn_.txn_dir));
  EXPECT_EQ(p.phase_ms[kPhaseReadRecord], 4u);
  EXPECT_EQ(p.operations_recounted, 2u);
  EXPECT_EQ(p.builtin_counts[5], 0u);
  EXPECT_EQ(profile_file_runs(p, "A.RPT"), 1u);
  EXPECT_EQ(profile_file_runs(p, "B.RPT"), 0u);

  begin_with_txn();
  grow();
  ASSERT_TRUE(batch_commit(d_));
  EXPECT_EQ(p.operations_recounted, 9u);
  EXPECT_EQ(profile_file_runs(p, "B.RPT"), 1u);
}

}  // namespace
}  // namespace qor
