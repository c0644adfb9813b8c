// The handlers of the directives, one file a letter (a_directive.cpp .. w_directive.cpp,
// help_directive.cpp for ?, profile_directive.cpp for %), and their table (directive_table.cpp),
// which the transport hands to the dispatch. Every handler has the one shape of
// core/dispatcher/dispatch.hpp: it answers its refusals as lines of the answer and fails (an
// error value) only with an internal error, which the transport answers as such and which rolls
// the request back. Beside a handler stand the pieces of it that a test reaches alone. What
// several directives share has a header of its own, named for what it holds: journal_access.hpp,
// documents.hpp, run_environment.hpp, form_runs.hpp, scanner_texts.hpp, chart_permission.hpp.
//
// The row of a letter says what the dispatch checks before its handler: the rows of A, D, K, O
// and P ask for an argument after the blanks, which is then all of call.args, and a known
// requester. Every data file a directive writes directly is first copied into the request's
// transaction (backup_in_batch), after all its checks, so a request whose later line fails
// leaves the base as it was. A handler notes in the call what it changed of what the base keeps
// and whether that needed a right the requester holds (core/dispatcher/line_changes.hpp), and
// leaves the duties of a change (the update markers, the kinds a changed chart needs compiled)
// to the request's end (core/dispatcher/change_duties.hpp).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/box/request_header.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "platform/time.hpp"
#include "shared/error.hpp"
#include "shared/expr_value.hpp"

namespace qor {

struct PostingBound;

// Every letter the dispatcher knows, with its handler and the facts of its directive.
DirectiveTable directive_table();

// A: creates an account under the root or under a first-level account, or edits one attribute
// of an account; the requester's administrator right is the U right. Only the chart in memory
// changes and is marked dirty; save_accounts writes it later (at the commit of the request's
// batch, when the deferred save comes due, before a pause, a reload or the shut-down). The
// operation kinds are compiled against the changed chart once, before the next line that uses
// them or at the request's end (leave_kinds_behind). A new sub-account that needs no right is
// refused when the chart its next save writes would take the data disk's reserve. Never fails.
Status a_directive(DirectiveCall& call);

// B: only an administrator sets the interrupt flag, which the running work reads.
Status b_directive(DirectiveCall& call);

// C: the program lines that follow the C line of a request are written where G keeps its
// programs (never a form of the data directory), read back, compiled as a coefficient file and
// removed. The answer is "Ok" or the first compile error as one E-35 line; the program is never
// run and the compiled code is dropped. Never fails.
Status c_directive(DirectiveCall& call);

// D: deletes the operations of one month, by a key list or as a whole group "{ k1 k2 }".
// Deleting blanks the records in place, removes the keys from the index and the operations'
// documents, and marks the balances stale from the month on. Fails only for an I/O error of a
// month file, a document or the request's snapshot.
Status d_directive(DirectiveCall& call);

// E: evaluates one expression of the form language for the requester and answers its value.
// Without a chart of accounts E evaluates with the simple host; otherwise with a full run context
// over the base, after bringing the balances up to date. A question of the expression comes back
// as its text. Never fails: every error is an answer text.
Status e_directive(DirectiveCall& call);
// Each trailing "0" becomes a blank; the length stays.
std::string strip_trailing_zeros(std::string_view text);
// The answer of an E result: a text between apostrophes, a number in 33 characters with 22
// decimals and its trailing zeros blanked, a question alone (a menu question without line end),
// any other error text as a line.
void add_e_result(const std::expected<ExprValue, std::string>& result, DirectiveAnswer& answer);

// F lists the forms the requester may run (with "+" also the feature flags of each compiled
// form), G runs a program the client sends with the request, R runs a report form of the base by
// name. G and R run against current balances with the requester's rights; a question of the run
// becomes the whole answer of the request, and R answers may come from and go to the form
// response cache. Each fails only when the balance rebuild it needs fails.
Status f_directive(DirectiveCall& call);
Status g_directive(DirectiveCall& call);
Status r_directive(DirectiveCall& call);

// H lists the form response cache, or clears it with "-"; for an administrator only.
Status h_directive(DirectiveCall& call);
// One cached form answer as H lists it.
struct CacheListingEntry {
  std::string file_name;
  std::string key;
  std::uint64_t directive_pos = 0;  // 1-based position of the directive inside the key
  std::int64_t ticks = 0;
  bool valid = false;
};
// The listing of H: title, one line per entry, an empty line and the summary.
std::vector<std::string> cache_listing_lines(std::span<const CacheListingEntry> entries);

// I tells who the requester is and what the base is.
Status i_directive(DirectiveCall& call);
// I with the local time given.
void i_directive_at(DirectiveCall& call, const platform::DateTime& now);

// J runs the journal query for the requester; it answers nothing at all while the server has no
// operation index or working date.
// Fails only when the query does.
Status j_directive(DirectiveCall& call);

// K removes an account without sub-accounts from the chart in memory; the U right as for A.
// Every outcome is an answer text.
Status k_directive(DirectiveCall& call);

// L shows the primary documents of an operation (or of its whole group), M takes and gives back
// exclusive access, ? answers a help text, U tells the rights of users. They never write a file;
// M only changes the holder of exclusive access in the dispatcher. L and U build the operation
// index when the dispatcher has none and keep it. Each fails only with an I/O error (index build,
// record or text read).
//
// Help texts, Cp866, one per directive letter and one general:
//   HELP\<letter>.HLP, HELP\HELP.HLP
Status l_directive(DirectiveCall& call);
// M ON takes exclusive access for the requesting client and user, M OFF gives it back; both need
// the administrator right.
Status m_directive(DirectiveCall& call);
// ?: the topic is the first character after the blanks.
Status help_directive(DirectiveCall& call);
// The help file of one topic letter (the letters of the directives that have help, and ? for the
// general topic); none for any other character. The name never holds a path separator.
std::optional<std::string> help_file_name(char32_t topic);
// U: one's own rights in words, the rights of all users for an administrator (with keys for
// "U +"), or "U:" the users and live operations per month.
Status u_directive(DirectiveCall& call);
// Adds the line about a user list: the all-users text when an entry is "ALL", nothing for an
// empty list, else the prefix and "пользователя <name>" or "пользователей: <names>".
void push_user_scope_line(const std::vector<std::string>& users, std::string_view all_users_text,
                          std::string_view prefix, DirectiveAnswer& answer);

// O enters a new operation, or replaces the one named by KEY=; P "-" switches the recount of
// balances off, "!" only stamps the update markers, anything else switches it on and marks the
// balances stale from the month of MC=/DC= items or of KEY= on. Each fails only for an I/O error
// of a month file or of the request's snapshot, the exhaustion of operation numbers, or the
// error of a balance rebuild. A missing working date, operation index, chart or tree of
// operation kinds is a broken invariant of a serving dispatcher and stops the program.
Status o_directive(DirectiveCall& call);
Status p_directive(DirectiveCall& call);
// The two-character code of a parameter name: the first non-blank character after the first
// position (a Latin letter, upper-cased) and the next one (letter upper-cased, digit, or "?" for
// a blank or the end); two blanks for anything else.
std::string normalize_kind_code(std::string_view name);
// "?" and the text after the code of a parameter child ("?A1 Rate" -> "?Rate"); "?" alone when
// the name does not have that form.
std::string parameter_label(std::string_view name);
// The author of an operation: the request's user, or for a request with $$TISIG the name kept
// in EXTRD.DAT under the author key ("UNKNOWN" when there is none). Fails only with the error of
// a balance rebuild it needs, whose posting programs keep to `bound`.
Result<std::string> operation_author(BasicDispatcher& dispatcher, const RequestHeader& header,
                                     const PostingBound& bound);
// The EXTRD.DAT key of the author of a request with $$TISIG.
std::string author_key(const RequestHeader& header);

// Q: the final state of the year in ACNT.E, EXTRA.E and FACTS.E (shared/stores/state_files.hpp).
// Succeeds only when all three files were written.
Status q_directive(DirectiveCall& call);

// S: the statistics report, built from the counts of core/dispatcher/statistics.hpp. Never
// fails; a missing compile report simply leaves its section out.
Status s_directive(DirectiveCall& call);
// The report for the request's requester (null: unknown): every user's row for an administrator,
// his own row for anyone else; amounts as the request's header asks.
void statistics_report(const BasicDispatcher& dispatcher, const DirectiveRequest& request,
                       DirectiveAnswer& answer);
// The cells of the S table, each appended to `line`: eight characters beginning with "│"
// (longer only when a count does not fit).
void stat_count_cell(std::string& line, std::int64_t count);
void stat_seconds_cell(std::string& line, std::int64_t ticks);
void stat_average_cell(std::string& line, std::int64_t ticks, std::int64_t count);
// Appends the lines of a compile report of the data directory under its heading.
void append_forms_errors(const std::filesystem::path& data_dir, DirectiveAnswer& answer,
                         std::string_view file_name, std::string_view heading);

// T outlines the tree of operation kinds for the requester; nothing while the dispatcher has no
// tree.
Status t_directive(DirectiveCall& call);

// V answers the banner.
Status v_directive(DirectiveCall& call);

// W switches the server state (W ON, W OFF, W DOWN, and W FORM, which empties the response cache
// and recompiles the changed forms). Only W FORM fails (its rebuild or its recompilation).
Status w_directive(DirectiveCall& call);

// The refusal of % for a user without the U right, or one the rights table does not know.
inline constexpr std::string_view kNoRightU = "E-03: нет пpава U";
// %: a user with the U right reads the profiler's report (the letter alone), resets its counters
// ("%-", blanks allowed before the minus) or reads the line-by-line time profile of one file (any
// other argument: LIBRARY, a library file, a coefficient file, FIRST or a form). Refusals and
// missing files are answer lines; fails only when the rebuild it runs for stale balances fails.
Status profile_directive(DirectiveCall& call);

}  // namespace qor
