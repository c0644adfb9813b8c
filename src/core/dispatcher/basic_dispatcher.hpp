// The dispatcher state: the whole in-memory state of the server between requests, owned by the
// engine thread and handed by reference to the transport, the directives and the rebuild; its
// construction from a data directory, and the small lookups every directive shares. Running a
// directive line is core/dispatcher/dispatch.hpp. Nothing else touches the state, except the
// profile data it shares with the profiler thread.
//
// The state is kept in four parts, by what a failed request does to them:
//   settings   what the engine or the construction sets and no request changes: the data
//              directory, the box and the client-file rules worked out from the two, the clock
//              and working date, the label, --factmonths and the bounds of runs, of the
//              response cache and of the update markers. A rollback leaves them alone.
//   marks      the flags and month state a request may change: W ON and the W OFF/DOWN asked
//              for, the recount switch, the O entry memory, the date variables, the month marks,
//              the stale flag, the rebuild's one-time flags, error and phase, the chart's dirty
//              flag, change time and account count. One value: the batch snapshots it and puts
//              it back by assignment, so a field added here is rolled back with no other change.
//   knowledge  what the server knows of the base: the chart, the operation kinds, the rights
//              table, the operation index (and its start-up feed) and the accounting stores
//              computed from them. The batch restores each by its own rule.
//   services   what serves the requests: the forms list and its runner, the response cache,
//              the box scanner with its interrupt flag, the journal writer, the update markers
//              that failed, the log sinks and the notice limiter, the statistics and profile
//              counters. The batch puts the forms, the cache and the profile counters back; the
//              rest stands.
// Beside the parts stand the open batch and the holder of exclusive access (M ON), which a
// rollback leaves as it is.
//
// Construction fails with one text (the first failing step).
//
// Types of subsystems that are not built here are held behind shared handles to forward
// declarations; an empty handle means "not built / not loaded".
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/box/request_header.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/dispatcher/statistics.hpp"
#include "core/status/notices.hpp"
#include "platform/fs.hpp"
#include "platform/time.hpp"
#include "shared/base/client_files.hpp"
#include "shared/base/file_names.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_feed.hpp"
#include "shared/base/rights.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/forms/response_cache.hpp"
#include "shared/interrupt.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/lang/run/run_limits.hpp"
#include "shared/posting/cas_tree_compiler.hpp"
#include "shared/posting/rebuild_phase.hpp"
#include "shared/profiler/profile_data.hpp"

namespace qor {

// The undo state of the request being run: core/dispatcher/batch_transaction.hpp.
struct BatchTransaction;
// The computed facts, extra parameters and cross matrix (posting and accounting stores).
struct AccountingState;
// The writer of the journal kept by the journal directives.
struct JournalModifier;
// The box scan during long work, which notices directive B.
struct BoxScanner;
// The forms of the data directory, their runner and the cache of form answers.
struct FormsList;
struct FormRunner;
struct FormResponseCache;
// The update markers a change could not write, tried again at the passes.
struct FailedMarkers;
// The variables every operation is posted with, kept between postings (shared/posting).
struct KeptPostingVariables;

inline constexpr std::string_view kNoLabel = "NONAME";
inline constexpr std::size_t kMaxLabelChars = 255;
// The folders of the box one change gives update markers at most (--marker-folders).
inline constexpr std::uint64_t kDefaultMarkerFolders = 10000;
// The pace of the update markers that no change by a right asked for (update_markers.hpp).
struct MarkerPace {
  std::int64_t next_ns = 0;  // monotonic: no paced walk begins before it
  bool due = false;          // a paced walk waits for its time
};

// What directive O keeps between requests.
struct OEntryMemory {
  bool group_open = false;
  std::uint64_t group_month = 0;
  Byte group_day = 0;

  bool operator==(const OEntryMemory&) const = default;
};

// Who holds exclusive access (M ON): the client (the request file's stem) and the user who took
// it; an empty client means nobody.
struct MonopolyHolder {
  std::string client;
  std::string user_name;
};

// One executed directive as the request log receives it.
struct RequestLogEntry {
  std::string user_name;
  std::string directive;
  std::uint64_t elapsed_ms = 0;
  std::optional<std::string> error;
  platform::DateTime request_time;  // local time of the request file
  std::optional<std::string> o_key;
  // The line changed what the base keeps by a right the requester holds, and its request went
  // on: a line of changes, which the log's day bound never holds back. Every other line reads.
  bool change = false;
};

using RequestLogSink = std::function<void(const RequestLogEntry& entry)>;
using PendingCallback = std::function<void(std::size_t waiting)>;

inline constexpr double kDefaultRequestSeconds = 600;

struct DispatcherSettings {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> box_dir;  // set with client_files by set_box_dir
  // What a client's program may touch in the data directory, where the box lies: worked out
  // once for the box, not per run, since resolving the two paths costs system calls.
  ClientFileRules client_files;
  ServerClock clock;
  std::optional<YearMonthDay> working_date;
  std::string label;
  std::optional<std::array<bool, 12>> factmonths;
  CacheBounds cache_bounds;  // past them the cache is cleared whole
  // The bounds of every run of a program a client sends (G); of stored forms (R) too when
  // bound_forms is set.
  RunLimits program_limits;
  bool bound_forms = false;
  // The time an administrator's request may take for its reading lines together, the stored
  // forms' included (--request-seconds); other requesters' share program_limits.seconds.
  double request_seconds = kDefaultRequestSeconds;
  std::uint64_t marker_folders = kDefaultMarkerFolders;
};

struct DispatcherMarks {
  Byte w_on = 0;
  Byte w_off_requested = 0;
  Byte w_down_requested = 0;
  Byte recount_off = 0;
  OEntryMemory o_entry_memory;
  VariableTable date_variables;
  std::array<Byte, 12> month_current{};  // byte m-1 = 1: balances of month m are current
  Byte balances_stale = 0;
  Byte rebuild_loaded_a = 0;
  Byte rebuild_loaded_b = 0;
  std::optional<std::string> rebuild_error;
  RebuildPhase rebuild_phase;
  Byte acnt_dirty = 0;
  std::uint64_t acnt_changed_ms = 0;
  std::uint64_t account_count = 0;
  // A changed the chart since the kinds were compiled and the accounts counted
  // (change_duties.hpp): set only while a request runs, or a line dispatched alone.
  Byte kinds_behind_chart = 0;

  bool operator==(const DispatcherMarks&) const = default;
};

struct DispatcherKnowledge {
  std::optional<AccountTree> accounts;
  std::shared_ptr<CasTree> cas_tree;
  RightsTable users;
  std::optional<OperationIndex> operation_index;
  // At start-up only, until install_fed_index: the index thread whose blocks the first rebuild
  // posts; operation_index meanwhile holds the layout and the document stamps, but no key.
  std::shared_ptr<JournalFeed> journal_feed;
  std::shared_ptr<AccountingState> accounting_state;  // empty: not loaded
};

struct DispatcherServices {
  std::shared_ptr<FormsList> form_list;
  std::shared_ptr<FormRunner> form_runner;
  std::shared_ptr<FormResponseCache> response_cache;  // empty: configuration not read
  std::shared_ptr<BoxScanner> box_scanner;            // installed by the engine
  // Raised by B and a stop (through the box scanner, which shares it); never cleared.
  std::shared_ptr<Interrupt> interrupt;
  std::shared_ptr<JournalModifier> journal_modifier;  // made on first use
  // What every posting of an operation (O at once, a rebuild) starts from and writes into, so
  // that posting one copies no table; made on first use, made again when the clock's date moves.
  std::shared_ptr<KeptPostingVariables> posting_variables;
  std::shared_ptr<FailedMarkers> failed_markers;  // empty: none failed
  MarkerPace marker_pace;
  Notices notice_sink;
  // Notices about requests and what clients left in the box, which the log's bound may hold
  // back; notice_sink when empty.
  Notices box_notice_sink;
  // The one limiter of the notices of the box and the requests (log_notice_throttled and
  // log_request_notice), shared by the Notices made from it.
  std::shared_ptr<NoticeLimiter> notice_limiter = std::make_shared<NoticeLimiter>();
  RequestLogSink request_log_sink;
  PendingCallback pending_callback;
  ServerStatistics statistics;
  // The counters of this dispatcher, registered with the profiler (and enabled) unless the data
  // directory held NOPROFIL when it was built; dropping the dispatcher retires them.
  ProfileHandle profile;
  Byte saving = 0;  // the chart is being saved
  // The resident size the transport compares a settled request's with, to hand free memory back
  // after one that left the process much larger; 0 until the first request.
  std::uint64_t resident_mark = 0;
};

struct BasicDispatcher {
  DispatcherSettings settings;
  DispatcherMarks marks;
  DispatcherKnowledge knowledge;
  DispatcherServices services;
  std::shared_ptr<BatchTransaction> batch;  // the open batch, if any
  std::optional<MonopolyHolder> monopoly_holder;
};

// How build_basic_dispatcher makes the operation index.
enum class IndexBuild {
  kNow,     // read whole before it returns
  kFeeder,  // on the index thread of journal_feed, for the start-up rebuild to post beside it
};

// A new dispatcher for the data directory; `users` is moved in, `cas_tree` is shared.
Result<BasicDispatcher> build_basic_dispatcher(const std::filesystem::path& data_dir,
                                               RightsTable users, std::uint64_t account_count,
                                               std::shared_ptr<CasTree> cas_tree,
                                               YearMonthDay working_date,
                                               IndexBuild index_build = IndexBuild::kNow);

// Waits for the index thread of a dispatcher built with IndexBuild::kFeeder and puts its index in
// place, keeping the stamps posted meanwhile; the index's error when it failed. Nothing to do for
// a dispatcher without one.
Status install_fed_index(BasicDispatcher& dispatcher);

// The compiler of posting descriptions over the data directory with the library linked behind
// every program file (none: no library); directive A compiles the tree with one too.
CasTreeCompiler new_cas_tree_compiler(const std::filesystem::path& data_dir,
                                      std::shared_ptr<const CompiledProgram> library);

// The label of the base: the first line of FIN.LBL cut to 255 characters and a blank, or
// "NONAME".
std::string read_base_label(const std::filesystem::path& data_dir);

// True when the data directory holds a file or folder NOPROFIL: the profile stays unregistered.
bool profiling_disabled(const std::filesystem::path& data_dir);

// The requester of a request line: the first user with its name (ASCII case ignored) and
// exactly its key; nullptr when there is none. Looked up once per line, when the line becomes a
// DirectiveRequest.
const UserRights* find_requester(const RightsTable& users, const RequestHeader& header);

// The directive's letter: its first character, a..z upper-cased; 0 for an empty text.
char32_t directive_letter(std::string_view directive);

// Milliseconds elapsed on the monotonic clock since the dispatcher was built.
std::int64_t dispatcher_elapsed_ms(const BasicDispatcher& dispatcher);

// Sets the box the dispatcher serves and works out the client-file rules for it; nothing to do
// when it serves that box already.
void set_box_dir(DispatcherSettings& settings, const std::optional<std::filesystem::path>& box_dir);

// The dispatcher's kept posting variables, made on first use.
KeptPostingVariables& kept_posting_variables(BasicDispatcher& dispatcher);

// Replaces the dispatcher's box scanner.
void install_box_scanner(BasicDispatcher& dispatcher, std::shared_ptr<BoxScanner> scanner);

// Months N..12 (N of 1..12) are no longer current and the balances are stale; another N changes
// nothing. Also what a rollback that reloads from disk does, from January.
void mark_stale_from_month(DispatcherMarks& marks, int month);
// Whether the balances are stale from month N on already, so that marking them so changes
// nothing.
bool stale_from_month(const DispatcherMarks& marks, int month);

// Sets the touched flag of the open batch, when one is open.
void mark_batch_touched(BasicDispatcher& dispatcher);

// The notice limiter (core/status/notices.hpp): a notice goes to the notice sink unless one of
// its key went less than 600 s ago, so a fault that repeats at every pass logs once in ten
// minutes. A notice about no request (the server's own, a folder of the box) is keyed by its
// text.
void log_notice_throttled(BasicDispatcher& dispatcher, const std::string& notice);
void log_notice_throttled_at(BasicDispatcher& dispatcher, const std::string& notice,
                             std::int64_t monotonic_now_ns);
// The same as notices, for the walk's notices and the server's own.
Notices throttled_notices(BasicDispatcher& dispatcher);
// A notice about the request at `request`, read as the file `read`, keyed by the request's name
// bytes, that file and the kind of the notice (notice_kind), not by its whole text: the same
// stuck file is told once in the window, each new file under the name again. Without `read` (no
// file was read, or a notice about a client rather than one file) by name and kind alone.
void log_request_notice(BasicDispatcher& dispatcher, const std::filesystem::path& request,
                        const std::optional<platform::FileStamp>& read, const std::string& notice);
void log_request_notice_at(BasicDispatcher& dispatcher, const std::filesystem::path& request,
                           const std::optional<platform::FileStamp>& read,
                           const std::string& notice, std::int64_t monotonic_now_ns);
// A notice about what clients left in the box, keyed by its text, for box_notice_sink.
void log_box_notice(BasicDispatcher& dispatcher, const std::string& notice);
// The same as notices for the box and transaction code about one request.
Notices request_notices(BasicDispatcher& dispatcher, std::filesystem::path request,
                        const std::optional<platform::FileStamp>& read);

}  // namespace qor
