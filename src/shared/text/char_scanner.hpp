// The token scanner shared by directive arguments, the rights file and posting descriptions:
// upper-cased words, signed decimal numbers, texts enclosed in "·" marks (both marks kept in the
// token), the signs , ; = { } and the error tokens "ERROR 1" .. "ERROR 3" and "UNDEF".
// It never fails: a character sequence that is no token comes back as an error token and the
// caller decides what to answer. It reads characters (code points), never Cp866 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qor {

struct CharScanner {
  std::vector<char32_t> chars;  // the scanned text, one element per character
  std::string token;            // UTF-8 text of the token read last
  std::uint64_t pos = 0;        // index in `chars` of the character after `current`
  double number = 0;            // value of the last number token
  char32_t current = 0;         // the character under the scanner; 0 at the end
  bool at_end = true;           // no character is under the scanner
  bool is_number = false;       // the last token is a number and `number` holds it
  bool is_word = false;         // the last token is a word
};

// A scanner over the characters of `text` that has already read the first token.
CharScanner char_scanner_new(std::string_view text);
// Reads the next token into `token` and the flags; at the end it gives "UNDEF".
void char_scanner_next(CharScanner& scanner);
// Moves over blanks (U+0020 only).
void char_scanner_skip_blanks(CharScanner& scanner);
// Puts the scanner on the character at `index` of `chars` (past the end: at the end), skips the
// blanks from there and reads the next token. Callers that take a value from the raw characters
// resume the token stream after it this way.
void char_scanner_restart(CharScanner& scanner, std::uint64_t index);

// A number token as a signed 32-bit item (a day, a month, an attribute): the nearest integer,
// halves to the even neighbour, limited to the 32-bit range; not a number gives 0.
std::int32_t nearest_int32(double number);

}  // namespace qor
