// What the directives over the journal share: the serving state of the dispatcher (its working
// date, operation index and journal modifier), the month file of a month as the batch snapshots
// it, the E-70 refusals of the MC= and DC= items of O and P, and the month right of D, O and P. A
// number item (MC=, DC=, PD=) is read with nearest_int32 (shared/text/char_scanner.hpp), the
// length of a month is month_length (shared/text/month_names.hpp). A serving dispatcher has a
// working date and an operation index; one without them here is a broken invariant and stops
// the program.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/dispatcher/basic_dispatcher.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/journal_modifier.hpp"
#include "shared/base/rights.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/error.hpp"

namespace qor {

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
// Whether a change of that day and month needs the month right: any but the working date.
bool month_right_needed(std::int8_t day, int month, const YearMonthDay& working_date);
// "E-03: ... в <month>".
std::string month_right_refusal(int month);
// The working date, the operation index and the journal modifier of a serving dispatcher; the
// modifier is made on first use.
const YearMonthDay& serving_date(const BasicDispatcher& dispatcher);
OperationIndex& serving_index(BasicDispatcher& dispatcher);
JournalModifier& ensure_journal_modifier(BasicDispatcher& dispatcher);
// The month file's name as the batch snapshots it (relative to the data directory).
std::filesystem::path month_file_relative(BasicDispatcher& dispatcher, int month);
// What keeps the undo of a month file's change in the request's batch: the records it rewrites in
// place (backup_piece_in_batch), the whole file before it rewrites the file (backup_in_batch).
JournalWriteHook journal_write_backup(BasicDispatcher& dispatcher);

// Builds the operation index when the dispatcher has a working date and no index yet, and keeps
// it; fails with the error of the build.
Status ensure_operation_index(BasicDispatcher& dispatcher);

}  // namespace qor
