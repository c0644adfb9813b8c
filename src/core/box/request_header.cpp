/*
 * Cuts a raw Cp866 request line at its separators into name, key, header and directive, and reads
 * the header by fixed columns. Both steps work on the Cp866 bytes, where one byte is one
 * character, and the pieces are decoded afterwards. parse_request fills a whole RequestHeader,
 * while request_line_head takes only the name, key and first directive character through the same
 * splitter. The last functions look up and order named values.
 */
#include "core/box/request_header.hpp"

#include <algorithm>

#include "core/box/request_line_reader.hpp"
#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

constexpr Byte kSeparator = 0xFA;  // "·"
constexpr std::size_t kField1Column = 8;
constexpr std::size_t kField2Column = 20;
constexpr std::size_t kFieldWidth = 12;
// Pair i has its name at column 32 + 20 * i and its value 10 columns later: pair 1 takes 52-61 and
// 62-71.
constexpr std::size_t kPairColumn = 32;
constexpr std::size_t kPairStride = 20;
constexpr std::size_t kPairPartWidth = 10;

// The characters of columns [from, from + width) that the header has, decoded.
std::string columns(BytesView header, std::size_t from, std::size_t width) {
  if (from >= header.size()) return {};
  return cp866_to_string(header.substr(from, width));
}

std::optional<std::uint64_t> month_letter(Byte b) {
  if (b >= 'A' && b <= 'L') return b - 'A' + 1;
  return std::nullopt;
}

bool is_day_character(Byte b) { return b >= 'A' && b <= 'a'; }

// A one-character column that the header does not reach, or a month or day letter out of range,
// leaves its field as it was, so `out` must hold the defaults beforehand. The two text fields and
// the named pairs are overwritten every time.
void parse_columns(BytesView header, RequestHeader& out) {
  const auto at = [&](std::size_t column) -> std::optional<Byte> {
    if (column < header.size()) return header[column];
    return std::nullopt;
  };
  if (const auto c = at(1)) {
    out.group_digits = *c == '1' || *c == '3';
    out.use_precision = *c == '2' || *c == '3';
  }
  if (const auto c = at(3)) {
    if (const auto month = month_letter(*c)) out.first_month = *month;
  }
  if (const auto c = at(4); c && *c == '2') out.cache_allowed = false;
  if (const auto c = at(5)) {
    if (const auto month = month_letter(*c)) out.last_month = *month;
  }
  // Day characters run past 'Z' in ASCII order, so 'A' to 'a' stand for 1 to 33 ('_' is 31). A
  // first day of 'A' becomes 0, while a last day of 'A' stays 1.
  if (const auto c = at(6); c && is_day_character(*c)) out.first_day = *c == 'A' ? 0 : *c - 64;
  if (const auto c = at(7); c && is_day_character(*c)) out.last_day = *c - 64;
  out.header_field_1 = header.size() > kField1Column
                           ? trim_field(columns(header, kField1Column, kFieldWidth))
                           : std::string(" ");
  out.header_field_2 = header.size() > kField2Column
                           ? trim_field(columns(header, kField2Column, kFieldWidth))
                           : std::string(" ");
  // Blank names may stand between filled ones, so this tells how many names there are, not where
  // the last one is.
  out.named_count = 0;
  for (std::size_t i = 0; i < kNamedValueCount; ++i) {
    const std::size_t name_column = kPairColumn + kPairStride * i;
    const std::size_t value_column = name_column + kPairPartWidth;
    auto& [name, value] = out.named_values[i];
    name = header.size() > name_column
               ? std::string(trim_trailing_blanks(columns(header, name_column, kPairPartWidth)))
               : std::string();
    value = header.size() > value_column ? trim_field(columns(header, value_column, kPairPartWidth))
                                         : std::string(" ");
    if (!name.empty()) ++out.named_count;
  }
}

// The first `limit` characters of the Cp866 bytes, decoded. Printable ASCII, what names and
// keys are made of, decodes to itself and is copied as it is.
std::string decode_prefix(BytesView bytes, std::size_t limit) {
  const BytesView prefix = bytes.substr(0, limit);
  if (std::all_of(prefix.begin(), prefix.end(), [](Byte b) { return b >= 0x20 && b < 0x7F; })) {
    return std::string(as_chars(prefix));
  }
  return cp866_to_string(prefix);
}

char32_t lower_char(char32_t c) {
  // Names here are Cp866 texts; this covers the cased letters of that repertoire and Latin-1.
  if (c >= U'A' && c <= U'Z') return c + 0x20;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 0x20;
  if (c >= 0x0410 && c <= 0x042F) return c + 0x20;
  if (c >= 0x0400 && c <= 0x040F) return c + 0x50;
  return c;
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) utf8_append(lower_char(utf8_next(text, pos)), out);
  return out;
}

// The parts of a request line between its separators, each only where the line reaches it: a
// name needs the first separator, a key the second, a header the third, and a directive at least
// one byte after the third.
struct LineParts {
  std::optional<BytesView> name;
  std::optional<BytesView> key;
  std::optional<BytesView> header;
  std::optional<BytesView> directive;
  std::uint64_t directive_column = 1;
};

// The parts are views into `line`, whose bytes must outlive them. A separator after the third
// stays in the directive. With name AB, key K and header H the separators are at 2, 4 and 6, the
// directive starts at offset 7, and directive_column is 8, counted from 1.
LineParts line_parts(BytesView line) {
  LineParts parts;
  const std::size_t first = line.find(kSeparator);
  if (first == BytesView::npos) return parts;
  parts.name = line.substr(0, first);
  if (first + 1 >= line.size()) return parts;
  const std::size_t second = line.find(kSeparator, first + 1);
  if (second == BytesView::npos) return parts;
  parts.key = line.substr(first + 1, second - first - 1);
  if (second + 1 >= line.size()) return parts;
  const std::size_t third = line.find(kSeparator, second + 1);
  if (third == BytesView::npos) return parts;
  parts.header = line.substr(second + 1, third - second - 1);
  if (third + 1 >= line.size()) return parts;
  parts.directive = line.substr(third + 1);
  parts.directive_column = third + 2;
  return parts;
}

// The user name of a line: its first characters, ASCII letters upper-cased.
std::string user_name_of(BytesView name) {
  std::string upper = decode_prefix(name, kMaxUserNameChars);
  // This runs on decoded text: the bytes of a multi-byte UTF-8 character are 0x80 or above, so
  // they stay unchanged.
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

}  // namespace

RequestHeader new_request_header() { return RequestHeader{}; }

RequestHeader parse_request(BytesView line) {
  RequestHeader header = new_request_header();
  header.line_text = cp866_to_string(line);
  const LineParts parts = line_parts(line);
  if (parts.name) header.user_name = user_name_of(*parts.name);
  if (parts.key) header.user_key = decode_prefix(*parts.key, kMaxUserNameChars);
  if (parts.header) header.header_text = cp866_to_string(*parts.header);
  // A directive is set only after the header part, which makes the dereference below valid.
  // Without one, the column fields keep their defaults.
  if (!parts.directive) return header;
  parse_columns(*parts.header, header);
  header.directive = cp866_to_string(*parts.directive);
  header.directive_column = parts.directive_column;
  return header;
}

RequestLineHead request_line_head(BytesView line) {
  RequestLineHead head;
  const LineParts parts = line_parts(line);
  if (parts.name) head.user_name = user_name_of(*parts.name);
  if (parts.key) head.user_key = decode_prefix(*parts.key, kMaxUserNameChars);
  if (parts.directive) head.letter = decode_prefix(*parts.directive, 1);
  return head;
}

// Gives a line only when the piece settles it: a line end stands in it, or its bytes other than CR
// reach kMaxHeldLineBytes. Otherwise nullopt tells the caller that the line may still go on.
std::optional<Bytes> first_request_line(BytesView piece) {
  RequestReader reader{piece};
  std::optional<Bytes> line = read_request_line(reader);
  if (!line) return std::nullopt;
  // LF and 0xFF end a line wherever they stand; a CR never does, and never counts as held.
  constexpr Byte kLineEnds[] = {0x0A, 0xFF};
  if (piece.find_first_of(BytesView(kLineEnds, 2)) != BytesView::npos) return line;
  const auto held = static_cast<std::size_t>(
      std::count_if(piece.begin(), piece.end(), [](Byte b) { return b != 0x0D; }));
  if (held >= kMaxHeldLineBytes) return line;
  return std::nullopt;
}

// The text goes back to Cp866 first because columns count characters, and a Cyrillic letter takes
// two bytes in UTF-8.
void parse_request_header(RequestHeader& header) {
  const Bytes bytes = to_cp866_bytes(header.header_text);
  parse_columns(bytes, header);
}

std::string trim_field(std::string_view text) {
  const std::string_view trimmed = trim_trailing_blanks(text);
  return trimmed.empty() ? std::string(" ") : std::string(trimmed);
}

std::string directive_text_upper(std::string_view text) {
  std::string upper(text);
  if (!upper.empty() && upper[0] >= 'a' && upper[0] <= 'z') {
    upper[0] = static_cast<char>(upper[0] - 'a' + 'A');
  }
  return upper;
}

// When a name occurs twice, the later pair's value replaces the earlier one.
std::unordered_map<std::string, std::string> index_by_name(
    const std::array<std::pair<std::string, std::string>, kNamedValueCount>& named_values) {
  std::unordered_map<std::string, std::string> index;
  for (const auto& [name, value] : named_values) {
    if (!name.empty()) index[name] = value;
  }
  return index;
}

// The cursor moves past each name it tests, so a repeated call goes on to the next equal name:
// after a match at index 2, pos is 3.
bool next_equal_name(NameCursor& cursor, std::string_view text) {
  while (cursor.pos < cursor.names.size()) {
    if (cursor.names[cursor.pos++] == text) return true;
  }
  return false;
}

// Larger amounts come first; equal ones go by lower-cased name in code point order, so U+0451
// sorts after U+044F. Names differing only in case are equivalent.
bool cmp_amount_then_lower(const NamedAmount& a, const NamedAmount& b) {
  if (a.amount != b.amount) return a.amount > b.amount;
  return lower_text(a.name) < lower_text(b.name);
}

}  // namespace qor
