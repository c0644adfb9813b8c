#include "shared/encoding.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <utility>

namespace qor {
namespace {

// Code points of the bytes 0x80..0xFF. Equal to IBM code page 866 except 0xF4..0xF7, which hold
// the Ukrainian І і Ї ї here (so Ў and ў have no byte).
constexpr std::array<char32_t, 128> kHigh = {
    // 0x80..0xAF: А..Я, а..п
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417, 0x0418, 0x0419, 0x041A, 0x041B,
    0x041C, 0x041D, 0x041E, 0x041F, 0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F, 0x0430, 0x0431, 0x0432, 0x0433,
    0x0434, 0x0435, 0x0436, 0x0437, 0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,
    // 0xB0..0xDF: shades, box drawing, blocks
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557,
    0x255D, 0x255C, 0x255B, 0x2510, 0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559,
    0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    // 0xE0..0xEF: р..я
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447, 0x0448, 0x0449, 0x044A, 0x044B,
    0x044C, 0x044D, 0x044E, 0x044F,
    // 0xF0..0xFF
    0x0401, 0x0451, 0x0404, 0x0454, 0x0406, 0x0456, 0x0407, 0x0457, 0x00B0, 0x2219, 0x00B7, 0x221A,
    0x2116, 0x00A4, 0x25A0, 0x00A0};

struct Reverse {
  char32_t c;
  Byte b;
};

// The table entries outside the two Cyrillic letter ranges, sorted by code point.
constexpr auto kReverse = [] {
  std::array<Reverse, 64> r{};
  std::size_t n = 0;
  for (std::size_t i = 0x30; i < 0x60; ++i) r[n++] = {kHigh[i], static_cast<Byte>(0x80 + i)};
  for (std::size_t i = 0x70; i < 0x80; ++i) r[n++] = {kHigh[i], static_cast<Byte>(0x80 + i)};
  std::sort(r.begin(), r.end(), [](const Reverse& x, const Reverse& y) { return x.c < y.c; });
  return r;
}();

// UTF-8 forms of all 256 bytes, so decoding does no arithmetic and takes no branch per byte.
struct Utf8Form {
  char bytes[3];
  char len;
};
static_assert(sizeof(Utf8Form) == 4);

constexpr auto kUtf8Forms = [] {
  std::array<Utf8Form, 256> t{};
  for (std::size_t b = 0; b < 0x80; ++b) t[b] = {{static_cast<char>(b), 0, 0}, 1};
  for (std::size_t i = 0; i < 128; ++i) {
    char32_t c = kHigh[i];
    if (c < 0x800) {
      t[0x80 + i] = {{static_cast<char>(0xC0 | (c >> 6)), static_cast<char>(0x80 | (c & 0x3F)), 0},
                     2};
    } else {
      t[0x80 + i] = {
          {static_cast<char>(0xE0 | (c >> 12)), static_cast<char>(0x80 | ((c >> 6) & 0x3F)),
           static_cast<char>(0x80 | (c & 0x3F))},
          3};
    }
  }
  return t;
}();

constexpr char32_t kReplacement = 0xFFFD;

// Windows-1251 re-coding tables of the built-ins WIN and DOS.
constexpr auto kToCp1251 = [] {
  std::array<Byte, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = b;
    if (b == 0x00) {
      r = 0x20;
    } else if (b >= 0x80 && b <= 0xAF) {
      r = b + 0x40;
    } else if (b >= 0xB0 && b <= 0xDF) {
      r = 0x2E;
    } else if (b >= 0xE0 && b <= 0xEF) {
      r = b + 0x10;
    }
    t[b] = static_cast<Byte>(r);
  }
  constexpr std::array<Byte, 16> kF0 = {0xA8, 0xB8, 0x2E, 0x2E, 0xAA, 0xBA, 0xB2, 0xB3,
                                        0xAF, 0xBF, 0xB7, 0x2E, 0xB9, 0x2E, 0x7F, 0x2E};
  for (int i = 0; i < 16; ++i) t[0xF0 + i] = kF0[i];
  return t;
}();

constexpr auto kFromCp1251 = [] {
  std::array<Byte, 256> t{};
  for (int b = 0; b < 256; ++b) {
    int r = b;
    if (b >= 0xC0 && b <= 0xEF) {
      r = b - 0x40;
    } else if (b >= 0xF0) {
      r = b - 0x10;
    }
    t[b] = static_cast<Byte>(r);
  }
  const std::pair<int, int> kPairs[] = {{0x7F, 0xFE}, {0xA8, 0xF0}, {0xAA, 0xF4}, {0xAF, 0xF8},
                                        {0xB2, 0xF6}, {0xB3, 0xF7}, {0xB7, 0xFA}, {0xB8, 0xF1},
                                        {0xB9, 0xFC}, {0xBA, 0xF5}, {0xBF, 0xF9}};
  for (auto [from, to] : kPairs) t[from] = static_cast<Byte>(to);
  return t;
}();

// Piece by piece, each cut before a byte that begins a character, so that a long text is re-coded
// through no more than a piece of Cp866 bytes at a time.
std::optional<std::string> recode(std::string_view text, const std::array<Byte, 256>& map,
                                  const RecodeGoesOn* go_on) {
  constexpr std::size_t kPiece = kRecodePiece;
  const auto continues = [&](std::size_t i) {
    return (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80;
  };
  std::string out;
  out.reserve(text.size());
  Bytes bytes;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = std::min(text.size(), start + kPiece);
    // A character is at most four bytes: a byte that continues none within three before it
    // begins one.
    for (std::size_t back = 0; end < text.size() && back < 3 && continues(end); ++back) --end;
    if (end < text.size() && continues(end)) end = std::min(text.size(), start + kPiece);
    if (go_on != nullptr && !(*go_on)(end - start)) return std::nullopt;
    bytes.clear();
    string_to_cp866(text.substr(start, end - start), bytes);
    for (Byte& b : bytes) b = map[b];
    cp866_append(bytes, out);
    start = end;
  }
  return out;
}

}  // namespace

char32_t cp866_decode_byte(Byte b) { return b < 0x80 ? char32_t{b} : kHigh[b - 0x80]; }

Byte cp866_encode_char(char32_t c) {
  if (c < 0x80) return static_cast<Byte>(c);
  if (c >= 0x0410 && c <= 0x043F) return static_cast<Byte>(c - 0x390);
  if (c >= 0x0440 && c <= 0x044F) return static_cast<Byte>(c - 0x360);
  auto it = std::lower_bound(kReverse.begin(), kReverse.end(), c,
                             [](const Reverse& r, char32_t v) { return r.c < v; });
  if (it != kReverse.end() && it->c == c) return it->b;
  return '?';
}

namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

template <class Word>
Word load(const char* at) {
  Word word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// Whether the `n` bytes at `at`, at most sixteen, are ASCII: two reads that may overlap.
bool short_is_ascii(const char* at, std::size_t n) {
  std::uint64_t bits = 0;
  if (n >= 8) {
    bits = load<std::uint64_t>(at) | load<std::uint64_t>(at + n - 8);
  } else if (n >= 4) {
    bits = load<std::uint32_t>(at) | load<std::uint32_t>(at + n - 4);
  } else if (n >= 2) {
    bits = load<std::uint16_t>(at) | load<std::uint16_t>(at + n - 2);
  } else if (n == 1) {
    bits = static_cast<unsigned char>(*at);
  }
  return (bits & kHighBits) == 0;
}

// The characters from `pos` on, where the text is not ASCII. Kept out of utf8_length so that the
// ASCII texts, nearly all of them, pay for no more than a scan.
[[gnu::noinline]] std::size_t length_from(std::string_view text, std::size_t pos) {
  std::size_t n = 0;
  for (; pos < text.size(); ++n) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos;
    } else {
      utf8_next(text, pos);
    }
  }
  return n;
}

}  // namespace

// Most texts are ASCII: sixteen bytes at a time while none has its high bit set, and what is left
// of an ASCII text in one more step.
std::size_t ascii_prefix_length(std::string_view text) {
  const char* const data = text.data();
  const std::size_t n = text.size();
  std::size_t pos = 0;
  while (n - pos > 16) {
    const std::uint64_t bits =
        load<std::uint64_t>(data + pos) | load<std::uint64_t>(data + pos + 8);
    if ((bits & kHighBits) != 0) break;
    pos += 16;
  }
  if (n - pos <= 16 && short_is_ascii(data + pos, n - pos)) return n;
  while (pos < n && static_cast<unsigned char>(data[pos]) < 0x80) ++pos;
  return pos;
}

std::size_t utf8_length(std::string_view text) {
  // A short ASCII text, a print field's as a rule, in one step.
  if (text.size() <= 16 && short_is_ascii(text.data(), text.size())) return text.size();
  const std::size_t ascii = ascii_prefix_length(text);
  if (ascii == text.size()) return ascii;
  return ascii + length_from(text, ascii);
}

char32_t utf8_next(std::string_view text, std::size_t& pos) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = at(pos);
  if (lead < 0x80) {
    ++pos;
    return lead;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2, c = lead & 0x1F, min = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3, c = lead & 0x0F, min = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4, c = lead & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (text.size() - pos < len) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const unsigned char cont = at(pos + i);
    if ((cont & 0xC0) != 0x80) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

void utf8_append(char32_t c, std::string& text) {
  if (c < 0x80) {
    text.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    text.push_back(static_cast<char>(0xC0 | (c >> 6)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    text.push_back(static_cast<char>(0xE0 | (c >> 12)));
    text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    text.push_back(static_cast<char>(0xF0 | (c >> 18)));
    text.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    text.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {}  // namespace

std::string_view cp866_char_text(Byte b) {
  const Utf8Form& form = kUtf8Forms[b];
  return {form.bytes, static_cast<std::size_t>(form.len)};
}

namespace {

// The length of the UTF-8 text of Cp866 bytes.
std::size_t decoded_size(BytesView bytes) {
  std::size_t size = 0;
  for (Byte b : bytes) {
    size += static_cast<std::size_t>(kUtf8Forms[b].len);
  }
  return size;
}

}  // namespace

void cp866_append(BytesView bytes, std::string& text) {
  const std::size_t old_size = text.size();
  const std::size_t n = bytes.size();
  // Every byte gives at most three UTF-8 bytes; three bytes more let each form be stored as one
  // four-byte write. A text without that room grows to the exact size, never beyond.
  constexpr std::size_t kSlack = 3;
  const std::size_t room =
      text.capacity() >= old_size + 3 * n + kSlack ? 3 * n + kSlack : decoded_size(bytes) + kSlack;
  text.resize_and_overwrite(old_size + room, [&](char* buf, std::size_t) {
    char* out = buf + old_size;
    const Byte* in = bytes.data();
    std::size_t i = 0;
    while (i < n) {
      // Runs of ASCII, eight bytes at a time.
      while (i + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, in + i, 8);
        if (word & 0x8080808080808080u) break;
        std::memcpy(out, &word, 8);
        out += 8;
        i += 8;
      }
      const std::size_t stop = std::min(n, i + 8);
      for (; i < stop; ++i) {
        const Utf8Form& f = kUtf8Forms[in[i]];
        std::memcpy(out, &f, sizeof f);
        out += f.len;
      }
    }
    return static_cast<std::size_t>(out - buf);
  });
}

std::string cp866_to_string(BytesView bytes) {
  std::string text;
  cp866_append(bytes, text);
  return text;
}

void string_to_cp866(std::string_view text, Bytes& out) {
  const std::size_t old_size = out.size();
  const std::size_t n = text.size();
  // Every character takes at least one byte of the text.
  out.resize_and_overwrite(old_size + n, [&](Byte* buf, std::size_t) {
    Byte* to = buf + old_size;
    std::size_t pos = 0;
    while (pos < n) {
      while (pos + 8 <= n) {
        std::uint64_t word;
        std::memcpy(&word, text.data() + pos, 8);
        if (word & 0x8080808080808080u) break;
        std::memcpy(to, &word, 8);
        to += 8;
        pos += 8;
      }
      const std::size_t stop = std::min(n, pos + 8);
      while (pos < stop) {
        const auto lead = static_cast<unsigned char>(text[pos]);
        if (lead < 0x80) {
          *to++ = lead;
          ++pos;
        } else {
          *to++ = cp866_encode_char(utf8_next(text, pos));
        }
      }
    }
    return static_cast<std::size_t>(to - buf);
  });
}

namespace {

// Sixteen bytes, which the compiler reads, compares and writes as one where the machine can.
using Block [[gnu::vector_size(16)]] = unsigned char;

// Whether a byte of the block is not ASCII or is a line feed.
bool block_not_plain(Block block) {
  const auto unusual = (block >= 0x80) | (block == '\n');
  std::array<std::uint64_t, 2> halves;
  std::memcpy(halves.data(), &unusual, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

}  // namespace

bool append_plain_ascii(std::string_view text, Bytes& out) {
  const std::size_t old_size = out.size();
  const std::size_t n = text.size();
  const char* const from = text.data();
  bool plain = true;
  out.resize_and_overwrite(old_size + n, [&](Byte* buf, std::size_t) {
    Byte* const to = buf + old_size;
    if (n < 16) {
      for (std::size_t pos = 0; pos < n; ++pos) {
        const auto byte = static_cast<unsigned char>(from[pos]);
        if (byte >= 0x80 || byte == '\n') {
          plain = false;
          return old_size;
        }
        to[pos] = byte;
      }
      return old_size + n;
    }
    // Sixteen bytes at a time, the last sixteen overlapping those before them: a plain text is
    // its own copy, byte for byte.
    for (std::size_t pos = 0;; pos += 16) {
      pos = std::min(pos, n - 16);
      Block block;
      std::memcpy(&block, from + pos, sizeof block);
      if (block_not_plain(block)) {
        plain = false;
        return old_size;
      }
      std::memcpy(to + pos, &block, sizeof block);
      if (pos == n - 16) return old_size + n;
    }
  });
  return plain;
}

Bytes to_cp866_bytes(std::string_view text) {
  Bytes out;
  string_to_cp866(text, out);
  return out;
}

std::optional<std::size_t> string_to_cp866_buf(std::string_view text, std::span<Byte> buf) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) {
    if (n == buf.size()) return std::nullopt;
    buf[n] = cp866_encode_char(utf8_next(text, pos));
  }
  return n;
}

Byte char_to_cp866(std::string_view text) {
  if (text.empty()) return 0;
  std::size_t pos = 0;
  return cp866_encode_char(utf8_next(text, pos));
}

void append_crlf_lines(BytesView bytes, std::vector<std::string>& lines) {
  for (std::size_t start = 0; start < bytes.size();) {
    std::size_t end = bytes.find(as_bytes("\r\n"), start);
    if (end == BytesView::npos) end = bytes.size();
    lines.push_back(cp866_to_string(bytes.substr(start, end - start)));
    start = end + 2;
  }
}

// Only the byte 0x1A decodes to U+001A, so cutting the bytes is cutting the text.
Cp866LineCutter::Cp866LineCutter(BytesView bytes)
    : bytes_(bytes.substr(0, bytes.find(Byte{0x1A}))) {}

std::optional<BytesView> Cp866LineCutter::next() {
  if (start_ >= bytes_.size()) return std::nullopt;
  const std::size_t begin = start_;
  const std::size_t lf = bytes_.find(Byte{'\n'}, begin);
  if (lf == BytesView::npos) {
    start_ = bytes_.size();
    return bytes_.substr(begin);
  }
  std::size_t end = lf;
  if (end > begin && bytes_[end - 1] == '\r') --end;  // CR LF ends the line like LF
  start_ = lf + 1;
  return bytes_.substr(begin, end - begin);
}

std::vector<std::string> cp866_to_lines(BytesView bytes) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(std::count(bytes.begin(), bytes.end(), Byte{'\n'})) + 1);
  Cp866LineCutter cutter(bytes);
  while (const std::optional<BytesView> line = cutter.next()) {
    lines.push_back(cp866_to_string(*line));
  }
  return lines;
}

std::string cp866_to_cp1251(std::string_view text) { return *recode(text, kToCp1251, nullptr); }

std::optional<std::string> cp866_to_cp1251(std::string_view text, const RecodeGoesOn& go_on) {
  return recode(text, kToCp1251, &go_on);
}

std::string cp1251_to_cp866(std::string_view text) { return *recode(text, kFromCp1251, nullptr); }

std::optional<std::string> cp1251_to_cp866(std::string_view text, const RecodeGoesOn& go_on) {
  return recode(text, kFromCp1251, &go_on);
}

}  // namespace qor
