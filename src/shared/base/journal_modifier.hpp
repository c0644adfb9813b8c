// Issuing operation numbers and building operation texts, and the changes of a month file that
// keep it in day order: inserting a record through a nearby blank slot (inflating the file when
// there is none), appending, and keeping a group consistent after a member was deleted. The key
// index, record counts and day table of the OperationIndex follow every change. It never writes a
// record except through a whole-window write at its offset, an append, or the inflation rewrite.
// File failures come back as I/O errors; exhausted numbers as their own error before anything is
// written.
//
// Inflation rewrites a month file: INFLATIO.TMP gets every operation followed by a blank copy of
// it (old blanks are dropped), the month file is renamed to "<month file>.BAK", INFLATIO.TMP takes
// its place, the .BAK file is removed. recover_journal_files repairs any interrupted state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/server_clock.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::string_view kFirstOperationNumber = "AAA-000";

struct JournalModifier {
  std::string last_number;  // the last OperationNumber issued or found
  ServerClock clock;
  std::uint64_t append_count = 0;  // appends made through this modifier
};

JournalModifier new_journal_modifier(const OperationIndex& index, const ServerClock& clock);
// The successor of last_number (AAA-999 -> AAB-000), which becomes last_number; the exhaustion
// error after ZZZ-999, last_number unchanged.
Result<std::string> next_operation_number(JournalModifier& modifier);

// A month letter A..L, three capitals, one of "-" "." "/" or a digit, three digits.
bool is_operation_key(std::string_view text);
// The strict form for keys that become part of a file name: a month letter A..L, three capital
// Latin letters, "-" and three digits.
bool is_operation_key_shape(std::string_view text);

// DDMMhhmmss: day and month of the clock's date; the time of day for a clock that follows the
// system date, "000000" otherwise.
std::string journal_stamp_text(const ServerClock& clock);
// The operation text (shared/text/operation_text.hpp): the free text padded or cut, then
// "·" author "·" stamp "·" key. The author loses any "·" and is cut to its room, so the stamp
// and the key always keep their positions.
std::string build_operation_text(const JournalModifier& modifier, std::string_view free_text,
                                 std::string_view key, std::string_view author);
// Issues the next number, records it in the key index with the given record number, and returns
// the operation text of the month's key.
Result<std::string> new_operation_record(JournalModifier& modifier, OperationIndex& index,
                                         std::string_view free_text, int month,
                                         std::uint64_t record_number, std::string_view author);

// What a change of a month file is about to write, told before it writes so that its undo can be
// kept: the records `first`..`last` (0-based, both included) rewritten in place, or, when `whole`,
// the whole file rewritten (an inflation). A failure of the hook ends the change, nothing written.
struct JournalWrite {
  int month = 0;
  std::int64_t first = 0;
  std::int64_t last = 0;
  bool whole = false;
};
using JournalWriteHook = std::function<Status(const JournalWrite&)>;

enum class InsertMode {
  kPlace = 0,   // place inside the file; at the end only give the record its number and text
  kAppend = 1,  // write the record (already carrying its key) at the end
};

// Places `record` (day, pd, amount, CasArr and the free text in `text`) in day order. Returns
// true when the record belongs at the end (kPlace: its text was replaced by the operation text and
// nothing written; kAppend: it was appended), false when it was placed inside the file.
// `before_write` is told of the window before it is written and of an inflation before it starts;
// an append is not told (its caller saves the file's length first).
Result<bool> insert_journal_record(JournalModifier& modifier, OperationIndex& index, int month,
                                   JournalRecord& record, InsertMode mode, std::string_view author,
                                   Byte flags, const JournalWriteHook& before_write = {});

// Whether insert_journal_record puts `record` at the end of the month file and that file holds
// whole records only: appending it then changes none of the bytes the file has, so that cutting
// the file back to its length undoes it.
Result<bool> appends_at_end(const OperationIndex& index, int month, const JournalRecord& record);

// After the record at 0-based index a was blanked or replaced: restamps the group around it,
// rewrites the member count of its "{" record, or blanks "{" and "}" when no member is left.
// `before_write` is told of the group's records once, before the first of them is written.
Status delete_journal_operation(JournalModifier& modifier, OperationIndex& index, int month,
                                std::int64_t a, const JournalWriteHook& before_write = {});

}  // namespace qor
