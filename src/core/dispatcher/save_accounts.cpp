// Writing the chart of accounts back to the data directory: the deferred-save timer, the save
// itself and the emergency copy. The new chart is complete and on disk under ACNT.TMP before
// anything else moves, the previous chart is copied to ACNT.BAK, and one rename puts the new
// chart in place, so ACNT.A4Z is never missing nor half written.
#include "core/dispatcher/save_accounts.hpp"

#include "platform/fs.hpp"
#include "shared/base/trees/account_tree.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

// An existing file found ignoring letter case, else the name as the server writes it.
fs::path chart_file(const BasicDispatcher& dispatcher, std::string_view name) {
  return platform::find_entry(dispatcher.settings.data_dir, name)
      .value_or(dispatcher.settings.data_dir / name);
}

// Clears the saving flag on every way out.
struct SavingFlag {
  explicit SavingFlag(BasicDispatcher& dispatcher) : dispatcher_(dispatcher) {
    dispatcher_.services.saving = 1;
  }
  ~SavingFlag() { dispatcher_.services.saving = 0; }
  SavingFlag(const SavingFlag&) = delete;
  SavingFlag& operator=(const SavingFlag&) = delete;

 private:
  BasicDispatcher& dispatcher_;
};

// ACNT.TMP holding the whole chart, flushed to disk; removed again when writing fails.
Result<fs::path> write_chart_temp(const BasicDispatcher& dispatcher) {
  const fs::path stale = chart_file(dispatcher, kAccountTempFile);
  if (auto removed = remove_file_if_exists(stale); !removed) return fail(removed.error());
  const fs::path temp = dispatcher.settings.data_dir / kAccountTempFile;
  Bytes bytes;
  bytes.reserve(dispatcher.knowledge.accounts->node_count() * kAccountRecordSize);
  write_account_tree(*dispatcher.knowledge.accounts, bytes);
  Status written = platform::write_file(temp, bytes);
  if (written) written = platform::sync_path(temp);
  if (!written) {
    (void)platform::remove_file(temp);
    return fail(written.error());
  }
  return temp;
}

// The previous chart, copied whole into ACNT.BAK and flushed; nothing when there is none.
Status keep_previous_chart(const BasicDispatcher& dispatcher, const fs::path& chart) {
  if (!platform::exists(chart))
    return remove_file_if_exists(chart_file(dispatcher, kAccountBackupFile));
  auto previous = platform::read_file(chart);
  if (!previous) return fail(previous.error());
  const fs::path backup = chart_file(dispatcher, kAccountBackupFile);
  if (auto removed = remove_file_if_exists(backup); !removed) return removed;
  if (auto written = platform::write_file(backup, *previous); !written) return written;
  return platform::sync_path(backup);
}

// Puts ACNT.TMP in the place of `target` in one rename and flushes the folder.
Status move_temp_into_place(const BasicDispatcher& dispatcher, const fs::path& temp,
                            const fs::path& target) {
  if (auto moved = platform::rename(temp, target); !moved) return moved;
  return platform::sync_path(dispatcher.settings.data_dir);
}

}  // namespace

Status remove_file_if_exists(const fs::path& path) {
  if (!platform::link_info(path)) return {};
  return platform::remove_file(path);
}

bool accounts_save_due_at(const DispatcherMarks& marks, bool busy, std::int64_t now_ms) {
  if (marks.acnt_dirty == 0) return false;
  const std::int64_t elapsed = now_ms - static_cast<std::int64_t>(marks.acnt_changed_ms);
  return elapsed >= kAccountSaveDelayMs && (elapsed >= kAccountSaveLongDelayMs || !busy);
}

bool accounts_save_due(const BasicDispatcher& dispatcher, bool busy) {
  return accounts_save_due_at(dispatcher.marks, busy, dispatcher_elapsed_ms(dispatcher));
}

Status save_accounts(BasicDispatcher& dispatcher) {
  if (dispatcher.marks.acnt_dirty == 0 || !dispatcher.knowledge.accounts) return {};
  const SavingFlag saving(dispatcher);
  auto temp = write_chart_temp(dispatcher);
  if (!temp) return fail(temp.error());
  const fs::path chart = chart_file(dispatcher, kAccountFileName);
  if (auto kept = keep_previous_chart(dispatcher, chart); !kept) return kept;
  if (auto moved = move_temp_into_place(dispatcher, *temp, chart); !moved) return moved;
  dispatcher.marks.acnt_dirty = 0;
  return {};
}

Status write_emergency_accounts(BasicDispatcher& dispatcher) {
  if (dispatcher.marks.acnt_dirty == 0 || !dispatcher.knowledge.accounts) return {};
  const SavingFlag saving(dispatcher);
  auto temp = write_chart_temp(dispatcher);
  if (!temp) return fail(temp.error());
  const fs::path emergency = chart_file(dispatcher, kAccountEmergencyFile);
  if (auto removed = remove_file_if_exists(emergency); !removed) return removed;
  return move_temp_into_place(dispatcher, *temp, emergency);
}

void mark_chart_dirty(BasicDispatcher& dispatcher) {
  dispatcher.marks.acnt_dirty = 1;
  const std::int64_t elapsed = dispatcher_elapsed_ms(dispatcher);
  dispatcher.marks.acnt_changed_ms = elapsed > 0 ? static_cast<std::uint64_t>(elapsed) : 0;
}

void mark_accounts_changed(BasicDispatcher& dispatcher) {
  mark_chart_dirty(dispatcher);
  if (dispatcher.knowledge.accounts)
    dispatcher.marks.account_count = count_accounts(*dispatcher.knowledge.accounts);
}

}  // namespace qor
