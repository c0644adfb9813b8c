#include "shared/text/pas_ops.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

#include "shared/encoding.hpp"
#include "shared/text/operation_text.hpp"

namespace qor {
namespace {

using operation_text::kLength;

// The offset after the character at `pos` (inside the text), as utf8_next steps over it: ASCII
// and the two-byte characters of Cyrillic, nearly every character of the system's texts, inline.
std::size_t after_char(std::string_view text, std::size_t pos) {
  const auto lead = static_cast<unsigned char>(text[pos]);
  if (lead < 0x80) return pos + 1;
  if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < text.size() &&
      (static_cast<unsigned char>(text[pos + 1]) & 0xC0) == 0x80) {
    return pos + 2;
  }
  utf8_next(text, pos);
  return pos;
}

// Byte offset of the character `skip` characters after `pos`, or the end of the text.
std::size_t advance_chars(std::string_view text, std::size_t pos, std::int64_t skip) {
  for (; skip > 0 && pos < text.size(); --skip) pos = after_char(text, pos);
  return pos;
}

// The search of Crochemore and Perrin (Two-Way): every occurrence of a needle in a text in order,
// in time linear in both and in constant room, whatever the two hold; a search that compares the
// needle at every place takes the product of their lengths. The needle is cut at a critical
// place: its right part is matched first, left to right, then its left part, and a mismatch
// shifts the needle by what the part matched allows.
class TwoWaySearch {
 public:
  explicit TwoWaySearch(std::string_view needle) : needle_(needle) {
    if (needle_.empty()) return;
    factor();
    periodic_ = needle_.substr(0, suffix_) == needle_.substr(period_, suffix_);
    if (!periodic_) period_ = std::max(suffix_, needle_.size() - suffix_) + 1;
  }

  // Calls visit(offset) for every occurrence in order until it answers true.
  template <class Visit>
  void each(std::string_view text, Visit visit) const {
    const std::size_t m = needle_.size();
    if (m == 0 || m > text.size()) return;
    const auto at = [](std::string_view s, std::size_t i) { return static_cast<Byte>(s[i]); };
    std::size_t memory = 0;  // how much of the needle's start is known to match (periodic)
    for (std::size_t j = 0; j <= text.size() - m;) {
      std::size_t i = std::max(suffix_, memory);
      while (i < m && at(needle_, i) == at(text, i + j)) ++i;
      if (i < m) {
        j += i - suffix_ + 1;
        memory = 0;
        continue;
      }
      // The right part matches: the left part, down to what is known.
      i = suffix_;
      while (i > memory && at(needle_, i - 1) == at(text, i - 1 + j)) --i;
      if (i <= memory && visit(j)) return;
      j += period_;
      memory = periodic_ ? m - period_ : 0;
    }
  }

 private:
  // The critical factorization: the shorter of the maximal suffixes by the two orders of bytes,
  // with its period.
  void factor() {
    const std::size_t n = needle_.size();
    if (n < 3) {
      period_ = 1;
      suffix_ = n == 0 ? 0 : n - 1;
      return;
    }
    std::size_t period_up = 1;
    const std::size_t up = maximal_suffix(false, period_up);
    std::size_t period_down = 1;
    const std::size_t down = maximal_suffix(true, period_down);
    if (down + 1 < up + 1) {
      suffix_ = up + 1;
      period_ = period_up;
    } else {
      suffix_ = down + 1;
      period_ = period_down;
    }
  }

  // The start of the maximal suffix (minus one, wrapping below 0) by the order of bytes, or by
  // its reverse, and its period.
  std::size_t maximal_suffix(bool reverse, std::size_t& period) const {
    const std::size_t n = needle_.size();
    std::size_t suffix = SIZE_MAX;
    std::size_t j = 0;
    std::size_t k = 1;
    period = 1;
    while (j + k < n) {
      const auto a = static_cast<Byte>(needle_[j + k]);
      const auto b = static_cast<Byte>(needle_[suffix + k]);
      if (reverse ? b < a : a < b) {
        j += k;
        k = 1;
        period = j - suffix;
      } else if (a == b) {
        if (k != period) {
          ++k;
        } else {
          j += period;
          k = 1;
        }
      } else {
        suffix = j++;
        k = 1;
        period = 1;
      }
    }
    return suffix;
  }

  std::string_view needle_;
  std::size_t suffix_ = 0;  // where the right part begins
  std::size_t period_ = 1;
  bool periodic_ = false;
};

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
  // The occurrences of the bytes, in order, the characters before each counted as they are
  // stepped over; one that begins inside a character (of a text that is not whole UTF-8) is no
  // place of the text. LATER: outside ASCII the walk steps a character at a time, about half of
  // a search over 100 MB of Cyrillic in an optimised build; counting lead bytes a word at a time
  // would keep the whole search well under half a second.
  std::size_t walked = 0;
  std::int32_t position = 1;
  std::int32_t found = 0;
  TwoWaySearch(sub).each(text, [&](std::size_t at) {
    while (walked < at) {
      std::uint64_t eight = 0;
      if (at - walked >= 8) std::memcpy(&eight, text.data() + walked, 8);
      if (at - walked >= 8 && (eight & 0x8080808080808080u) == 0) {
        walked += 8;
        position += 8;
        continue;
      }
      walked = after_char(text, walked);
      ++position;
    }
    if (walked != at) return false;
    found = position;
    return true;
  });
  return found;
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
