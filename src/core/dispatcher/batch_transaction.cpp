#include "core/dispatcher/batch_transaction.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "core/dispatcher/base_file_reader.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "core/txn/txn_recovery.hpp"
#include "core/txn/txn_registry.hpp"
#include "core/txn/txn_rollback.hpp"
#include "core/txn/txn_snapshot.hpp"
#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/forms/form_entry.hpp"
#include "shared/forms/form_runner.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBatchOpen = "Предыдущая пачка не завершена";

// The name of a fixed file of the data directory as it is on disk (letter case ignored).
std::string base_file_name(const fs::path& data_dir, std::string_view name) {
  if (auto found = platform::find_entry(data_dir, name)) {
    return platform::path_text(found->filename());
  }
  return std::string(name);
}

Result<fs::path> absolute_data_path(const fs::path& path) {
  if (path.is_absolute()) return path;
  std::error_code error;
  fs::path current = fs::current_path(error);
  if (error) {
    return fail(fmt::format("не удалось узнать текущий каталог: {}", error.message()),
                ErrorKind::kIo);
  }
  return current / path;
}

// `path` with the leading components of `prefix` removed, or none when it does not start so.
std::optional<fs::path> strip_prefix(const fs::path& path, const fs::path& prefix) {
  auto it = path.begin();
  for (const fs::path& part : prefix) {
    if (part.empty()) continue;  // the trailing separator of "dir/"
    if (it == path.end() || *it != part) return std::nullopt;
    ++it;
  }
  fs::path rest;
  for (; it != path.end(); ++it) {
    if (!it->empty()) rest /= *it;
  }
  return rest;
}

bool path_has_parent_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (part == "..") return true;
  }
  return false;
}

// The file name of a listed path (slashes or backslashes).
std::string_view listed_file_name(std::string_view path) {
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The chart of accounts of the data directory, read as the dispatcher's construction reads it.
Result<AccountTree> reload_accounts(const fs::path& data_dir) {
  return load_account_file(base_file_path(data_dir, kAccountFileName));
}

Status rebuild_operation_index(BasicDispatcher& d) {
  if (!d.knowledge.operation_index) return {};
  if (!d.settings.working_date)
    panic("нет рабочей даты у диспетчера при перестройке индекса операций");
  auto index = build_operation_index(d.settings.data_dir, d.settings.working_date->year);
  if (!index) return fail(index.error());
  d.knowledge.operation_index = std::move(*index);
  d.services.journal_modifier = std::make_shared<JournalModifier>(
      new_journal_modifier(*d.knowledge.operation_index, d.settings.clock));
  return {};
}

// Opens the store transactions of the loaded state and keeps what posting leaves between
// operations.
AccountingSnapshot take_accounting_snapshot(const std::shared_ptr<AccountingState>& shared) {
  AccountingState& state = *shared;
  AccountingSnapshot s;
  s.state = shared;
  s.facts_mark = begin_facts_transaction(state.facts);
  s.extra_mark = begin_extra_frame(state.extra);
  s.cross_cells = state.cross.share_cells();
  s.posting = state.posting;
  s.extrd_open = state.extrd.has_value();
  return s;
}

BatchSnapshot take_snapshot(const BasicDispatcher& d) {
  BatchSnapshot s;
  if (d.knowledge.accounting_state)
    s.accounting = take_accounting_snapshot(d.knowledge.accounting_state);
  s.accounts = d.knowledge.accounts;
  s.cas_tree = d.knowledge.cas_tree;
  if (d.knowledge.cas_tree) s.cas_tree_nodes = *d.knowledge.cas_tree;
  // Full copies: the three are changed in place by the directives; compiled programs are shared.
  if (d.services.form_list) s.form_list = std::make_shared<FormsList>(*d.services.form_list);
  if (d.services.form_runner) s.form_runner = std::make_shared<FormRunner>(*d.services.form_runner);
  if (d.services.response_cache)
    s.response_cache = std::make_shared<FormResponseCache>(*d.services.response_cache);
  s.marks = d.marks;
  if (d.services.profile.data) s.profile = profiler_snapshot(*d.services.profile.data);
  return s;
}

// Whether the state is the one whose store marks the snapshot holds.
bool holds_marks_of(const AccountingSnapshot& a, const std::shared_ptr<AccountingState>& state) {
  return state && a.state.lock() == state;
}

void drop_extrd_hook(BasicDispatcher& d) {
  if (d.knowledge.accounting_state && d.knowledge.accounting_state->extrd) {
    drop_extrd_write_hook(*d.knowledge.accounting_state->extrd);
  }
}

// EXTRD.DAT itself is back on disk; the runtime follows it: its key index is put back when only
// pages were saved, otherwise it indexes the file anew. A runtime opened inside the batch goes.
Status restore_extrd(const fs::path& data_dir, const AccountingSnapshot& a, AccountingState& state,
                     bool extrd_whole) {
  if (!a.extrd_open) {
    state.extrd.reset();
    return {};
  }
  if (state.extrd && state.extrd->hook_state && !extrd_whole) {
    rollback_extrd(*state.extrd);
    return {};
  }
  state.extrd.reset();  // one runtime at a time
  auto reopened = open_extrd_runtime(data_dir, false);
  if (!reopened) return fail(reopened.error());
  state.extrd = std::move(*reopened);
  return {};
}

// The accounting stores back to the marks of batch_begin, in the state those marks belong to.
Status restore_accounting(BasicDispatcher& d, BatchSnapshot& s, bool extrd_whole) {
  std::shared_ptr<AccountingState> state = d.knowledge.accounting_state;
  if (s.set_aside) {
    state = std::move(s.set_aside);
    if (!state->extrd && d.knowledge.accounting_state && d.knowledge.accounting_state->extrd) {
      state->extrd = std::move(d.knowledge.accounting_state->extrd);
    }
  }
  d.knowledge.accounting_state.reset();
  // A state loaded inside the batch was computed from files that are now put back.
  if (!s.accounting || !holds_marks_of(*s.accounting, state)) {
    if (s.accounting) mark_stale_from_month(d.marks, 1);
    return {};
  }
  const AccountingSnapshot& a = *s.accounting;
  rollback_facts(state->facts, a.facts_mark);
  rollback_extra(state->extra, a.extra_mark);
  restore_cross_matrix(state->cross, a.cross_cells);
  if (auto reopened = restore_extrd(d.settings.data_dir, a, *state, extrd_whole); !reopened) {
    mark_stale_from_month(d.marks, 1);
    return reopened;
  }
  state->posting = a.posting;
  state->in_posting = false;
  d.knowledge.accounting_state = std::move(state);
  return {};
}

Status restore_snapshot(BasicDispatcher& d, BatchSnapshot& s, bool extrd_whole) {
  d.knowledge.accounts = s.accounts;
  if (!s.cas_tree) {
    d.knowledge.cas_tree = nullptr;
  } else if (d.knowledge.cas_tree != s.cas_tree ||
             !d.knowledge.cas_tree->shares_nodes_with(*s.cas_tree_nodes)) {
    d.knowledge.cas_tree = std::make_shared<CasTree>(*s.cas_tree_nodes);
  }
  d.services.form_list = s.form_list;
  d.services.form_runner = s.form_runner;
  d.services.response_cache =
      s.response_cache;  // empty: its configuration is read again on first use
  if (s.profile && d.services.profile.data) profiler_restore(*d.services.profile.data, *s.profile);
  d.marks = s.marks;
  return restore_accounting(d, s, extrd_whole);
}

// Puts the data files back from the folder's copies, or, when they do not match the registry,
// leaves the files as they are and says so. The plan tells what the memory must follow.
Result<RollbackPlan> put_files_back(BasicDispatcher& dispatcher, const fs::path& txn_dir) {
  auto plan = plan_rollback(txn_dir, dispatcher.settings.data_dir);
  if (!plan) return fail(plan.error());
  if (plan->problem) {
    if (dispatcher.services.notice_sink) {
      dispatcher.services.notice_sink(fmt::format(
          "Откат транзакции запроса {} не выполнен ({}): файлы данных оставлены как есть, "
          "состояние сервера перечитано с диска",
          platform::path_text(txn_dir), *plan->problem));
    }
  } else if (auto put_back = apply_rollback(*plan); !put_back) {
    return fail(put_back.error());
  }
  return plan;
}

constexpr std::size_t kMaxPiecesOfAFile = 32;

// The data directory made absolute, and the key of `path` in it: relative to it, or absolute
// outside it.
struct BatchPath {
  fs::path base;
  std::string key;
};

Result<BatchPath> batch_path(const fs::path& data_dir, const fs::path& path) {
  auto base = absolute_data_path(data_dir);
  if (!base) return fail(base.error());
  fs::path full;
  if (path.is_absolute() || strip_prefix(path, data_dir)) {
    auto made = absolute_data_path(path);
    if (!made) return fail(made.error());
    full = std::move(*made);
  } else {
    full = *base / path;
  }
  const fs::path rel = strip_prefix(full, *base).value_or(full);
  if (rel.empty() || path_has_parent_component(rel)) {
    return fail(fmt::format("Небезопасный путь файла транзакции: {}", platform::path_text(path)));
  }
  return BatchPath{std::move(*base), platform::path_text(rel)};
}

// The RequestTxn before the batch's first record: the folder and its registration (the N record)
// come before any copy is listed, and a copy before its file changes.
Status open_txn_folder(BatchTransaction& batch) {
  if (!batch.open_txn) return {};
  if (auto opened = batch.open_txn(); !opened) return opened;
  batch.open_txn = nullptr;
  batch.txn_open = true;
  return {};
}

bool piece_kept(const BatchTransaction& batch, const std::string& key, std::uint64_t from,
                std::uint64_t to) {
  const auto found = batch.pieces.find(key);
  if (found == batch.pieces.end()) return false;
  return std::ranges::any_of(
      found->second, [&](const auto& kept) { return kept.first <= from && to <= kept.second; });
}

}  // namespace

Status snapshot_before_write(BatchTransaction& batch, const fs::path& data_dir,
                             const fs::path& path, SnapshotKind kind) {
  auto where = batch_path(data_dir, path);
  if (!where) return fail(where.error());
  const std::string& key = where->key;
  if (batch.snapshotted.contains(key)) return {};
  if (auto opened = open_txn_folder(batch); !opened) return opened;
  if (kind == SnapshotKind::kLength && !batch.pieces.contains(key)) {
    if (batch.appended.contains(key)) return {};
    if (auto saved = snapshot_file_length(batch.txn_dir, where->base, key); !saved) return saved;
    batch.appended.insert(key);
    return {};
  }
  if (auto copied = snapshot_files(batch.txn_dir, where->base, key); !copied) return copied;
  batch.appended.erase(key);
  batch.pieces.erase(key);
  batch.snapshotted.insert(key);
  return {};
}

Status batch_begin(BasicDispatcher& dispatcher, const fs::path& txn_dir, bool has_txn,
                   bool changes_accounts, TxnOpener open) {
  if (dispatcher.batch) return fail(std::string(kBatchOpen));
  auto batch = std::make_shared<BatchTransaction>();
  batch->txn_dir = txn_dir;
  batch->data_dir = dispatcher.settings.data_dir;
  if (has_txn) {
    batch->open_txn = std::move(open);
    batch->txn_open = !batch->open_txn;
  }
  if (has_txn && changes_accounts) {
    if (auto opened = open_txn_folder(*batch); !opened) return opened;
    for (const std::string_view name : {kAccountFileName, kAccountBackupFile}) {
      const std::string file = base_file_name(dispatcher.settings.data_dir, name);
      if (auto copied = snapshot_files(txn_dir, dispatcher.settings.data_dir, file); !copied) {
        return copied;
      }
      batch->snapshotted.insert(file);
    }
  }
  if (has_txn) batch->snapshot = take_snapshot(dispatcher);
  batch->snapshot_hook = [weak = std::weak_ptr<BatchTransaction>(batch),
                          data_dir = dispatcher.settings.data_dir](const fs::path& path) -> Status {
    const auto open = weak.lock();
    if (!open) return {};  // the batch has ended: there is nothing left to undo into
    open->touched = true;
    return snapshot_before_write(*open, data_dir, path);
  };
  dispatcher.batch = std::move(batch);
  arm_extrd_backup(dispatcher);
  return {};
}

Status backup_in_batch(BasicDispatcher& dispatcher, const fs::path& path) {
  BatchTransaction* batch = dispatcher.batch.get();
  if (batch == nullptr || !batch->snapshot) return {};
  batch->touched = true;
  return snapshot_before_write(*batch, dispatcher.settings.data_dir, path);
}

Status backup_append_in_batch(BasicDispatcher& dispatcher, const fs::path& path) {
  BatchTransaction* batch = dispatcher.batch.get();
  if (batch == nullptr || !batch->snapshot) return {};
  batch->touched = true;
  return snapshot_before_write(*batch, dispatcher.settings.data_dir, path, SnapshotKind::kLength);
}

Status backup_piece_in_batch(BasicDispatcher& dispatcher, const fs::path& path,
                             std::uint64_t offset, std::uint64_t length) {
  BatchTransaction* batch = dispatcher.batch.get();
  if (batch == nullptr || !batch->snapshot) return {};
  batch->touched = true;
  auto where = batch_path(dispatcher.settings.data_dir, path);
  if (!where) return fail(where.error());
  const std::string& key = where->key;
  if (batch->snapshotted.contains(key) || piece_kept(*batch, key, offset, offset + length)) {
    return {};
  }
  // A length cut is checked by the last bytes before it, which a piece may rewrite: such a file
  // is saved whole, as it is for any change that is no append. So is a file a request rewrites
  // in many places (a batch of O lines inside one month): past a bound, one copy costs less than
  // a registration for each piece.
  const auto kept = batch->pieces.find(key);
  if (batch->appended.contains(key) ||
      (kept != batch->pieces.end() && kept->second.size() >= kMaxPiecesOfAFile)) {
    return snapshot_before_write(*batch, dispatcher.settings.data_dir, path);
  }
  if (auto opened = open_txn_folder(*batch); !opened) return opened;
  auto saved = snapshot_file_piece(batch->txn_dir, where->base, key, offset, length);
  if (!saved) return fail(saved.error());
  if (*saved == PieceSaved::kWhole) {
    batch->appended.erase(key);
    batch->pieces.erase(key);
    batch->snapshotted.insert(key);
  } else {
    batch->pieces[key].emplace_back(offset, offset + length);
  }
  return {};
}

Result<fs::path> extrd_backup_hook(BatchTransaction& batch) {
  batch.touched = true;
  if (auto opened = open_txn_folder(batch); !opened) return fail(opened.error());
  return add_page_snapshot(batch.txn_dir, batch.data_dir);
}

void arm_extrd_backup(BasicDispatcher& dispatcher) {
  const BatchTransaction* batch = dispatcher.batch.get();
  if (batch == nullptr || !batch->snapshot || !dispatcher.knowledge.accounting_state) return;
  std::optional<ExtrdRuntime>& extrd = dispatcher.knowledge.accounting_state->extrd;
  if (!extrd || extrd->hook_state) return;
  set_extrd_write_hook(
      *extrd, [weak = std::weak_ptr<BatchTransaction>(dispatcher.batch)]() -> Result<fs::path> {
        const auto open = weak.lock();
        // Commit and rollback take the hook away; a write after them has no batch to save into.
        if (!open) return fail(std::string("пачка запроса уже завершена"));
        return extrd_backup_hook(*open);
      });
}

void keep_replaced_state(BasicDispatcher& dispatcher, std::shared_ptr<AccountingState> replaced) {
  BatchTransaction* batch = dispatcher.batch.get();
  if (!replaced || batch == nullptr || !batch->snapshot || !batch->snapshot->accounting ||
      batch->snapshot->set_aside) {
    return;
  }
  replaced->extrd.reset();
  batch->snapshot->set_aside = std::move(replaced);
}

void end_batch_snapshot(BasicDispatcher& dispatcher, BatchTransaction& batch) {
  if (batch.snapshot && batch.snapshot->accounting && !batch.snapshot->set_aside &&
      holds_marks_of(*batch.snapshot->accounting, dispatcher.knowledge.accounting_state)) {
    commit_facts_transaction(dispatcher.knowledge.accounting_state->facts);
    commit_extra_frame(dispatcher.knowledge.accounting_state->extra);
  }
  batch.snapshot.reset();
}

Status batch_commit(BasicDispatcher& dispatcher) {
  const std::shared_ptr<BatchTransaction> batch = dispatcher.batch;
  if (!batch) return {};
  // The batch stays open until its changes are durable: a failure leaves its snapshot for the
  // rollback, which then puts back the memory too (the flags the request set among it).
  if (auto saved = save_accounts(dispatcher); !saved) return saved;
  // The files this batch copied, as it recorded them itself: the list in the box may have been
  // changed by a client meanwhile.
  for (const auto* paths : {&batch->snapshotted, &batch->appended}) {
    for (const std::string& path : *paths) {
      const std::string_view name = listed_file_name(path);
      if (is_state_file(name) || eq_ignore_case(name, kExtrdDataFile)) continue;
      const fs::path target = dispatcher.settings.data_dir / fs::path(path);
      if (!platform::exists(target)) continue;
      if (auto flushed = platform::sync_path(target); !flushed) return flushed;
    }
  }
  dispatcher.batch = nullptr;
  drop_extrd_hook(dispatcher);
  if (batch->snapshot) end_batch_snapshot(dispatcher, *batch);
  // Once for the request, and only for what it kept: a client that sees the marker finds the
  // change on disk.
  if (batch->markers_due) {
    if (batch->markers_paced) {
      write_paced_update_markers(dispatcher);
    } else {
      write_update_markers(dispatcher);
    }
  }
  return {};
}

Status batch_rollback(BasicDispatcher& dispatcher, const fs::path& txn_dir) {
  const std::shared_ptr<BatchTransaction> batch = std::exchange(dispatcher.batch, nullptr);
  if (!batch) return {};
  if (!batch->snapshot || !batch->touched) {
    drop_extrd_hook(dispatcher);
    if (batch->snapshot) end_batch_snapshot(dispatcher, *batch);
    return {};
  }
  // No data file changed without its folder open first: the memory alone goes back.
  if (!batch->txn_open) return restore_snapshot(dispatcher, *batch->snapshot, false);
  auto plan = put_files_back(dispatcher, txn_dir);
  if (!plan) return fail(plan.error());
  if (auto restored = restore_snapshot(dispatcher, *batch->snapshot, plan->extrd_whole);
      !restored) {
    return restored;
  }
  if (plan->problem) return reload_from_disk(dispatcher);
  if (plan->journal_touched) return rebuild_operation_index(dispatcher);
  return {};
}

Status rollback_from_folder(BasicDispatcher& dispatcher, const fs::path& txn_dir) {
  if (auto plan = put_files_back(dispatcher, txn_dir); !plan) return fail(plan.error());
  return reload_from_disk(dispatcher);
}

Status reload_from_disk(BasicDispatcher& dispatcher) {
  if (auto rebuilt = rebuild_operation_index(dispatcher); !rebuilt) return rebuilt;
  if (dispatcher.knowledge.accounts) {
    auto accounts = reload_accounts(dispatcher.settings.data_dir);
    if (!accounts) return fail(accounts.error());
    dispatcher.knowledge.accounts = std::move(*accounts);
    // The chart is now what the disk holds: a save left due by a failed commit would only copy
    // it over ACNT.BAK.
    dispatcher.marks.acnt_dirty = 0;
  }
  dispatcher.knowledge.accounting_state.reset();
  dispatcher.services.response_cache.reset();
  dispatcher.marks.rebuild_loaded_a = 0;
  dispatcher.marks.rebuild_loaded_b = 0;
  mark_stale_from_month(dispatcher.marks, 1);
  return {};
}

Result<LeftoverOutcome> settle_request_leftover(BasicDispatcher& dispatcher,
                                                const RequestTxn& txn) {
  if (!platform::link_info(txn.txn_dir)) return LeftoverOutcome::kNone;
  auto registration = find_txn_registration(dispatcher.settings.data_dir, txn.txn_dir);
  if (!registration) return fail(registration.error());
  const bool committed = *registration && (*registration)->response;
  // Not made here (set aside or, without REQUEST, dropped) or committed: recovery settles it.
  if (!*registration || committed) {
    auto settled =
        recover_txn(txn.txn_dir, dispatcher.settings.data_dir, dispatcher.services.notice_sink);
    if (!settled) return fail(settled.error());
    if (*settled == TxnSettlement::kWaiting) return LeftoverOutcome::kWaiting;
    // A committed request never runs again: answered, or renamed when its answer was lost.
    return committed ? LeftoverOutcome::kAnswered : LeftoverOutcome::kRunAnew;
  }
  auto plan = plan_rollback(txn.txn_dir, dispatcher.settings.data_dir);
  if (!plan) return fail(plan.error());
  if (plan->problem) {
    set_txn_aside_for(dispatcher.settings.data_dir, txn.txn_dir,
                      fmt::format("{}; файлы данных оставлены как есть", *plan->problem),
                      dispatcher.services.notice_sink);
    return LeftoverOutcome::kRunAnew;
  }
  if (auto rolled_back = rollback_from_folder(dispatcher, txn.txn_dir); !rolled_back) {
    return fail(rolled_back.error());
  }
  if (plan->set_aside) {
    set_txn_aside_for(dispatcher.settings.data_dir, txn.txn_dir, *plan->set_aside,
                      dispatcher.services.notice_sink);
    return LeftoverOutcome::kRunAnew;
  }
  if (auto dropped = txn_discard(txn.txn_dir, dispatcher.settings.data_dir); !dropped) {
    return fail(dropped.error());
  }
  return LeftoverOutcome::kRunAnew;
}

}  // namespace qor
