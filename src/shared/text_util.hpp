// Small text checks and trims shared by the layers: the UTF-8 validity of outside text (status
// files, pause files, date files, archive names) and the trimming of blanks and white space around
// words and values. Three sets of characters are trimmed, and they are not interchangeable: fixed
// fields and statements of the form language end in U+0020 blanks only (a tab there is text); the
// files the manager writes may have any ASCII white space; the form language's words are bounded
// by Unicode white space. Nothing here allocates or fails; the results are views into the argument.
#pragma once

#include <string_view>

namespace qor {

// True when the bytes form valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Without U+0020 blanks at both ends, at the start only, or at the end only.
std::string_view trim_blanks(std::string_view text);
std::string_view trim_leading_blanks(std::string_view text);
std::string_view trim_trailing_blanks(std::string_view text);

// Without the ASCII white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_white(std::string_view text);

// Without the Unicode white space (chars::is_white_space) at both ends, at the start only, or at
// the end only. An invalid UTF-8 sequence counts as a character that is no white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_leading_white_space(std::string_view text);
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace qor
