// What A, O and P read of the CharScanner's tokens beyond its own kinds: dot-quoted texts
// ("·text·"), signs, and the lexer's error tokens.
#pragma once

#include <string_view>

#include "shared/text/char_scanner.hpp"

namespace qor {

// A text that begins and ends with "·" and holds at least two characters.
bool is_dot_quoted(std::string_view text);
// The text between the framing dots; empty when the text is not framed by two dots.
std::string_view strip_dot_quotes(std::string_view text);
// The current token is the sign (neither a word nor a number).
bool is_sign(const CharScanner& scanner, std::string_view sign);
// Reads the next token; true when it is one of the lexer's error tokens.
bool is_lex_error(CharScanner& scanner);

}  // namespace qor
