// What the caller of a run lends it, in parts by what each is: the stores of the base the run
// borrows, the values of the request, the policy the run keeps to and the hooks it calls back.
// The run holds them as its RunEnvironment (shared/lang/run/run_context.hpp); what it reports goes
// out in its RunOutput, and it changes of them only what the request's values say it does. The
// built-ins ask their context for the part they read (frame.hpp). Every store and callable may be
// absent (null / empty).
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/disk_space.hpp"
#include "shared/base/client_files.hpp"
#include "shared/base/rights.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"
#include "shared/expr_value.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/work_meter.hpp"

namespace qor {

class AccountTree;
class CasTree;
class CrossMatrix;
class JournalRecord;
class ServerClock;
struct AccountingState;
struct ExtraStore;
struct ExtrdRuntime;
struct FactsStore;
struct ProfileData;

// One line of the outline of the operation kinds a user may see: its text, and for a heading
// (flag set) the text of its node when it has one.
struct KindOutlineLine {
  std::string line;
  std::optional<std::string> second;
  bool flag = false;
};

// Asked every 100000 instructions; true stops the run.
using CancelCheck = std::function<bool()>;
// Called with the full path before a statement writes, renames or deletes a file.
using BeforeWriteHook = std::function<Status(const std::filesystem::path& path)>;
// A journal query text to the listing lines of directive J for the requester. The walk charges
// its work to the run's meter and gives up when the meter ends it (the lines are then no listing).
using JournalHookCall =
    std::function<std::vector<std::string>(std::string_view text, WorkMeter& meter)>;
// The free space of the disk a folder lies on.
using DiskSpaceQuery = std::function<Result<platform::DiskSpace>(const std::filesystem::path&)>;
// The outline of the operation kinds a branch list lets through (TF).
using KindsOutline = std::function<std::vector<KindOutlineLine>(std::span<const BranchEntry>)>;

// The bounds of one run of a program a client sent (shared/lang/run/run_limits.hpp).
struct RunLimits {
  double seconds = 60.0;                  // time of the run
  std::uint64_t answer_bytes = 64 << 20;  // printed output (the answer)
  std::uint64_t file_bytes = 64 << 20;    // bytes written into files by print lines and PRINTSTR
  std::uint64_t additions = 200000;       // items added to each store (see RunMarks)
  // The server's memory the stores may hold (stores_memory_bytes) for a run to keep more there.
  std::uint64_t store_bytes = std::uint64_t{1} << 30;
  // The size a file of the client's may reach by the run's writes, and that a load may read.
  std::uint64_t file_size = std::uint64_t{256} << 20;
  // The free bytes a run leaves on each disk it writes to; 0: the default of each disk.
  std::uint64_t disk_reserve = 0;
  // A monotonic instant the run ends by, if earlier than its own bound (the time its request's
  // earlier runs left); 0: none. The error still names `seconds`.
  std::int64_t ends_by_ns = 0;
};

// The stores of the base a run borrows.
struct RunStores {
  const AccountTree* account_tree = nullptr;
  FactsStore* facts = nullptr;
  ExtraStore* extra_store = nullptr;
  ExtrdRuntime* extrd = nullptr;  // none: the run opens the data directory's when it needs it
  CrossMatrix* cross_matrix = nullptr;
  const CasTree* cas_tree = nullptr;
  const RightsTable* rights_table = nullptr;
  // Months 1..12 (month m at m - 1): whole records, -1 for a month without a file.
  std::optional<std::array<std::int64_t, 12>> journal_record_counts;
  std::shared_ptr<std::uint64_t> tf_count;  // the entry count of the last TF, shared by runs
  // EXTRD.DAT opened by a run when the caller lent none; extrd then points at it, and later runs
  // of the same environment read the same values.
  std::shared_ptr<ExtrdRuntime> opened_extrd;
};

// The chart and the accounting stores as every run borrows them, the request's and the posting's
// alike; either may be absent.
RunStores lend_run_stores(const AccountTree* chart, AccountingState* state);

// The values of the request (or of the operation being posted) that the run reads.
struct RunRequest {
  std::string text_f1;
  std::string text_f2;
  std::string text_d;
  std::string text_k;
  std::string text_p;
  std::string user_name;
  std::unordered_map<std::string, std::string> named_refs;
  std::unordered_map<std::string, std::string> request_params;
  // The answer lines the questions read; the run marks them read and sets `asked`.
  InputLines input_lines;
  const JournalRecord* current_record = nullptr;
  std::uint64_t work_month = 1;
  std::optional<std::array<Byte, 12>> month_rights;
  // The user of the request as the dispatch found him (name and key), lent from the rights table;
  // none: an unknown requester, or no request (posting).
  const UserRights* requester = nullptr;
  std::optional<SharedText> text_argument;  // what "$" gives; none: the run's value slot
  // Set by "*," and "*." (also called comma_mode, cents_mode); they keep what the run left.
  bool comma_flag = false;
  bool cents_flag = false;

  // The requester may administer users (U).
  bool requester_admin() const { return requester != nullptr && requester->admin != 0; }
};

// What the run keeps to: where it may reach, how it is bounded, how it prints and counts, and
// what the server's settings make of it.
struct RunPolicy {
  std::optional<std::filesystem::path> base_dir;  // also called dir0
  std::optional<std::filesystem::path> dir1;
  // Set for programs a client sends (G's, E's and C's); what it keeps such a run from is decided
  // once for the run by run_reach. The stored forms of R and the posting programs are the base's
  // own.
  bool client_program = false;
  ClientFileRules client_files;
  // Set for programs a client sends: the run is bounded (run_limits.hpp).
  std::optional<RunLimits> limits;
  // The time a run without limits (a posting program) keeps to: the monotonic instant it ends by
  // (0: none) and the seconds its error names. Past it the run stops at its next look-up with the
  // time bound's error, as a bounded run does; nothing else of it is bounded.
  std::int64_t ends_by_ns = 0;
  double ends_by_seconds = 0;
  // The box, whose disk a bounded run's answer is written to; none: that disk is not asked.
  std::optional<std::filesystem::path> box_dir;
  bool coefficient_mode = false;
  // Set when the lines go to an answer file: they are kept as that file takes them
  // (RunOutput::encoded), not made into texts to be encoded afterwards.
  bool encoded_lines = false;
  bool restricted = false;  // may not call the account functions
  std::shared_ptr<ProfileData> profile;
  std::optional<std::string> program_name;
  const ServerClock* clock = nullptr;
  std::optional<std::array<bool, 12>> fact_months;  // the server's --factmonths, also factmonths
};

// Where the complete lines of a run that keeps them encoded (RunPolicy::encoded_lines) go while
// it runs, so that a long answer is never held whole: once `room` bytes of them have gathered,
// `hand` takes them (it empties the bytes it is given and says how many may gather before the
// next hand; 0: the answer takes no more, and the run stops); `take_back` drops everything handed
// (an ERROR or a question clears what the run printed) and gives the room again. Without `hand`
// the lines stay in the run's output.
struct AnswerSink {
  std::uint64_t room = UINT64_MAX;
  std::function<std::uint64_t(Bytes& lines)> hand;
  std::function<std::uint64_t()> take_back;
};

// What the run calls back.
struct RunHooks {
  CancelCheck cancel_check;
  BeforeWriteHook before_write_hook;
  JournalHookCall journal_hook;
  KindsOutline kinds_outline;
  std::function<std::uint64_t()> tick_source;
  // How a bounded run reads a disk's free space; empty: platform::disk_space.
  DiskSpaceQuery disk_space;
  // Told the box's disk as a bounded run read it at its last look, once it ended (nothing the run
  // wrote comes after that reading, so its request's answer may be weighed against it), and told
  // nothing when a run begins: no reading of before it holds once it may write.
  std::function<void(const std::optional<platform::DiskSpace>&)> box_space_seen;
  AnswerSink answer_sink;
};

struct RunEnvironment {
  RunStores stores;
  RunRequest request;
  RunPolicy policy;
  RunHooks hooks;
};

// What a run may reach of the base beyond its own values. Every run reaches everything but one of
// a program a client sends, which is kept to what its requester may touch.
struct RunReach {
  // File names stay inside base_dir, reach only what client_files lets through and are resolved
  // without following any link.
  bool files_confined = false;
  // The ta facts, which posting keeps, may be read but not added or erased.
  bool ta_facts_read_only = false;
  // UF, TF and GED see the users as U shows them to the requester: UF lists his own rights, TF
  // outlines his own branches whatever user it names, and GED answers the entries of those lists
  // (users_list_key) as absent unless the run wrote them itself. Off for an administrator, whom U
  // shows everything.
  bool users_as_u = false;
};

// The one place that decides what a run of the policy for the request may reach.
RunReach run_reach(const RunPolicy& policy, const RunRequest& request);

// A key of the entries TF and UF write into EXTRD.DAT (uf., tf., tfb. and their counts).
bool users_list_key(std::string_view key);

}  // namespace qor
