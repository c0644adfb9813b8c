// The batch of the request being run: all or nothing. batch_begin opens it in the dispatcher's
// field `batch`; when the request has a RequestTxn it also saves the in-memory state and arms
// the hooks that copy every data file into the RequestTxn before its first change, opening the
// folder at the first of them when the transport left that to the batch. The
// transport ends it with exactly one of batch_commit (changes stay, chart saved, changed files
// flushed) or batch_rollback (data files put back from the RequestTxn, memory put back from
// the snapshot). A batch that ends untouched is not undone. A folder no batch holds (left by an
// earlier pass, or by a rollback that failed) is put back by rollback_from_folder, after which
// reload_from_disk makes the memory follow the files.
//
// The dispatcher's marks are one value: the snapshot holds them whole and the rollback assigns
// them back, so every mark is rolled back, one added later too; so is where posting stands
// between operations (PostingCarry). The chart, the kinds, the forms, the cache and the profile
// counters are copied and put back each by its own rule.
//
// The accounting stores are not copied: the facts and extra-parameter stores keep undo logs from
// the marks taken at begin, the cross matrix keeps a second share of its cells, and EXTRD.DAT
// saves each record before its first change into a page snapshot of the RequestTxn. A rollback
// returns all of them to the marks, so a request that fails leaves them exactly as they were,
// their string pools and entries included: the texts and entries the request added are dropped
// with it, and what it made the arrays grow by is handed back.
//
// Never writes a data file itself except to put one back; the directives write them after
// calling backup_in_batch or the snapshot hook. Failures are returned; a rollback leaves `batch`
// empty also when it fails, a failed commit leaves it open for the rollback that must follow.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/txn/txn_folder.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/error.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/cross_matrix.hpp"
#include "shared/stores/extra_store.hpp"

namespace qor {

// Copies a data file into the open RequestTxn before its first change; a writer calls it with
// the path it is about to change (absolute or relative to the data directory).
using SnapshotHook = std::function<Status(const std::filesystem::path& path)>;
// Opens the request's RequestTxn (the folder and its registration) when the batch first needs
// it; gives the same failure at every call once one was met (TxnOpening::open).
using TxnOpener = std::function<Status()>;

// What batch_begin keeps of a loaded accounting state.
struct AccountingSnapshot {
  std::weak_ptr<AccountingState> state;  // the state the marks belong to
  std::uint64_t facts_mark = 0;          // undo-log length; the store's transaction depth + 1
  ExtraUndoPosition extra_mark;          // a new undo frame was pushed for it
  SharedCrossCells cross_cells;          // the pair index is rebuilt from them
  PostingCarry posting;                  // put back whole, by assignment
  bool extrd_open = false;
};

// The in-memory state saved by batch_begin; batch_rollback puts every item back.
struct BatchSnapshot {
  std::optional<AccountingSnapshot> accounting;  // present when accounting_state was loaded
  // The state a balance rebuild inside the batch replaced (without its EXTRD runtime): the
  // accounting marks belong to it. Empty until a rebuild sets one aside.
  std::shared_ptr<AccountingState> set_aside;
  std::optional<AccountTree> accounts;    // shares the node vector until a directive changes it
  std::shared_ptr<CasTree> cas_tree;      // the handle as it was
  std::optional<CasTree> cas_tree_nodes;  // shares the node vector until a writer copies it
  std::shared_ptr<FormsList> form_list;   // full copies; empty when the dispatcher had none
  std::shared_ptr<FormRunner> form_runner;
  std::shared_ptr<FormResponseCache> response_cache;  // empty: configuration not read
  std::optional<ProfilerSnapshot> profile;            // the dispatcher's counters at begin
  DispatcherMarks marks;                              // put back whole, by assignment
};

struct BatchTransaction {
  bool touched = false;                   // something was changed inside the batch
  std::filesystem::path txn_dir;          // the RequestTxn folder, kept even when none was created
  std::filesystem::path data_dir;         // whose registry records what the folder holds
  std::optional<BatchSnapshot> snapshot;  // absent when the request opened no RequestTxn
  std::set<std::string> snapshotted;      // paths already copied (relative, or absolute outside)
  std::set<std::string> appended;         // paths saved by their length alone, not yet copied
  // Paths saved by pieces alone, not yet copied: the byte ranges kept, [from, to).
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::uint64_t>>> pieces;
  SnapshotHook snapshot_hook;  // snapshot_before_write bound to this batch; sets touched
  // Opens the RequestTxn at the first change of a data file, before its first record; empty once
  // the folder is open, and in a batch that has none to open.
  TxnOpener open_txn;
  bool txn_open = false;       // the RequestTxn folder exists: a rollback puts files back from it
  bool markers_due = false;    // the commit writes the update markers
  bool markers_paced = false;  // at the pace of markers no right asked for
};

// Opens the batch. `has_txn`: the request has a RequestTxn, open already, or opened by `open`
// at the batch's first change of a data file, so that a request that changes none opens no
// folder; the in-memory snapshot is taken here either way. A request that changes accounts has
// its folder opened here, since the chart's copies are taken now. Fails with "Предыдущая пачка не
// завершена" while one is open (it stays), with the failure of `open`, or with the error of
// copying ACNT.A4Z and ACNT.BAK.
Status batch_begin(BasicDispatcher& dispatcher, const std::filesystem::path& txn_dir, bool has_txn,
                   bool changes_accounts, TxnOpener open = {});
// Keeps the changes: saves the chart, flushes the copied data files, closes the undo marks, and
// then writes the update markers when a line asked for them. On failure the batch stays open, to
// be rolled back.
Status batch_commit(BasicDispatcher& dispatcher);
// Undoes the request of the open batch; nothing to do when none is open. A batch whose folder
// was never opened changed no data file: only its memory is put back. The files are put back
// only from copies that match the registry; when one does not, no file is put back, a notice
// says so, and the memory is reloaded from disk, so that it follows the files. The folder itself
// stays; the caller drops it.
Status batch_rollback(BasicDispatcher& dispatcher, const std::filesystem::path& txn_dir);
// The same for a folder no batch holds: puts back what its copies can (under the same rule) and
// reloads the memory from disk.
Status rollback_from_folder(BasicDispatcher& dispatcher, const std::filesystem::path& txn_dir);
// Reads the operation index and the chart again from disk and drops what was computed from the
// files (the accounting state, the response cache, the rebuild's loaded flags): the balances are
// stale from January.
Status reload_from_disk(BasicDispatcher& dispatcher);

// Before a writer changes a data file: copies it into the RequestTxn once (a file saved by its
// length before is copied up to that length). Does nothing without a batch or without a
// snapshot.
Status backup_in_batch(BasicDispatcher& dispatcher, const std::filesystem::path& path);
// Before a writer adds bytes at the end of a data file and changes none of those it has: saves
// its length once (snapshot_file_length), unless it is saved already.
Status backup_append_in_batch(BasicDispatcher& dispatcher, const std::filesystem::path& path);

// Before a writer rewrites `length` bytes at `offset` of a data file in place and changes nothing
// else of it: keeps those bytes once (snapshot_file_piece), unless the file is saved whole or a
// kept piece holds them already. A file saved by its length, or by 32 pieces already, is copied
// whole instead.
Status backup_piece_in_batch(BasicDispatcher& dispatcher, const std::filesystem::path& path,
                             std::uint64_t offset, std::uint64_t length);
// How snapshot_before_write saves the file.
enum class SnapshotKind {
  kWhole,   // a copy, or the file's absence
  kLength,  // the length alone: the writer only appends
};

// The work behind the hooks. Fails with "Небезопасный путь файла транзакции: {}" for an empty
// path or one with a ".." component; a path outside the data directory stays absolute.
// `snapshotted` holds the paths copied whole, `appended` those saved by length. A file saved by
// pieces is copied whole for a change of either kind, since a length cut cannot be checked over
// a piece put back before it.
Status snapshot_before_write(BatchTransaction& batch, const std::filesystem::path& data_dir,
                             const std::filesystem::path& path,
                             SnapshotKind kind = SnapshotKind::kWhole);

// The EXTRD.DAT runtime's before-write hook of this batch: sets touched, lists a page snapshot
// in FILES and gives the BACKUP path for it.
Result<std::filesystem::path> extrd_backup_hook(BatchTransaction& batch);
// Gives the open EXTRD.DAT runtime the hook while a batch with a snapshot is open.
void arm_extrd_backup(BasicDispatcher& dispatcher);
// What a balance rebuild does with the state it replaces: the first one replaced inside a batch
// that holds accounting marks is kept (its EXTRD runtime taken out) for the rollback; any other
// is dropped.
void keep_replaced_state(BasicDispatcher& dispatcher, std::shared_ptr<AccountingState> replaced);
// Closes the store undo marks of a batch taken out of the dispatcher without undoing them.
void end_batch_snapshot(BasicDispatcher& dispatcher, BatchTransaction& batch);

// What the transport does with a request whose own transaction folder it finds.
enum class LeftoverOutcome {
  kNone,      // no folder: run the request
  kAnswered,  // committed: answered from the saved answer, not to be run again
  kWaiting,   // committed, its answer waits for room on the box's disk: passed over, never run
  kRunAnew,   // rolled back (or set aside as unsafe) and dropped: run the request anew
};

// The folder of this very request left from an earlier pass: a registered committed one is
// delivered, a registered uncommitted one rolled back (rollback_from_folder) and dropped.
// One this server did not make, or whose copies do not match, is set aside and reported through
// the dispatcher's notice sink instead of failing.
Result<LeftoverOutcome> settle_request_leftover(BasicDispatcher& dispatcher, const RequestTxn& txn);

}  // namespace qor
