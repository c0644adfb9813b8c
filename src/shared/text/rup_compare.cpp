#include "shared/text/rup_compare.hpp"

#include <optional>
#include <span>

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

// Encodes into the stack buffer when the text fits, else into `heap`.
BytesView encode_small(std::string_view text, std::span<Byte> stack, Bytes& heap) {
  if (auto n = string_to_cp866_buf(text, stack)) return BytesView(stack.data(), *n);
  heap = to_cp866_bytes(text);
  return heap;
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
  Bytes heap_a;
  Bytes heap_b;
  return rup_compare_bytes(encode_small(a, stack_a, heap_a), encode_small(b, stack_b, heap_b));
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
