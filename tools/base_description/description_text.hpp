// The texts of a description line: a word (a code, a keyword) or the rest of a line (a name, a
// text), each written as it stands or between double quotes with escapes, and the numbers of
// attributes. The reader and the writer of description.hpp share these, so that what one writes
// the other reads back. Failures are the message of the line's mistake.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace qor::description_text {

template <typename T>
using TextResult = std::expected<T, std::string>;

struct WordRead {
  std::string word;
  std::string_view rest;  // after the word and the blanks that follow it
};

// The lines of a text, each without its LF or CR LF; a last line without one counts.
std::vector<std::string_view> text_lines(std::string_view text);
// The text with its ASCII letters upper-cased (names of files and keywords).
std::string ascii_upper(std::string_view text);

// The first word of `text` (which begins with no blank): up to the first blank, or a quoted text.
TextResult<WordRead> read_word(std::string_view text);
// The whole `text` (which begins with no blank) as one value: quoted, or as it stands without its
// trailing blanks.
TextResult<std::string> read_value(std::string_view text);
// A number of an attribute: decimal, with an optional sign, fraction and exponent; finite.
TextResult<double> read_number(std::string_view text);
// Every character of the text must have its Cp866 byte.
TextResult<void> check_cp866(std::string_view text);

// What read_word and read_value read back to `text`. `more_quoted` adds the first characters
// that must be quoted to keep the text from being read as something else (a "=" at the start of
// an account's name, which would read as an attribute).
std::string write_word(std::string_view text);
std::string write_value(std::string_view text, std::string_view more_quoted = {});
// Always between quotes.
std::string write_quoted(std::string_view text);
// The shortest decimal that reads back to the same double.
std::string write_number(double value);

}  // namespace qor::description_text
