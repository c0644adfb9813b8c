// Small text checks and trims shared by the layers: the UTF-8 validity of outside text (status
// files, pause files, date files, archive names) and the trimming of white space around words
// and values. Nothing here allocates or fails; the results are views into the argument.
#pragma once

#include <string_view>

namespace qor {

// True when the bytes form valid UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Without the ASCII white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view trim_white(std::string_view text);

// Without the Unicode white space (the White_Space property) at both ends, or at the end only.
// An invalid UTF-8 sequence counts as a character that is no white space.
std::string_view trim_white_space(std::string_view text);
std::string_view trim_trailing_white_space(std::string_view text);

}  // namespace qor
