// The directives that change the base, their shared rules, the update markers of the box and the
// saving of the chart of accounts.
//
// A and K change the chart only in memory and mark it dirty; save_accounts writes it later (at
// the commit of the request's batch, when the deferred save comes due, before a pause, a reload
// or the shut-down). Q writes the three state files of the year's end. Every data file a
// directive writes directly is first copied into the request's transaction (backup_in_batch),
// so a request whose later line fails leaves the base as it was.
//
// Directives answer their own refusals as "E-" texts; they fail (an error value) only for an
// I/O error or a compile error, which the dispatcher answers as an internal error. Marker
// writing never fails towards its callers.
//
// Files written:
//   UPTI      in the box and every folder below it except .QOR_TXN (and links); Cp866, CR LF:
//               line 1  DDMMhhmmss  journal stamp of the server clock at the moment of writing
//               line 2  hhmmsscc    local time of day the dispatcher was built, no leading zeros
//   ACNT.A4Z  the chart (shared/trees/account_tree.hpp), replaced by one rename of ACNT.TMP,
//             written and flushed first; ACNT.BAK receives a copy of the chart it replaces
//   ACNT.EMG  the chart written when the engine is failing; ACNT.A4Z and ACNT.BAK stay
//   ACNT.E, EXTRA.E, FACTS.E  the state files of Q (shared/accounting/state_files.hpp)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/exchange/basic_dispatcher.hpp"
#include "core/exchange/directive_answer.hpp"
#include "core/exchange/request_header.hpp"
#include "shared/char_scanner.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::string_view kFreeAccountsFile = "freeacnt";
inline constexpr std::string_view kUpdateMarkerFile = "UPTI";
inline constexpr std::string_view kAccountTempFile = "ACNT.TMP";
inline constexpr std::string_view kAccountBackupFile = "ACNT.BAK";
inline constexpr std::string_view kAccountEmergencyFile = "ACNT.EMG";
// A deferred save waits this long after the last change of the chart while the box is idle,
// and at most the long delay while requests keep coming.
inline constexpr std::int64_t kAccountSaveDelayMs = 60000;
inline constexpr std::int64_t kAccountSaveLongDelayMs = 600000;

// Shared rules of the modify directives.

// A text that begins and ends with "·" and holds at least two characters.
bool is_dot_quoted(std::string_view text);
// The text between the framing dots; empty when the text is not framed by two dots.
std::string_view strip_dot_quotes(std::string_view text);
// Reads the next token; true when it is one of the lexer's error tokens.
bool is_lex_error(CharScanner& scanner);
// The permission to change the first levels of the chart: the U right and a file `freeacnt`
// in the data directory (its content is never read).
bool freeacnt_present(const std::filesystem::path& data_dir);
bool chart_change_allowed(const BasicDispatcher& dispatcher, bool u_right);
// Milliseconds elapsed on the monotonic clock since the dispatcher was built.
std::int64_t dispatcher_elapsed_ms(const BasicDispatcher& dispatcher);
// After A or K changed the chart: dirty, the time of the change, the account count.
void mark_accounts_changed(BasicDispatcher& dispatcher);

// Directive A: creates a sub-account or edits one attribute of an account. Fails only with the
// error of recompile_operation_kinds.
Status a_directive(BasicDispatcher& dispatcher, std::string_view args, bool u_right,
                   DirectiveAnswer& answer);
// Marks the chart changed, zeroes the form response cache counters and compiles the operation
// kinds against the chart; the dispatcher keeps its previous tree of operation kinds when that
// fails (an invalid-data error with the compiler's message).
Status recompile_operation_kinds(BasicDispatcher& dispatcher);
// Directive K: removes an account without sub-accounts. Every outcome is an answer text.
void k_directive(BasicDispatcher& dispatcher, std::string_view args, bool u_right,
                 DirectiveAnswer& answer);
// Directive Q: the state files. Succeeds only when all three files were written.
Status q_directive(BasicDispatcher& dispatcher, const DirectiveRequest& request,
                   DirectiveAnswer& answer);

// Update markers.

// Writes UPTI into the box and the folders below it; nothing without a box. Never fails.
void write_update_markers(const BasicDispatcher& dispatcher);
// Line 2 of the markers for a local time of day: hours*1000000 + minutes*10000 + seconds*100 +
// hundredths (nanoseconds / 10000000), in decimal.
std::string start_stamp_text(const platform::DateTime& local_time);
// UPTI into `dir` and, depth first in name order, every real sub-folder except .QOR_TXN;
// returns the error of listing a folder (that folder's subtree is skipped).
Status write_markers_in_tree(const std::filesystem::path& dir, std::string_view line1,
                             std::string_view line2);
// One marker file, tried up to 51 times 100 ms apart (`attempt` is the first try's number, 0);
// the last error when none succeeds.
Status write_marker_file(const std::filesystem::path& path, std::string_view line1,
                         std::string_view line2, int attempt = 0);

// Saving the chart of accounts.

// True when a deferred save should run now: dirty, and the last change at least a minute ago
// with the box idle (`busy` false), or at least ten minutes ago.
bool accounts_save_due(const BasicDispatcher& dispatcher, bool busy);
bool accounts_save_due_at(const BasicDispatcher& dispatcher, bool busy, std::int64_t now_ms);
// Writes a dirty chart to ACNT.A4Z; at no moment is ACNT.A4Z missing or half written. Clears
// the dirty flag on success.
Status save_accounts(BasicDispatcher& dispatcher);
// Writes a dirty chart to ACNT.EMG; the chart stays dirty.
Status write_emergency_accounts(BasicDispatcher& dispatcher);
// Removes the file when it is there; a missing file is no error.
Status remove_file_if_exists(const std::filesystem::path& path);

}  // namespace qor
