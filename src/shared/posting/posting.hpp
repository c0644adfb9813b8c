// The posting engine: carries one journal operation through the posting lines of its operation
// kind into the computed state. It follows the operation's CasArr path through the tree of
// operation kinds (questions, "<"/">" codes, a branch loop over the sub-accounts of an account),
// resolves the account words of each line ("#", "*var", "@code", plain codes), computes the
// line's amount (the document amount, a factor of it, or a program), and adds it to the pending
// turnovers of both accounts and all their ancestors and to the cross matrix; "=" lines set an
// extra parameter of a sub-account; document lines write the operation's primary document under
// TXA. Also the account side of the month switch of a rebuild and the working-day capture.
//
// It never reads the journal files and never undoes anything: a failed operation leaves what its
// earlier lines wrote, and the caller (the rebuild, the immediate posting) deals with it. Every
// failure of an operation is a text in the context's `error`; file failures of a document are
// dropped silently; a broken invariant (a node index outside a tree, a month outside 1..12 where
// one must lie there) stops the program.
//
// Primary documents, in the data directory (Cp866 text, CR LF):
//   TXA/<month dir>/<key>.TXA   the current version, written by the line's program; a failed
//                               program leaves an empty line and "* * * <error>" at its end
//   TXA/<month dir>/<key>.DES   history, newest first: the current stamp, a line of 40 "*",
//                               then (when a TXA existed) the former stamp and the former TXA
//                               lines, then the former DES lines after its first line
//   TXA/<month dir>/<key>.TMP   the DES being written; renamed over the DES when complete
//   <month dir> is A-JAN .. L-DEC; <key> is the month letter and the 7-character number.
//   The stamp is the 10-character DDMMhhmmss field of the operation text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "shared/base/file_names.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/bytes.hpp"
#include "shared/expr_value.hpp"
#include "shared/lang/expr/variable_table.hpp"
#include "shared/lang/program/program.hpp"
#include "shared/posting/kind_paths.hpp"

namespace qor {

class AccountTree;
class CasTree;
class JournalRecord;
struct AccountingState;
struct CompiledOperation;
struct OperationIndex;
struct ProfileData;

// What ends a posting program: a bound of its own, never B. The time it shares, as a client's
// run shares its request's: the monotonic instant it ends by (0: none), past which it stops at
// its next look-up with the time bound's error naming `seconds`, as a client's run does; and a
// stop, asked as a run's cancel check (every 100000 instructions, at least every 0.2 s), true
// ending the run, and its operation, with kProgramInterrupted.
struct PostingBound {
  std::int64_t ends_by_ns = 0;
  double seconds = 0;
  std::function<bool()> stop;
};

// The context of one rebuild run or one immediate posting. The four handles point at objects the
// caller keeps alive for the context's whole life; the engine writes the trees (copy on write),
// the state and the operation index's trie through them.
struct PostingContext {
  VariableTable variables;  // notes the cells it writes
  // What `variables` is put back to before every operation: an operation's answers and program
  // results are not seen by the next, so an operation posts alike whichever path posts it (a
  // rebuild from any month, O at once), and the state is a function of the journal alone. The
  // few cells set (YR, MR, DR, WR, YC, MC) over the empty table, so that keeping them copies no
  // table.
  PresetCells fresh_variables;
  // The month MC holds in fresh_variables, so that the operations of one month look it up once;
  // 0 while not known (fresh_variables made or kept again).
  double fresh_month = 0;
  YearMonthDay variables_date;  // the clock's date the variables were made for
  std::string branch_account;   // code named by the kind's branch loop; empty when none
  std::optional<std::string> error;
  ServerClock clock;
  AccountTree* accounts = nullptr;
  OperationIndex* operation_index = nullptr;  // keeps the document stamps
  CasTree* kinds = nullptr;
  AccountingState* state = nullptr;
  std::shared_ptr<ProfileData> profile;  // set by the rebuild; absent when made
  std::uint64_t working_month = 0;
  std::uint64_t current_node = 0;
  std::uint64_t branch_index = 0;
  std::uint64_t next_level = 0;  // first CasArr level after the path; "@" answers advance it
  bool captured = false;
  bool free_at = false;  // "free-at" exists in the data directory
  std::uint8_t working_day = 0;
  // What the walks of this context have already learnt of the kinds tree, whose shape stays put
  // while a context lives: the child a plain level text leads to from a node (keyed by the node
  // and the level's Cp866 bytes), and whether a node ends the walk (0 unknown, 1 yes, 2 no).
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const noexcept {
      return std::hash<std::string_view>{}(text);
    }
  };
  std::unordered_map<std::string, std::size_t, TextHash, std::equal_to<>> walk_steps;
  std::vector<std::uint8_t> walk_ends;
  std::string walk_key;  // reused for the lookups
  // Per node, the plain level text last stepped through and the child it led to: consecutive
  // operations mostly share their kind, and comparing a few bytes is cheaper than hashing them.
  struct LastStep {
    Bytes text;
    std::size_t child = 0;
    bool known = false;
  };
  std::vector<LastStep> walk_last;
  // The kinds whole paths of plain names lead to, tried before any step of the walk.
  KindPathMemory walk_paths;
  // The operation being run, whose bytes the state's current record takes only when a program
  // of this operation is about to read them: most operations run no program.
  const JournalRecord* record_to_keep = nullptr;
  // What ends a program run for this context (never B); none: a run is never ended.
  PostingBound bound;
  // Given every file a document line or a program is about to write (the request's transaction
  // copies it first); its failure ends the operation with its message before anything is written.
  // Empty: nothing is asked.
  std::function<Status(const std::filesystem::path& path)> before_write;
};

// The error of an operation whose program was ended by the stop of its bound.
inline constexpr std::string_view kProgramInterrupted =
    "Ошибка: исполнение пpогpаммы пpеpвано (остановка сеpвеpа)";

// The variables of posting contexts that their owner keeps between them (one set per
// dispatcher), so that a context made again copies no table of 65536 cells: the table the last
// context handed back (each operation puts back what the one before it wrote, before it starts)
// and what every operation starts from, for the clock's date and the journal's year they were
// made for.
struct KeptPostingVariables {
  VariableTable variables;
  PresetCells fresh;
  YearMonthDay date;
  std::int32_t year = 0;
};

// A fresh context: variables YR, MR, DR, WR (Monday 1 .. Saturday 6, Sunday 0) from the clock's
// date, free-at looked up in the operation index's data directory, a copy of the clock. With
// `kept` made for the clock's date and the index's year, the context takes its variables (made
// anew otherwise); give_back_posting_variables returns them.
PostingContext new_posting_context(AccountTree& accounts, OperationIndex& operation_index,
                                   CasTree& kinds, AccountingState& state,
                                   std::uint64_t working_month, std::uint8_t working_day,
                                   const ServerClock& clock, KeptPostingVariables* kept = nullptr);

// The context's present variables become those every operation starts from.
void keep_fresh_variables(PostingContext& context);
// The context's variables go back into `kept`, for the next context of the same date and year.
void give_back_posting_variables(PostingContext& context, KeptPostingVariables& kept);

// Adds the amount to the pending turnover of the node and of every ancestor up to the root.
void add_debit_turnover(AccountTree& accounts, std::size_t index, double amount);
void add_credit_turnover(AccountTree& accounts, std::size_t index, double amount);
// Sets bit `month` in all eleven masks, moves a pending turnover of another month into its month
// slot, and opens `month` with pending turnovers 0. A switch to the month already pending drops
// its pending turnovers, so that a month posted again from the journal is not counted twice.
void switch_account_month(AccountTree& accounts, std::size_t index, std::uint64_t month);
// Every account's working-day turnovers and extra values from the working month; sets captured.
void capture_working_day_balances(PostingContext& context);

// What a line's program run gives back.
struct PostingRunResult {
  std::vector<std::string> lines;
  std::optional<std::string> error;
  ExprValue value;
  // The run's bound ended it (its time, or the stop): its operation ends with the error.
  bool ended = false;
};

// Runs one line's program over the context's variables and state, the document amount in the
// run's value slot; the posting text map is lent to the run and put back afterwards.
PostingRunResult run_posting_program(PostingContext& context,
                                     const std::shared_ptr<const CompiledProgram>& program,
                                     double amount, std::string_view program_name);

// Carries out the posting lines of the context's current node for one operation of month m; the
// outcome is the context's error (none: success).
void post_operation(PostingContext& context, const JournalRecord& record, std::uint64_t month);

// The account code for a debit or credit word ("#", "*var", "@code" or a plain code); on failure
// the context's error is set and the returned text means nothing.
std::string resolve_account_text(PostingContext& context, std::string_view word,
                                 const JournalRecord& record, bool debit_side);
// The sub-account chosen for "@" + code: remembered in this pass, else the next CasArr level.
std::string resolve_at_reference(PostingContext& context, std::string_view code,
                                 const JournalRecord& record, bool debit_side);
// Steps of "@" + code judged against CasArr level `level` of the record, as the posting judges
// them: the chosen sub-account, or the posting's message.
std::expected<std::string, std::string> judge_at_level(const AccountTree& accounts,
                                                       std::string_view code,
                                                       const JournalRecord& record,
                                                       std::uint64_t level, bool free_at,
                                                       bool debit_side);

// Where a record's path through the tree of kinds ends: the kind, its first level after the path
// (where the "@" answers start) and the account of its branch loop (empty: none).
struct KindPlace {
  std::size_t kind = 0;
  std::uint64_t next_level = 1;
  std::string branch_account;
};
// What the posting of the record would answer at one of its "@" levels, judged before the record
// is kept: the kind's lines walked in the posting's order, every pass of a branch loop, each new
// code judged at the next level (`free_at` asked at the first). None when every level the walk can
// know is accepted; the walk stops, leaving the rest to the posting, at a condition, a program or a
// word made of a variable.
std::optional<std::string> refused_at_level(const AccountTree& accounts, const CasTree& kinds,
                                            const KindPlace& place, const JournalRecord& record,
                                            const std::function<bool()>& free_at);

// Keeps the first choice of a code in the posting text map.
void remember_at_reference(AccountingState& state, std::string_view code, std::string_view chosen);
std::optional<std::string> find_at_reference(const AccountingState& state, std::string_view code);

// The primary document of a document line (see the file table above). Reports no failure of
// its own files; only a failing before_write hook sets the context's error.
void make_primary_document(PostingContext& context, const CompiledOperation& line,
                           const JournalRecord& record, std::uint64_t month, double amount);
// "<path>.<extension>".
std::filesystem::path append_dot_suffix(const std::filesystem::path& path,
                                        std::string_view extension);

// Posts one operation of month m: clears the error, sets the state's posting month, runs the
// kind, clears the in-posting flag; gives the operation's error.
std::optional<std::string> run_operation(PostingContext& context, const JournalRecord& record,
                                         std::uint64_t month);
// The same without the posting month and the in-posting flag's clearing (the rebuild sets them
// itself); the error stays in the context. The operation starts from the context's fresh
// variables with MC = month.
void run_operation_kind(PostingContext& context, const JournalRecord& record, std::uint64_t month);

}  // namespace qor
