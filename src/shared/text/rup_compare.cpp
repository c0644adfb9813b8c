#include "shared/text/rup_compare.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>

#include "shared/encoding.hpp"
#include "shared/text_util.hpp"

namespace qor {
namespace {

constexpr std::array<Byte, 256> make_fold_table() {
  std::array<Byte, 256> t{};
  for (int b = 0; b < 256; ++b) t[b] = static_cast<Byte>(b);
  for (int b = 'a'; b <= 'z'; ++b) t[b] = static_cast<Byte>(b - 0x20);
  // Small letters to their capitals first; the look-alikes below then override both cases.
  for (int b = 0xA0; b <= 0xAF; ++b) t[b] = static_cast<Byte>(b - 0x20);
  for (int b = 0xE0; b <= 0xEF; ++b) t[b] = static_cast<Byte>(b - 0x50);
  struct Twin {
    Byte capital;
    Byte small;
    char latin;
  };
  constexpr Twin kTwins[] = {
      {0x80, 0xA0, 'A'}, {0x82, 0xA2, 'B'}, {0x85, 0xA5, 'E'}, {0x8A, 0xAA, 'K'},
      {0x8C, 0xAC, 'M'}, {0x8D, 0xAD, 'H'}, {0x8E, 0xAE, 'O'}, {0x90, 0xE0, 'P'},
      {0x91, 0xE1, 'C'}, {0x92, 0xE2, 'T'}, {0x95, 0xE5, 'X'},
  };
  for (const Twin& twin : kTwins) {
    t[twin.capital] = static_cast<Byte>(twin.latin);
    t[twin.small] = static_cast<Byte>(twin.latin);
  }
  return t;
}

constexpr Byte kRupBlank = 0x20;
constexpr Byte kBackslash = 0x5C;
constexpr std::size_t kStackChars = 256;

// Index of the last byte that is not a blank; nothing for an empty or all-blank side.
std::optional<std::size_t> last_non_blank(BytesView s) {
  const std::size_t i = s.find_last_not_of(kRupBlank);
  if (i == BytesView::npos) return std::nullopt;
  return i;
}

// One side of rup_compare walked over its UTF-8 characters, as rup_compare_bytes walks the Cp866
// bytes of it: a character is a byte there, and only the blank and the backslash, both ASCII, are
// looked at as such. Positions are the byte offsets of the characters; past the end of the text
// every position reads as a blank, one byte on.
class RupSide {
 public:
  // False for an empty or all-blank side.
  bool start(std::string_view text) {
    text_ = text;
    const std::size_t last = text.find_last_not_of(' ');
    if (last == std::string_view::npos) return false;
    // The character of the last byte that is no blank ends there: a blank never continues one.
    tail_ = last + 1;
    return true;
  }
  // Steps over backslashes and reads the character there: ASCII and the Cyrillic letters, nearly
  // every character of the system's texts, without a call.
  Byte read() {
    while (at_ < text_.size() && text_[at_] == '\\') ++at_;
    next_ = at_;
    if (at_ >= text_.size()) {
      ++next_;
      return kRupBlank;
    }
    const auto lead = static_cast<unsigned char>(text_[at_]);
    if (lead < 0x80) {
      ++next_;
      return lead;
    }
    if ((lead == 0xD0 || lead == 0xD1) && at_ + 1 < text_.size()) {
      const auto second = static_cast<unsigned char>(text_[at_ + 1]);
      const char32_t c = ((lead & 0x1Fu) << 6) | (second & 0x3Fu);
      if ((second & 0xC0) == 0x80 && c >= 0x0410 && c <= 0x044F) {
        next_ += 2;
        return static_cast<Byte>(c < 0x0440 ? c - 0x390 : c - 0x360);
      }
    }
    return cp866_encode_char(utf8_next(text_, next_));
  }
  // The character read is the last one that is no blank.
  bool at_last() const { return at_ < tail_ && next_ >= tail_; }
  bool past_last() const { return at_ >= tail_; }
  void step() { at_ = next_; }

  // Steps both sides over the bytes they have alike from where they are, short of the last
  // character that is no blank on either: the same bytes are the same characters and the same
  // backslashes, read alike. What is stepped over ends before a byte that continues no character
  // on either side, where reading would stop on both (a character is decoded from its own bytes
  // and a byte that continues none ends it).
  void skip_same(RupSide& other) {
    if (at_ >= tail_ || other.at_ >= other.tail_ || text_[at_] != other.text_[other.at_]) return;
    const std::size_t room = std::min(tail_ - at_, other.tail_ - other.at_) - 1;
    const char* x = text_.data() + at_;
    const char* y = other.text_.data() + other.at_;
    std::size_t same = 0;
    while (same + 8 <= room && std::memcmp(x + same, y + same, 8) == 0) same += 8;
    while (same < room && x[same] == y[same]) ++same;
    const auto continues = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    while (same > 0 && (continues(x[same]) || continues(y[same]))) --same;
    at_ += same;
    other.at_ += same;
  }

 private:
  std::string_view text_;
  std::size_t tail_ = 0;  // where the blanks at the end begin
  std::size_t at_ = 0;
  std::size_t next_ = 0;
};

// rup_compare_bytes over the texts themselves, for texts that do not fit the stack.
bool rup_compare_long(std::string_view a, std::string_view b) {
  RupSide x;
  RupSide y;
  if (!x.start(a) || !y.start(b)) return false;
  while (true) {
    x.skip_same(y);
    if (kRupFoldTable[x.read()] != kRupFoldTable[y.read()]) return false;
    if (x.at_last() || y.at_last()) return x.at_last() && y.at_last();
    if (x.past_last() && y.past_last()) return true;
    x.step();
    y.step();
  }
}

}  // namespace

// Constant-initialised, so other modules may use it during their own static initialisation.
constinit const std::array<Byte, 256> kRupFoldTable = make_fold_table();

bool rup_compare_bytes(BytesView a, BytesView b) {
  const std::optional<std::size_t> last_a = last_non_blank(a);
  const std::optional<std::size_t> last_b = last_non_blank(b);
  if (!last_a || !last_b) return false;
  const std::size_t ia = *last_a;
  const std::size_t ib = *last_b;
  std::size_t pa = 0;
  std::size_t pb = 0;
  while (true) {
    while (pa < a.size() && a[pa] == kBackslash) ++pa;
    while (pb < b.size() && b[pb] == kBackslash) ++pb;
    const Byte ca = pa < a.size() ? a[pa] : kRupBlank;
    const Byte cb = pb < b.size() ? b[pb] : kRupBlank;
    if (kRupFoldTable[ca] != kRupFoldTable[cb]) return false;
    if (pa == ia || pb == ib) return pa == ia && pb == ib;
    // Both sides ended in backslashes and matched until both ran out: the same end.
    if (pa > ia && pb > ib) return true;
    ++pa;
    ++pb;
  }
}

bool rup_compare(std::string_view a, std::string_view b) {
  std::array<Byte, kStackChars> stack_a;
  std::array<Byte, kStackChars> stack_b;
  const std::optional<std::size_t> na = string_to_cp866_buf(a, stack_a);
  const std::optional<std::size_t> nb = na ? string_to_cp866_buf(b, stack_b) : std::nullopt;
  if (!na || !nb) return rup_compare_long(a, b);
  return rup_compare_bytes(BytesView(stack_a.data(), *na), BytesView(stack_b.data(), *nb));
}

int cp866_order(std::string_view a, std::string_view b) {
  // The bytes the two have in common are the same characters: the order is that of the first
  // characters that differ, found word by word.
  const std::size_t common = std::min(a.size(), b.size());
  std::size_t i = 0;
  while (i + 8 <= common) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) break;
    i += 8;
  }
  while (i < common && a[i] == b[i]) ++i;
  if (i == a.size() && i == b.size()) return 0;
  if (i < common) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    // ASCII is the same byte in both encodings, and a byte of ASCII begins a character.
    if (x < 0x80 && y < 0x80) return x < y ? -1 : 1;
  }
  // Inside or at a character of more bytes, or where one text ends (perhaps inside a character the
  // other completes): from the start of the character both share.
  const auto inside = [](std::string_view t, std::size_t k) {
    return k < t.size() && (static_cast<unsigned char>(t[k]) & 0xC0) == 0x80;
  };
  while (i > 0 && (inside(a, i) || inside(b, i))) --i;
  std::size_t j = i;
  while (i < a.size() && j < b.size()) {
    const Byte p = cp866_encode_char(utf8_next(a, i));
    const Byte q = cp866_encode_char(utf8_next(b, j));
    if (p != q) return p < q ? -1 : 1;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

char32_t rup_fold_char(char32_t c) {
  return cp866_decode_byte(kRupFoldTable[cp866_encode_char(c)]);
}

bool eq_ignore_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Bytes of multi-byte UTF-8 characters are all 0x80 or above, so an ASCII fold per byte folds
  // exactly the characters a..z and compares every other character as it is.
  const auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 0x20) : c; };
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

bool eq_trimmed_end(std::string_view a, std::string_view b) {
  const std::string_view ta = trim_trailing_blanks(a);
  return !ta.empty() && ta == trim_trailing_blanks(b);
}

bool is_blank(std::string_view text) {
  return text.find_first_not_of(' ') == std::string_view::npos;
}

}  // namespace qor
