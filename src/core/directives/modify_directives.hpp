// The directives that change the base and their shared rules. The update markers of the box and
// the saving of the chart are the dispatcher's (core/dispatcher/update_markers.hpp,
// core/dispatcher/save_accounts.hpp).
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
//   ACNT.E, EXTRA.E, FACTS.E  the state files of Q (shared/stores/state_files.hpp)
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/box/request_header.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "core/dispatcher/save_accounts.hpp"
#include "core/dispatcher/update_markers.hpp"
#include "shared/base/file_names.hpp"
#include "shared/error.hpp"
#include "shared/text/char_scanner.hpp"

namespace qor {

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
bool chart_change_allowed(const DispatcherSettings& settings, bool u_right);

// Directive A: creates a sub-account or edits one attribute of an account; the requester's
// administrator right is the U right. Fails only with the error of recompile_operation_kinds.
Status a_directive(DirectiveCall& call);
// Marks the chart changed, zeroes the form response cache counters and compiles the operation
// kinds against the chart; the dispatcher keeps its previous tree of operation kinds when that
// fails (an invalid-data error with the compiler's message).
Status recompile_operation_kinds(BasicDispatcher& dispatcher);
// Directive K: removes an account without sub-accounts; the U right as for A. Every outcome is
// an answer text.
Status k_directive(DirectiveCall& call);
// Directive Q: the state files. Succeeds only when all three files were written.
Status q_directive(DirectiveCall& call);

}  // namespace qor
