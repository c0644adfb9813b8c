// The primary documents of operations, Cp866 texts in the data directory, one per operation
// with its history beside it:
//   TXA\<month tag>\<OperationKey>.TXA, .DES   month tags "A-JAN" .. "L-DEC" by the key's letter
// Only a key of the strict key shape names a file, so a text read from the journal or a request
// never steers a path. L shows them, D removes them with their operations.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "core/dispatcher/directive_answer.hpp"
#include "shared/error.hpp"

namespace qor {

// The month folder tag of a month letter A..L ("A-JAN" .. "L-DEC"); none for any other text.
std::optional<std::string_view> document_month_tag(std::string_view month_letter);

// The file of the operation's document with that extension as the data directory holds it
// (letter case ignored); none for a key that names no document.
std::optional<std::filesystem::path> document_file(const std::filesystem::path& data_dir,
                                                   std::string_view key,
                                                   std::string_view extension);

// Writes the document of one operation into the answer: its lines added, the first one after
// what the pending text held. A key that names no file appends "E-71: нет файла <key>.TXA"
// with report_missing, the key and a blank without it; an empty key or one that does not start
// with a month letter always appends the E-71 text. Fails with the read error of an existing
// document.
Status read_document_text(const std::filesystem::path& data_dir, DirectiveAnswer& answer,
                          std::string_view key, bool report_missing);

}  // namespace qor
