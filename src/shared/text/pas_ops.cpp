#include "shared/text/pas_ops.hpp"

#include <algorithm>
#include <array>
#include <optional>

#include "shared/encoding.hpp"
#include "shared/text/operation_text.hpp"

namespace qor {
namespace {

using operation_text::kLength;

// Byte offset of the character `skip` characters after `pos`, or the end of the text.
std::size_t advance_chars(std::string_view text, std::size_t pos, std::int64_t skip) {
  // An ASCII character is one byte: those are stepped over without decoding.
  for (; skip > 0 && pos < text.size(); --skip) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      utf8_next(text, pos);
    }
  }
  return pos;
}

// The field after the n-th mark (from 1) up to the next mark or the end; nothing without it.
std::optional<std::string_view> field_after_mark(std::string_view text, int n) {
  // "·" is a two-byte sequence whose first byte never continues another character, so a byte
  // search finds exactly the marks.
  std::size_t start = 0;
  for (int i = 0; i < n; ++i) {
    const std::size_t mark = text.find(kDotMark, start);
    if (mark == std::string_view::npos) return std::nullopt;
    start = mark + kDotMark.size();
  }
  return text.substr(start, text.find(kDotMark, start) - start);
}

// Byte offsets of the characters of an operation text (and of its end); nothing when the text
// has another length.
std::optional<std::array<std::size_t, kLength + 1>> operation_text_offsets(std::string_view text) {
  std::array<std::size_t, kLength + 1> offsets{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < kLength; ++i) {
    if (pos >= text.size()) return std::nullopt;
    offsets[i] = pos;
    utf8_next(text, pos);
  }
  if (pos != text.size()) return std::nullopt;
  offsets[kLength] = pos;
  return offsets;
}

bool mark_at(std::string_view text, const std::array<std::size_t, kLength + 1>& at, std::size_t i) {
  return text.substr(at[i], at[i + 1] - at[i]) == kDotMark;
}

}  // namespace

std::string_view pas_copy_view(std::string_view text, std::int32_t index, std::int32_t count) {
  std::int64_t from = index;
  std::int64_t n = count;
  if (n <= 0) return {};
  if (from <= 0) {
    n -= 1 - from;
    from = 1;
    if (n <= 0) return {};
  }
  // Up to the last character taken, an ASCII text has a byte for each: the offsets are the
  // positions themselves.
  const std::size_t reach = std::min(static_cast<std::size_t>(from - 1 + n), text.size());
  if (ascii_prefix_length(text.substr(0, reach)) == reach) {
    const auto begin = static_cast<std::size_t>(from - 1);
    if (begin >= text.size()) return {};
    return text.substr(begin, reach - begin);
  }
  const std::size_t begin = advance_chars(text, 0, from - 1);
  if (begin >= text.size()) return {};
  const std::size_t end = advance_chars(text, begin, n);
  return text.substr(begin, end - begin);
}

std::string pas_copy(std::string_view text, std::int32_t index, std::int32_t count) {
  return std::string(pas_copy_view(text, index, count));
}

std::int32_t pas_pos(std::string_view sub, std::string_view text) {
  if (sub.empty()) return 0;
  std::int32_t position = 1;
  for (std::size_t pos = 0; pos < text.size(); ++position) {
    if (text.substr(pos).starts_with(sub)) return position;
    utf8_next(text, pos);
  }
  return 0;
}

std::string replace_blanks(std::string_view text, std::string_view fill) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ') {
      out += fill;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string rpt_file_name(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 0x20);
  }
  const std::size_t last = upper.find_last_not_of(' ');
  if (last == std::string::npos) return upper;
  if (std::string_view(upper).substr(0, last + 1).ends_with(".RPT")) return upper;
  return upper + ".RPT";
}

std::vector<std::string> dot_fields(std::string_view text) {
  std::vector<std::string> fields;
  std::size_t mark = text.find(kDotMark);
  while (mark != std::string_view::npos) {
    const std::size_t start = mark + kDotMark.size();
    mark = text.find(kDotMark, start);
    if (mark == std::string_view::npos) break;
    fields.emplace_back(text.substr(start, mark - start));
  }
  return fields;
}

std::string dot_field_1(std::string_view text) {
  return std::string(field_after_mark(text, 1).value_or(std::string_view()));
}

std::string dot_field_2(std::string_view text) {
  return std::string(field_after_mark(text, 2).value_or(std::string_view()));
}

OperationTextKey operation_text_key(std::string_view text) {
  using operation_text::kKeyMarkAt, operation_text::kMonthLetterAt, operation_text::kNumberAt;
  const auto at = operation_text_offsets(text);
  if (!at || !mark_at(text, *at, kKeyMarkAt)) return {};
  return OperationTextKey{
      .operation_number =
          std::string(text.substr((*at)[kNumberAt], (*at)[kLength] - (*at)[kNumberAt])),
      .month_letter =
          std::string(text.substr((*at)[kMonthLetterAt], (*at)[kNumberAt] - (*at)[kMonthLetterAt])),
  };
}

std::string operation_text_head(std::string_view text) {
  using operation_text::kKeyMarkAt, operation_text::kStampMarkAt;
  const auto at = operation_text_offsets(text);
  if (!at || !mark_at(text, *at, kStampMarkAt) || !mark_at(text, *at, kKeyMarkAt)) {
    return std::string(text);
  }
  for (std::size_t i = kStampMarkAt; i-- > 0;) {
    if (mark_at(text, *at, i)) return std::string(text.substr(0, (*at)[i]));
  }
  return std::string(text);
}

}  // namespace qor
