// The users of the base and their rights: the parser of _RIGHTS_.QOR into a RightsTable, the
// lookup of a request's user, the checks of seeing and changing another user's operations and of
// using a branch of the operation-kind tree, the listing of all rights as named values, and one
// user's rights in words. It never touches the disk: the caller reads the file and hands over its
// bytes. The parser stops at the first error and returns it (invalid data) with the line number;
// nothing else fails except the store behind the listing.
//
// _RIGHTS_.QOR, Cp866 text up to a 0x1A byte, lines broken at LF, CR or CR LF; empty, all-blank
// and "*" lines are comments. A line beginning with a non-blank names a user (a word) and
// optionally his key; the blank-led lines after it are descriptors of that user:
//   D names...  users whose operations he may delete or change (at most 68; "ALL")
//   J names...  users whose operations he may see (at most 68; "ALL")
//   R forms...  forms he may run (at most 80; "ALL")
//   T ·a`b`c·d·…  branches of the operation-kind tree (at most 15, three levels; ·ALL·); the
//               closing mark of one opens the next, and an empty ·· ends the list
//   P [-n|ABC]  months allowed: up to the working month, the last n, or the letters A..L
//   E           the full set of form-language functions in directive E
//   U           the administrator right
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/base/records/journal_record.hpp"
#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::size_t kMaxUsers = 1000;

// A branch of the operation-kind tree: levels 1..3, missing levels empty.
struct BranchEntry {
  std::string level1;
  std::string level2;
  std::string level3;

  bool operator==(const BranchEntry&) const = default;
};

struct UserRights {
  std::string name;    // upper-cased word, at most 12 characters
  std::string key;     // at most 12 characters; compared byte for byte
  std::string p_text;  // the whole line of the last P descriptor
  std::vector<BranchEntry> branches;
  std::vector<std::string> forms;
  std::vector<std::string> view_users;
  std::vector<std::string> delete_users;
  // First byte 2: no month allowed (no P descriptor); else byte m-1 is 1 when month m is.
  std::array<Byte, 12> months{2};
  Byte admin = 0;
  Byte full_e = 0;
  Byte has_p = 0;

  bool operator==(const UserRights&) const = default;
};

using RightsTable = std::vector<UserRights>;

// The table in file order, or "Ошибка в файле прав (строка N): message".
Result<RightsTable> parse_rights(BytesView bytes, int working_month);
// The same parse with its error as the line and the message apart, for a tool that shows the
// line in a text of its own.
struct RightsFileError {
  std::size_t line = 0;  // 1-based, counting every line of the file
  std::string message;
};
std::expected<RightsTable, RightsFileError> read_rights_file(BytesView bytes, int working_month);
// The lines of the file's text as the parser reads them: decoded up to a 0x1A byte, broken at
// LF, CR or CR LF.
std::vector<std::string> rights_file_lines(BytesView bytes);
// 1-based position of the first user with this name (ASCII case ignored) and exactly this key;
// 0 when there is none.
std::size_t find_user_rights(const RightsTable& table, std::string_view name, std::string_view key);

// The requester himself, or a list entry "ALL" or equal to the target (bytes compared).
bool may_access_user(std::string_view requester, const std::vector<std::string>& users,
                     std::string_view target);
// Whether the branches allow the operation kind of the record (its CasArr levels 1..3). On a
// refusal `refusal` gets the text that the caller appends to the pending line of its answer.
bool check_branch_right(const std::vector<BranchEntry>& branches, const JournalRecord& record,
                        std::string& refusal);

// Where the listing goes: key, text (absent for none), number (kNoNumber for a text value).
using RightsValueSink = std::function<Status(
    std::string_view key, const std::optional<std::string>& text, double number)>;
// Writes the rights of every user as lines uf.1, uf.2, ... and the running count as uf.N after
// each user; returns the count, or the first error of the sink. The lines are a rights file's
// lines: parse_rights (for the same working month) reads every user's rights back as they are.
Result<std::size_t> list_user_rights(const RightsTable& table, const RightsValueSink& put,
                                     bool with_keys);

// The line U tells of a user list (the users whose operations one may see or change): the
// all-users text when an entry is "ALL", none for an empty list, else the prefix and
// "пользователя <name>" or "пользователей: <names>".
std::optional<std::string> user_scope_line(const std::vector<std::string>& users,
                                           std::string_view all_users_text,
                                           std::string_view prefix);
// A user's own rights in words, as U tells them to a user without the administrator right (and
// UF writes them for his programs): "Вы, <name>, имеете такие пpава:", then a line a right. The
// months of P are named up to the working month; 0, without a working date, names none.
std::vector<std::string> own_rights_lines(const UserRights& user, int working_month);

}  // namespace qor
