// The balance rebuild: recomputes the accounting state from the journal. From the first month
// whose balances are stale (January for a full rebuild) to December it switches every account,
// every cross cell and the extra parameters to the month, reads the month file record by record
// and runs each operation through the posting engine. A full rebuild first reads PROTO.RPT,
// FACTS.B and EXTRA.B into a new state; an incremental one opens store transactions instead, so
// that a rebuild that does not finish leaves everything as it was.
//
// A rebuild ends in one of three ways: an error (an input or month file that cannot be read, a
// month file of a month after the working month, the progress callback asking it to stop with
// the kind kInterrupted between records, or the stop of its posting programs' bound inside one),
// success with every month posted (complete), or success not complete when an operation could not
// be posted (its posting program past the time of that bound among them); the operation's error,
// with its day, month and key, then stays in `rebuild_error` until a complete rebuild, and every
// rebuild meanwhile is full. Months are marked current only after a complete rebuild has written
// its "--UKEY--" record.
//
// Never writes a journal file. Writes EXTRD.DAT only through the runtime of the state: the
// table-field entries once per owner ("tf.N" counts K entries "tf.{i}" and "tfb.{i}"), and
// "--UKEY--" with the greatest operation number of the journal ("AAA-000" for none) once per
// owner. A missing tree of accounts or of operation kinds, operation index or working date is a
// broken invariant and stops the program. Engine thread only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/posting/posting.hpp"
#include "shared/posting/rebuild_phase.hpp"
#include "shared/stores/accounting_state.hpp"
#include "shared/stores/cross_matrix.hpp"
#include "shared/stores/extra_store.hpp"

namespace qor {

class AccountTree;
class CasTree;
class JournalFeed;
class JournalRecord;
struct OperationIndex;
struct ProfileData;

inline constexpr std::string_view kUkeyEntry = "--UKEY--";
inline constexpr std::string_view kTableFieldCountKey = "tf.N";
// Progress is reported at the first, every 25th and the last record of a month.
inline constexpr std::int64_t kProgressEvery = 25;

// The caller's callback: nothing to go on, an error to stop the rebuild with it.
using RebuildProgress = std::function<Status()>;

// The error of a rebuild whose posting program its bound's stop ended (kInterrupted).
inline constexpr std::string_view kRebuildStopped = "остановка сервера";

// What the rebuild reads and writes of its owner (the dispatcher's fields); every reference
// must outlive the call.
struct RebuildTarget {
  std::shared_ptr<AccountingState>& state;  // empty: not loaded
  std::array<Byte, 12>& month_current;      // byte m-1 = 1: month m is current
  Byte& balances_stale;
  std::optional<std::string>& rebuild_error;  // the operation that stopped the last rebuild
  Byte& ukey_written;
  Byte& tf_reset_done;
  RebuildPhase& status;
  AccountTree* accounts = nullptr;
  CasTree* kinds = nullptr;
  OperationIndex* operation_index = nullptr;
  // At start-up: the month records come from the index thread, and the greatest operation
  // number once it has ended; operation_index then holds only the layout and the stamps.
  JournalFeed* feed = nullptr;
  std::filesystem::path data_dir;
  std::optional<YearMonthDay> working_date;
  ServerClock clock;
  std::optional<FactMonthFlags> fact_month_flags;
  std::shared_ptr<ProfileData> profile;
  // Given the state a full rebuild replaces (without its EXTRD runtime); may keep it for the
  // rollback of an open request. Empty: the old state is dropped.
  std::function<void(std::shared_ptr<AccountingState>)> keep_replaced;
  // The owner's posting variables, which the rebuild borrows; none: made for the rebuild.
  KeptPostingVariables* variables = nullptr;
};

// Success: whether every month was posted.
struct RebuildResult {
  bool complete = false;
};

// The start month: January for a full rebuild (no state, or an error kept), else the first month
// not current, January when all are.
int rebuild_start_month(const RebuildTarget& target);

// Runs the rebuild with the status record kept current; see the module comment. The progress
// is asked between records; a posting program is held to `programs` alone (B is not for it): its
// time passed, its operation cannot be posted and the rebuild ends not complete with the time
// bound's error; its stop ends the rebuild with kRebuildStopped.
Result<RebuildResult> run_balance_rebuild(RebuildTarget& target, const RebuildProgress& progress,
                                          const PostingBound& programs = {});

// What a rebuild keeps to undo itself.
struct StoreSnapshot {
  struct StoreMarks {
    std::uint64_t facts_mark = 0;
    ExtraUndoPosition extra_position;
    SharedCrossCells cross_cells;
  };
  std::vector<std::pair<std::size_t, AccountRecord>> account_bodies;  // preorder from the root
  std::vector<std::pair<std::size_t, std::optional<std::uint64_t>>> remembered_cells;
  std::optional<StoreMarks> marks;  // incremental rebuild only
};

StoreSnapshot take_store_snapshot(const AccountTree& accounts, const CasTree& kinds);
// Puts the bodies and remembered cells back and, with marks, rolls the stores back to them (the
// marks are used once).
void restore_balance_snapshot(StoreSnapshot& snapshot, AccountTree& accounts, CasTree& kinds,
                              AccountingState& state);

// The table-field count K of "tf.N": its number toward zero when it is a plain number from 0 to
// `limit`; anything else (a text, the no-number mark, NaN, a negative or larger number) is 0.
std::uint64_t table_field_count(double number, std::uint64_t limit);

// The context every operation of the journal is posted in, by the rebuild and at once by O
// alike: the working month and day, and YC and the facts' current year set to the journal's year.
PostingContext new_journal_posting_context(AccountTree& accounts, OperationIndex& operation_index,
                                           CasTree& kinds, AccountingState& state,
                                           const YearMonthDay& working, const ServerClock& clock,
                                           KeptPostingVariables* kept = nullptr);
// Posts an operation appended at the end of the working month at once, leaving what the rebuild
// leaves when it posts the same record there; the operation's error, or none.
std::optional<std::string> post_appended_operation(PostingContext& context,
                                                   const JournalRecord& record);

// "<error> (<day>-<MM> <letter><number>)" of an operation that could not be posted.
std::string posting_error_text(std::string_view error, const JournalRecord& record, int month);

}  // namespace qor
