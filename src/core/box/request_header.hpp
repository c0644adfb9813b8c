// One parsed request line, and what the dispatcher receives for it. parse_request() splits a line
// (Cp866 bytes, as read by request_line_reader) at the byte 0xFA "·" into user name, key, header
// and directive, and reads the fixed columns of the header. Nothing here fails: a line without
// separators, a short header or a bad column character leave the defaults.
//
// Request line:   name 0xFA key 0xFA header 0xFA directive   (further 0xFA belong to the directive)
//
// Header columns, counted in characters from 0 (one Cp866 byte is one character):
//   0, 2               not read
//   1                  "1" group_digits, "2" use_precision, "3" both, other: neither
//   3                  A..L: first_month 1..12
//   4                  "2": cache_allowed false
//   5                  A..L: last_month 1..12
//   6                  "A".."a": first_day, "A" 0, other code - 64 (2..33)
//   7                  "A".."a": last_day, code - 64 (1..33)
//   8..19              header_field_1 (trailing blanks cut, empty -> " "; " " when not reached)
//   20..31             header_field_2 (the same)
//   32+20i..41+20i     name of named pair i = 0..9 (trailing blanks cut, may be empty)
//   42+20i..51+20i     value of pair i (trailing blanks cut, empty -> " "; " " when not reached)
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

inline constexpr std::size_t kNamedValueCount = 10;
inline constexpr std::size_t kMaxUserNameChars = 12;

struct RequestHeader {
  std::string user_name;  // at most 12 characters, ASCII letters upper-cased
  std::string user_key;   // at most 12 characters, unchanged
  std::string header_text;
  std::string directive = "x";
  std::string line_text;
  std::string header_field_1;
  std::string header_field_2;
  std::array<std::pair<std::string, std::string>, kNamedValueCount> named_values;
  std::uint64_t named_count = 0;
  std::optional<std::vector<Bytes>> program_lines;  // the program of a C or G directive
  std::uint64_t directive_column = 1;  // 1-based position of the directive's first byte
  std::uint64_t header_mode = 6;       // never changed by the parser
  std::uint64_t first_month = 1;
  std::uint64_t last_month = 12;
  std::uint64_t first_day = 0;
  std::uint64_t last_day = 0;
  bool group_digits = false;
  bool use_precision = false;
  bool cache_allowed = true;

  bool operator==(const RequestHeader&) const = default;
};

struct UserRights;

// A copy of the line's header with all its fields, program lines included; who sent it, looked
// up once for the line (directive_request, core/dispatcher/dispatch.hpp); and the client.
struct DirectiveRequest {
  RequestHeader header;
  // The first user of the header's name (ASCII case ignored) and exact key in the dispatcher's
  // rights table; null when the table has none.
  const UserRights* requester = nullptr;
  std::string client;  // stem of the request file
};

RequestHeader new_request_header();
RequestHeader parse_request(BytesView line);

// Who sent a line and its directive's letter, exactly as parse_request reads them, without the
// rest of the line: what a request asks for is read from these before any line runs.
struct RequestLineHead {
  std::string user_name;
  std::string user_key;
  std::string letter = "x";  // the directive's first character alone; the default directive's
};
RequestLineHead request_line_head(BytesView line);

// The bytes of a request file read to find its first line before the rest: room for all that the
// line reader holds of a line (kMaxHeldLineBytes) and its end.
inline constexpr std::uint64_t kFirstLinePieceBytes = 16 * 1024;
// The first line of a request file, exactly as read_request_line gives it from the whole file,
// found in `piece`, the beginning of a longer file; none when the piece does not settle it (the
// line runs on past it with fewer than kMaxHeldLineBytes bytes held).
std::optional<Bytes> first_request_line(BytesView piece);
// Fills the column fields from header_text.
void parse_request_header(RequestHeader& header);

// The text without trailing blanks, as trim_trailing_blanks gives it, except that an empty result
// becomes one blank: the header fields and pair values are never empty (layout above).
std::string trim_field(std::string_view text);
// The first character upper-cased when it is a..z.
std::string directive_text_upper(std::string_view text);

// Non-empty pair names to their values; a later pair of the same name wins.
std::unordered_map<std::string, std::string> index_by_name(
    const std::array<std::pair<std::string, std::string>, kNamedValueCount>& named_values);

// A position in a list of texts.
struct NameCursor {
  std::span<const std::string> names;
  std::size_t pos = 0;
};
// Moves past the next entry equal to the text byte for byte and gives true, or to the end and
// gives false.
bool next_equal_name(NameCursor& cursor, std::string_view text);

// An entry of the profiler's reports.
struct NamedAmount {
  std::string name;
  std::uint64_t amount = 0;
};
// True when a goes before b: the greater amount first, then the lower-cased names byte by byte
// (a prefix first).
bool cmp_amount_then_lower(const NamedAmount& a, const NamedAmount& b);

}  // namespace qor
