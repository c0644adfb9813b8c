// The directives that change the operations journal: D deletes operations (a key list, or a
// whole group "{ k1 k2 }"), O enters a new operation or replaces one in place (KEY=), P switches
// the recount of balances and marks them stale from a month on; and what they share: month
// names, the month right, the path of an operation kind through the tree of operation kinds, and
// the author an operation text carries.
//
// Every refusal is an answer text; a handler fails (an error value) only for an I/O error of a
// month file or of the request's snapshot, the exhaustion of operation numbers, or the error of
// a balance rebuild, which the dispatcher answers as an internal error. All checks run before
// the first write, and every month file and document is copied into the request's transaction
// (backup_in_batch) before it changes, so a request whose later line fails is rolled back whole.
// A missing working date, operation index, chart or tree of operation kinds is a broken
// invariant of a serving dispatcher and stops the program.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/box/request_header.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/rights.hpp"
#include "shared/error.hpp"

namespace qor {

// The handlers run after the dispatcher's journal checks: the requester is known and the
// arguments are the text after the letter and its blanks.

// Directive D: deletes the operations of a key list, or a whole group "{ k1 k2 }".
Status d_directive(DirectiveCall& call);
// Directive O: enters the operation, or replaces the one named by KEY=.
Status o_directive(DirectiveCall& call);
// Directive P: "-" switches recount off, "!" only stamps the update markers, anything else
// switches it on and reads MC=/DC= items or KEY= alone.
Status p_directive(DirectiveCall& call);

// Shared by the three directives. A number item (MC=, DC=, PD=) is read with nearest_int32
// (shared/text/char_scanner.hpp), the length of a month is month_length
// (shared/text/month_names.hpp).

// The month's name in the prepositional case ("маpте"); empty outside 1..12.
std::string_view month_name_in(int month);
// The E-70 refusal of an MC= item of O and P (empty when the month is accepted): inside 1..12,
// not after the working month, and holding the day when DC= came first.
std::string_view month_item_refusal(std::int32_t month, const YearMonthDay& today, bool dc_given,
                                    int day);
// The E-70 refusal of a DC= item (empty when accepted): at least 1, within the month when MC=
// came first, else at most 31.
std::string_view day_item_refusal(std::int32_t day, const YearMonthDay& today, bool mc_given,
                                  int month);
// Whether the requester may change an operation of that day and month: always for the working
// date, else by his month right (none at all without a P descriptor); month 0 needs the P
// descriptor itself.
bool month_right_allows(const UserRights& rights, std::int8_t day, int month,
                        const YearMonthDay& working_date);
// "E-03: ... в <month>".
std::string month_right_refusal(int month);
// The working date, the operation index and the journal modifier of a serving dispatcher; the
// modifier is made on first use.
const YearMonthDay& serving_date(const BasicDispatcher& dispatcher);
OperationIndex& serving_index(BasicDispatcher& dispatcher);
JournalModifier& ensure_journal_modifier(BasicDispatcher& dispatcher);
// The month file's name as the batch snapshots it (relative to the data directory).
std::filesystem::path month_file_relative(BasicDispatcher& dispatcher, int month);

// The two-character code of a parameter name: the first non-blank character after the first
// position (a Latin letter, upper-cased) and the next one (letter upper-cased, digit, or "?" for
// a blank or the end); two blanks for anything else.
std::string normalize_kind_code(std::string_view name);
// "?" and the text after the code of a parameter child ("?A1 Rate" -> "?Rate"); "?" alone when
// the name does not have that form.
std::string parameter_label(std::string_view name);
// Walks the tree of operation kinds by the record's levels: account references become account
// levels, parameter levels get their code, both written into the record. False when a line
// (E-28 or E-06) was pushed.
bool parse_operation_kind(const DispatcherKnowledge& knowledge, JournalRecord& record,
                          DirectiveAnswer& answer);
// The author of an operation: the request's user, or for a request with $$TISIG the name kept
// in EXTRD.DAT under the author key ("UNKNOWN" when there is none). Fails only with the error of
// a balance rebuild it needs.
Result<std::string> operation_author(BasicDispatcher& dispatcher, const RequestHeader& header);
// The EXTRD.DAT key of the author of a request with $$TISIG.
std::string author_key(const RequestHeader& header);

}  // namespace qor
