// The directives that read the base without changing the journal: L shows the primary documents
// of an operation (or of its whole group), M takes and gives back exclusive access, ? answers a
// help text, U tells the rights of users. They never write a file; M only changes the holder of
// exclusive access in the dispatcher. L and U build the operation index when the dispatcher has
// none and keep it.
//
// Every answer error is a line of the answer. A handler fails only with an I/O error (index
// build, record or text read), which the dispatcher turns into its internal-error answer.
//
// Primary documents, Cp866 texts in the data directory, one per operation:
//   TXA\<month tag>\<OperationKey>.TXA      month tags "A-JAN" .. "L-DEC" by the key's letter
// Help texts, Cp866, one per directive letter and one general:
//   HELP\<letter>.HLP, HELP\HELP.HLP
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/box/request_header.hpp"
#include "core/dispatcher/basic_dispatcher.hpp"
#include "core/dispatcher/directive_answer.hpp"
#include "core/dispatcher/dispatch.hpp"
#include "shared/error.hpp"

namespace qor {

// The month folder tag of a month letter A..L ("A-JAN" .. "L-DEC"); none for any other text.
std::optional<std::string_view> document_month_tag(std::string_view month_letter);

// Writes the document of one operation into the answer: its lines pushed, the first one after
// what the pending text held. A key that names no file appends "E-71: нет файла <key>.TXA"
// with report_missing, the key and a blank without it; an empty key or one that does not start
// with a month letter always appends the E-71 text. Only a key of the strict key shape names a
// file. Fails with the read error of an existing document.
Status read_document_text(const std::filesystem::path& data_dir, DirectiveAnswer& answer,
                          std::string_view key, bool report_missing);

// L: the documents of the operation with the key, or of its whole group.
Status l_directive(DirectiveCall& call);

// M ON takes exclusive access for the requesting client and user, M OFF gives it back; both need
// the administrator right.
Status m_directive(DirectiveCall& call);

// The help file of one topic letter (the letters of the directives that have help, and ? for the
// general topic); none for any other character. The name never holds a path separator.
std::optional<std::string> help_file_name(char32_t topic);

// ?: the topic is the first character after the blanks; fails with the read error of an
// existing help file.
Status help_directive(DirectiveCall& call);

// Pushes the line about a user list: the all-users text when an entry is "ALL", nothing for an
// empty list, else the prefix and "пользователя <name>" or "пользователей: <names>".
void push_user_scope_line(const std::vector<std::string>& users, std::string_view all_users_text,
                          std::string_view prefix, DirectiveAnswer& answer);

// U: one's own rights in words, the rights of all users for an administrator (with keys for
// "U +"), or "U:" the users and live operations per month. Fails only with the index build of U:.
Status u_directive(DirectiveCall& call);

}  // namespace qor
