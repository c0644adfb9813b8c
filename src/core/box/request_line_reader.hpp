// Lines out of the bytes of a request file: the directive lines, with the "//NNN//" escapes undone,
// and the program lines that follow a C or G directive. Works on the bytes only; never fails and
// never allocates more than the line it returns (at most 10000 bytes are held while a directive
// line is read, at most 255 are kept).
//
// Directive lines: LF, CR LF or the byte 0xFF end a line; a CR not followed by LF or 0xFF is
// dropped; at most 10000 bytes of a line are held, then the escapes are undone, the line is cut to
// 255 bytes and its trailing blanks are removed. Program lines: LF or CR LF end a line, 0xFF is an
// ordinary byte, no escapes, no trimming, at most 255 bytes kept.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

inline constexpr std::size_t kMaxRequestLineBytes = 255;
// Bytes of one line held while it is read; the rest of a longer line is dropped.
inline constexpr std::size_t kMaxHeldLineBytes = 10000;

// The content of a request file and the read position.
struct RequestReader {
  BytesView content;
  std::size_t pos = 0;
};

// The next directive line; nothing when no byte is left at the position.
std::optional<Bytes> read_request_line(RequestReader& reader);

// Replaces, leftmost first and again from the start, every "//NNN//" with NNN at most 255 by the
// one byte NNN. Gives the new length.
std::size_t unescape_request_line(Bytes& line);

// Every line left in the content, as the program of a C or G directive; the content is used up.
std::vector<Bytes> read_program_lines(RequestReader& reader);

}  // namespace qor
