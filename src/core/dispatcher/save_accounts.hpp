// Saving the chart of accounts. A and K change the chart only in memory and mark it dirty;
// save_accounts writes it at the commit of the request's batch, when the deferred save comes due,
// before a pause, a reload or the shut-down. Files written:
//   ACNT.A4Z  the chart (shared/base/trees/account_tree.hpp), replaced by one rename of ACNT.TMP,
//             written and flushed first; ACNT.BAK receives a copy of the chart it replaces
//   ACNT.EMG  the chart written when the engine is failing; ACNT.A4Z and ACNT.BAK stay
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/base/file_names.hpp"
#include "shared/error.hpp"

namespace qor {

// A deferred save waits this long after the last change of the chart while the box is idle,
// and at most the long delay while requests keep coming.
inline constexpr std::int64_t kAccountSaveDelayMs = 60000;
inline constexpr std::int64_t kAccountSaveLongDelayMs = 600000;

// After K changed the chart: dirty, the time of the change, the account count.
void mark_accounts_changed(BasicDispatcher& dispatcher);
// The same without the count, which A leaves to the request's end (change_duties.hpp).
void mark_chart_dirty(BasicDispatcher& dispatcher);

// True when a deferred save should run now: dirty, and the last change at least a minute ago
// with the box idle (`busy` false), or at least ten minutes ago.
bool accounts_save_due(const BasicDispatcher& dispatcher, bool busy);
bool accounts_save_due_at(const DispatcherMarks& marks, bool busy, std::int64_t now_ms);
// Writes a dirty chart to ACNT.A4Z; at no moment is ACNT.A4Z missing or half written. Clears
// the dirty flag on success.
Status save_accounts(BasicDispatcher& dispatcher);
// Writes a dirty chart to ACNT.EMG; the chart stays dirty.
Status write_emergency_accounts(BasicDispatcher& dispatcher);
// Removes the file when it is there; a missing file is no error.
Status remove_file_if_exists(const std::filesystem::path& path);

}  // namespace qor
