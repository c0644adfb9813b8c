// The journal query: the parse and checks of a query text (day, month and amount intervals,
// users, a word, a path of operation kinds, one operation key and the display switches), its run
// over the month files through the operation index, and the listing lines of one operation.
//
// A query never changes anything: every error it finds, in the text or in the journal, becomes a
// listing of one line, the error text. A record that cannot be read is taken as 380 zero bytes.
// The walk over the month files grows with the journal, so a query a program makes charges every
// record and operation it looks at and every listing line to the run's meter; journal_query()
// fails (with an empty text) only when that meter ends the walk. Directive J's query is ended
// only by its request (B, a stop, an answer the box cannot take), and hands its listing on as it
// is made.
//
// Listing of a walk (table form; L = lines_per_operation):
//   "·L Дата          Сумма Опеpации " + heading
//   per operation: "dd.mm" + amount in 15 + " " + levels  /  "·" + 21 blanks + text  /  fillers
//   count line (or the no-operations line)
// O form: "  Опеpации " + heading + " (O-фоpма)", then one "O MC=.. DC=.." line per operation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/dispatcher/directive_answer.hpp"
#include "shared/base/journal_database.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/base/rights.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/error.hpp"
#include "shared/work_meter.hpp"

namespace qor {

// What a query needs beside its text. The index and the rights table belong to the caller and
// outlive the query; neither may be null.
struct JournalQueryContext {
  std::shared_ptr<const CasTree> cas_tree;  // absent when no tree is loaded
  std::uint64_t lines_per_operation = 6;    // lines of one operation in the table form
  const OperationIndex* index = nullptr;
  const RightsTable* rights = nullptr;
  std::int32_t year = 0;
  std::int32_t month = 0;  // working month 1..12
  std::int32_t day = 0;
  bool amount_separators = false;  // "," between groups of three integer digits
  bool amount_decimals = false;    // two decimals in the table form
};

struct JournalQuery {
  std::vector<std::string> users;
  std::vector<std::string> path;  // full names of the levels, from the top
  std::string word;
  std::string key;
  bool key_is_number = false;
  std::string heading;
  std::uint64_t month_from = 0;  // 0: not given
  std::uint64_t month_to = 0;
  std::int32_t day_from = 0;  // 0: not given
  std::int32_t day_to = 0;
  double sum_from = 0.0;
  double sum_to = 0.0;
  bool sum_given = false;
  bool all_users = false;
  bool o_form = false;
  bool group_mode = false;
};

// The query of the argument text (without the directive letter), or its one error line.
std::expected<JournalQuery, std::string> parse_journal_query(const JournalQueryContext& context,
                                                             std::string_view text,
                                                             const UserRights& requester);

// The requester is "ALL" or may view the operations of all users.
bool user_list_has_all(const UserRights& requester);
// True when some name other than the requester's own is one he may not view.
bool next_foreign_user(std::span<const std::string> names, const UserRights& requester);

// The character at the 1-based position n; none for 0 or beyond the end.
std::optional<char32_t> nth_char(std::string_view text, std::size_t n);
// The first n characters; empty for n <= 0.
std::string first_chars(std::string_view text, std::int64_t n);

// Writes one operation (of month 1..12) into the answer: the table form of
// context.lines_per_operation lines, or one O-form line.
void format_journal_lines(const JournalQueryContext& context, DirectiveAnswer& answer,
                          const JournalRecord& record, int month, bool o_form);
// The same lines appended to `out` as the answer file takes them (see write_answer_bytes).
void encode_journal_lines(const JournalQueryContext& context, Bytes& out,
                          const JournalRecord& record, int month, bool o_form);

// The listing of a query for the requester, as texts (for the forms that read it), its walk
// charged to the meter.
Result<std::vector<std::string>> journal_query(const JournalQueryContext& context,
                                               std::string_view text, const UserRights& requester,
                                               WorkMeter& meter);
// The same listing added to a directive's answer, a walk's lines already encoded: directive J,
// whose month listing is hundreds of thousands of lines. The whole walk, however long.
Status journal_query_answer(const JournalQueryContext& context, std::string_view text,
                            const UserRights& requester, DirectiveAnswer& answer);

// Where the encoded listing of a walk goes while it is made, so that a month of any length is
// never held whole: once the lines listed so far reach `room` bytes they are handed to `take`,
// which takes them out of the buffer it is given and answers the room for the next ones. They
// precede whatever the walk lists after them, and the answer gets only what is left at the end.
struct ListingSink {
  std::size_t room = SIZE_MAX;
  std::function<std::size_t(Bytes& lines)> take;
};

// The same, the walk charged to `meter` (one the meter ends lists what it had found, with no count
// line) and its lines handed to `sink` as they pass its room: directive J within a request.
Status journal_query_answer(const JournalQueryContext& context, std::string_view text,
                            const UserRights& requester, DirectiveAnswer& answer, WorkMeter& meter,
                            const ListingSink& sink);

}  // namespace qor
