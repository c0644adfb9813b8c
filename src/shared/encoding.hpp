// The Cp866 code page: conversions between Cp866 bytes and UTF-8 texts, line splitting of Cp866
// text files, and the Windows-1251 re-coding of the built-ins WIN and DOS. Every conversion is
// total: decoding never fails, and a character that Cp866 lacks encodes as "?".
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

// The code point of one Cp866 byte.
char32_t cp866_decode_byte(Byte b);
// The Cp866 byte of one code point; '?' when the code page lacks it.
Byte cp866_encode_char(char32_t c);

// A new UTF-8 text, one character per byte.
std::string cp866_to_string(BytesView bytes);
// Appends the decoded bytes to `text`.
void cp866_append(BytesView bytes, std::string& text);
// Appends one byte per character of the UTF-8 text to `out`.
void string_to_cp866(std::string_view text, Bytes& out);
Bytes to_cp866_bytes(std::string_view text);
// Appends a text of ASCII characters other than the line feed, its own Cp866, to `out`; false,
// with nothing appended, for any other text.
bool append_plain_ascii(std::string_view text, Bytes& out);
// Fills the front of `buf`; nothing when the text has more characters than `buf` has bytes.
std::optional<std::size_t> string_to_cp866_buf(std::string_view text, std::span<Byte> buf);
// The Cp866 byte of the first character; 0 for an empty text.
Byte char_to_cp866(std::string_view text);
// The lines of a Cp866 text file: cut at the first 0x1A, CR LF taken as LF, a last empty piece
// dropped.
std::vector<std::string> cp866_to_lines(BytesView bytes);
// The same lines one at a time, undecoded, for a reader that is done with each line before it
// takes the next (a file may hold millions of them).
class Cp866LineCutter {
 public:
  explicit Cp866LineCutter(BytesView bytes);
  // The bytes of the next line without its end; none after the last line.
  std::optional<BytesView> next();

 private:
  BytesView bytes_;
  std::size_t start_ = 0;
};
// Cp866 lines each closed by CR LF (the last one may lack it), split at each CR LF, appended to
// `lines` as texts; a byte 0x1A is a character here like any other.
void append_crlf_lines(BytesView bytes, std::vector<std::string>& lines);
// Asked before each piece of a long re-coding with the piece's bytes; false stops it.
inline constexpr std::size_t kRecodePiece = std::size_t{64} << 10;
using RecodeGoesOn = std::function<bool(std::size_t bytes)>;
// Built-in WIN: the text re-coded to Windows-1251, carried as Cp866 characters. With `go_on`, a
// piece of kRecodePiece bytes at a time, each asked for first: none once it says stop.
std::string cp866_to_cp1251(std::string_view text);
std::optional<std::string> cp866_to_cp1251(std::string_view text, const RecodeGoesOn& go_on);
// Built-in DOS: the reverse of WIN.
std::string cp1251_to_cp866(std::string_view text);
std::optional<std::string> cp1251_to_cp866(std::string_view text, const RecodeGoesOn& go_on);

// Number of characters (code points) of a UTF-8 text, which is also its Cp866 length.
std::size_t utf8_length(std::string_view text);
// Number of bytes at the start of the text below 0x80 (ASCII, a character each).
std::size_t ascii_prefix_length(std::string_view text);
// The character that starts at `pos` (which must be inside the text); `pos` moves past it. A
// malformed sequence counts as one character U+FFFD per byte, so that every byte of a text is
// part of exactly one character.
char32_t utf8_next(std::string_view text, std::size_t& pos);
// Appends the UTF-8 form of one code point.
void utf8_append(char32_t c, std::string& text);
// The UTF-8 text of one Cp866 byte (a view of a table of the process).
std::string_view cp866_char_text(Byte b);

}  // namespace qor
