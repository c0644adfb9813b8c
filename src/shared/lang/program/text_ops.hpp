// Text operations of the statement compiler: the top-level scan (outside apostrophe quotes,
// parentheses and square brackets), the cutting of lines into statements and of facts texts into
// fields, keyword search and variable codes (the trims are shared/text_util's). Positions named
// "byte" are byte offsets of the UTF-8 text; positions named "characters" count code points.
// Nothing here fails.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/lang/program/instructions.hpp"

namespace qor::coefficient {

bool is_whitespace_at(std::string_view text, std::size_t byte);
std::string ascii_lower(std::string_view text);
bool starts_with_ignore_case(std::string_view text, std::string_view prefix);

// Cuts at every top-level ";"; the last (maybe empty) piece is always there. An apostrophe inside
// square brackets opens no quote here.
std::vector<std::string> split_statements(std::string_view text);
// Byte position of the first top-level `c`.
std::optional<std::size_t> find_top_level_char(std::string_view text, char c);
// Byte position of the keyword (ASCII letters, any case) that begins at top level, at the start or
// after white space, and is followed by white space or the end.
std::optional<std::size_t> find_keyword(std::string_view text, std::string_view keyword);
// Byte position of the keyword directly after a top-level `c` (the scan state after `c` being top
// level), followed by white space or the end.
std::optional<std::size_t> find_keyword_after(std::string_view text, std::string_view keyword,
                                              char c);
// Byte `n` is the end of the text or begins a white-space character.
bool at_word_end(std::string_view text, std::size_t n);
// The text after its first `n` characters.
std::string_view skip_chars(std::string_view text, std::size_t n);
// The leading expression of the text: its first expression_length characters.
std::string_view leading_expression(std::string_view text);
// The first two characters of the trimmed name, ASCII letters upper-cased; a missing one is "?".
VariableCode variable_code(std::string_view name);
// The fields of a facts text: the non-empty runs between top-level white space. A top-level comma
// ends a field as well, so "?A,??" and "A, ?D" read as the fields their programs mean.
std::vector<std::string> split_words(std::string_view text);

}  // namespace qor::coefficient
