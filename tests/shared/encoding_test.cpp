#include "shared/encoding.hpp"

#include <gtest/gtest.h>
#include <iconv.h>

#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace qor {
namespace {

// The code point glibc's CP866 converter gives for one byte; nothing when it gives none.
std::optional<char32_t> glibc_cp866(Byte b) {
  iconv_t cd = iconv_open("UTF-32LE", "CP866");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  char in[1] = {static_cast<char>(b)};
  unsigned char out[8] = {};
  char* in_ptr = in;
  char* out_ptr = reinterpret_cast<char*>(out);
  std::size_t in_left = 1;
  std::size_t out_left = sizeof out;
  const std::size_t rc = iconv(cd, &in_ptr, &in_left, &out_ptr, &out_left);
  iconv_close(cd);
  if (rc == static_cast<std::size_t>(-1) || out_left != 4) return std::nullopt;
  return char32_t{out[0]} | char32_t{out[1]} << 8 | char32_t{out[2]} << 16 | char32_t{out[3]} << 24;
}

std::string utf8(char32_t c) {
  std::string s;
  utf8_append(c, s);
  return s;
}

TEST(Cp866, TableMatchesGlibcOutsideTheUkrainianBytes) {
  int compared = 0;
  for (int b = 0; b < 256; ++b) {
    if (b >= 0xF4 && b <= 0xF7) continue;
    const std::optional<char32_t> expected = glibc_cp866(static_cast<Byte>(b));
    ASSERT_TRUE(expected.has_value()) << "iconv has no CP866 entry for byte " << b;
    EXPECT_EQ(cp866_decode_byte(static_cast<Byte>(b)), *expected) << "byte " << b;
    ++compared;
  }
  EXPECT_EQ(compared, 252);
}

TEST(Cp866, LastRowByHand) {
  const std::array<char32_t, 16> expected = {0x0401, 0x0451, 0x0404, 0x0454, 0x0406, 0x0456,
                                             0x0407, 0x0457, 0x00B0, 0x2219, 0x00B7, 0x221A,
                                             0x2116, 0x00A4, 0x25A0, 0x00A0};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(cp866_decode_byte(static_cast<Byte>(0xF0 + i)), expected[i]) << "byte " << 0xF0 + i;
  }
}

TEST(Cp866, EveryByteSurvivesDecodeAndEncode) {
  Bytes all;
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<Byte>(b));
  const std::string text = cp866_to_string(all);
  EXPECT_EQ(utf8_length(text), 256u);
  EXPECT_EQ(to_cp866_bytes(text), all);
  std::string appended = "x";
  cp866_append(all, appended);
  EXPECT_EQ(appended, "x" + text);
}

// Texts that put ASCII runs of every length from 0 to 17 before and after non-ASCII bytes, so
// runs end and begin at every place inside an eight-byte word, compared with the conversion of
// one character at a time. Appending goes both into a text with room to spare and into one
// without, and the decoded text must also be exactly as long as it reads.
TEST(Cp866, AsciiRunsMatchCharacterByCharacter) {
  const Byte highs[] = {0x80, 0xAF, 0xB0, 0xE0, 0xF0, 0xFA, 0xFF};
  for (std::size_t run = 0; run <= 17; ++run) {
    for (Byte high : highs) {
      Bytes bytes;
      for (std::size_t k = 0; k < 3; ++k) {
        for (std::size_t i = 0; i < run; ++i)
          bytes.push_back(static_cast<Byte>('a' + (i + k) % 26));
        bytes.push_back(high);
        if (k == 1) bytes.push_back(static_cast<Byte>(high ^ 0x01));
      }
      bytes.append(run, Byte{'z'});
      std::string expected = "pre";
      for (Byte b : bytes) utf8_append(cp866_decode_byte(b), expected);

      std::string tight = "pre";
      tight.shrink_to_fit();
      cp866_append(bytes, tight);
      EXPECT_EQ(tight, expected) << "run " << run;
      std::string roomy = "pre";
      roomy.reserve(1000);
      cp866_append(bytes, roomy);
      EXPECT_EQ(roomy, expected) << "run " << run;
      EXPECT_EQ(cp866_to_string(bytes), expected.substr(3)) << "run " << run;

      Bytes encoded = to_bytes("pre");
      string_to_cp866(expected.substr(3), encoded);
      EXPECT_EQ(encoded, to_bytes("pre") + bytes) << "run " << run;
      // A malformed byte right after a run of ASCII still counts as one character.
      const std::string broken = expected.substr(3, 3 + run) + "\xFF" + expected.substr(3);
      EXPECT_EQ(to_cp866_bytes(broken).size(), utf8_length(broken)) << "run " << run;
    }
  }
}

TEST(Cp866, EncodeCharacters) {
  struct Case {
    char32_t c;
    Byte b;
  };
  const Case cases[] = {
      {U'A', 0x41},  {U'\0', 0x00}, {U'А', 0x80},   {U'Я', 0x9F},   {U'а', 0xA0},
      {U'п', 0xAF},  {U'р', 0xE0},  {U'я', 0xEF},   {U'Ё', 0xF0},   {U'ё', 0xF1},
      {U'№', 0xFC},  {U'·', 0xFA},  {0x00A0, 0xFF}, {U'═', 0xCD},   {U'░', 0xB0},
      {U'▀', 0xDF},  {U'І', 0xF4},  {U'ї', 0xF7},   {U'Ў', '?'},    {U'ў', '?'},
      {0x20AC, '?'}, {0x2014, '?'}, {0x0080, '?'},  {0x1F600, '?'}, {0xFFFD, '?'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cp866_encode_char(c.c), c.b) << "U+" << std::hex << static_cast<unsigned>(c.c);
    EXPECT_EQ(to_cp866_bytes(utf8(c.c)), Bytes(1, c.b));
  }
}

TEST(Cp866, MalformedUtf8GivesOneQuestionMarkPerByte) {
  struct Case {
    std::string text;
    Bytes bytes;
  };
  const Case cases[] = {
      {"a\xFF"
       "b",
       to_bytes("a?b")},
      {"\xD0", to_bytes("?")},  // cut sequence at the end
      {"\xD0"
       "A",
       to_bytes("?A")},                    // lead without continuation
      {"\xC0\x80", to_bytes("??")},        // overlong
      {"\xED\xA0\x80", to_bytes("???")},   // surrogate
      {"\x80\xD0\x96", Bytes{'?', 0x86}},  // stray continuation, then Ж
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_cp866_bytes(c.text), c.bytes);
    EXPECT_EQ(utf8_length(c.text), c.bytes.size());
  }
}

TEST(Cp866, BufferReportsNothingWhenTooSmall) {
  std::array<Byte, 256> buf{};
  std::string fits;
  for (int i = 0; i < 256; ++i) fits += "Ж";  // two UTF-8 bytes each
  auto n = string_to_cp866_buf(fits, buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 256u);
  EXPECT_EQ(buf[0], 0x86);
  EXPECT_EQ(buf[255], 0x86);
  EXPECT_FALSE(string_to_cp866_buf(fits + "a", buf).has_value());
  EXPECT_EQ(string_to_cp866_buf("", buf), std::optional<std::size_t>(0));
  EXPECT_EQ(string_to_cp866_buf("x", std::span<Byte>()), std::nullopt);
}

TEST(Cp866, FirstCharacter) {
  EXPECT_EQ(char_to_cp866(""), 0);
  EXPECT_EQ(char_to_cp866("Ёлка"), 0xF0);
  EXPECT_EQ(char_to_cp866("z"), 'z');
  EXPECT_EQ(char_to_cp866("€"), '?');
}

TEST(Cp866, Lines) {
  struct Case {
    Bytes bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {{}, {}},
      {{0x41, 0x0D, 0x0A, 0x0D, 0x0A, 0x42}, {"A", "", "B"}},
      {{0x41, 0x0A, 0x0A}, {"A", ""}},
      {{0x41, 0x1A, 0x42, 0x0D, 0x0A, 0x43}, {"A"}},
      {{0x1A, 0x41}, {}},
      {{0x0A}, {""}},
      {{0x41, 0x0D, 0x42}, {"A\rB"}},       // a lone CR stays
      {{0x41, 0x0D, 0x0D, 0x0A}, {"A\r"}},  // only the CR before LF goes
      {{0x41, 0x0D}, {"A\r"}},
      {{0x8F, 0xE0, 0x0D, 0x0A, 0xFA}, {"Пр", "·"}},
  };
  for (const Case& c : cases) EXPECT_EQ(cp866_to_lines(c.bytes), c.lines);
}

TEST(Cp1251, WordRoundTrip) {
  const std::string win = cp866_to_cp1251("Привет");
  EXPECT_EQ(to_cp866_bytes(win), (Bytes{0xCF, 0xF0, 0xE8, 0xE2, 0xE5, 0xF2}));
  EXPECT_EQ(cp1251_to_cp866(win), "Привет");
  EXPECT_EQ(cp866_to_cp1251("║Є"), "..");
}

// Every Cp866 byte through WIN, and back through DOS.
TEST(Cp1251, EveryByte) {
  for (int b = 0; b < 256; ++b) {
    const std::string text = cp866_to_string(Bytes(1, static_cast<Byte>(b)));
    const Bytes win = to_cp866_bytes(cp866_to_cp1251(text));
    ASSERT_EQ(win.size(), 1u);
    Byte expected_back = static_cast<Byte>(b);
    if (b == 0x00) expected_back = 0x20;
    if (b == 0x7F) expected_back = 0xFE;
    if (win[0] == '.') expected_back = '.';
    EXPECT_EQ(to_cp866_bytes(cp1251_to_cp866(cp866_to_string(win)))[0], expected_back)
        << "byte " << b;
  }
}

TEST(Cp1251, UkrainianPairsAndSigns) {
  struct Case {
    Byte cp866;
    Byte cp1251;
  };
  const Case cases[] = {
      {0xF0, 0xA8}, {0xF1, 0xB8}, {0xF2, 0x2E}, {0xF3, 0x2E}, {0xF4, 0xAA}, {0xF5, 0xBA},
      {0xF6, 0xB2}, {0xF7, 0xB3}, {0xF8, 0xAF}, {0xF9, 0xBF}, {0xFA, 0xB7}, {0xFB, 0x2E},
      {0xFC, 0xB9}, {0xFD, 0x2E}, {0xFE, 0x7F}, {0xFF, 0x2E}, {0x00, 0x20}, {0x7F, 0x7F},
      {0x80, 0xC0}, {0xAF, 0xEF}, {0xB0, 0x2E}, {0xDF, 0x2E}, {0xE0, 0xF0}, {0xEF, 0xFF},
  };
  for (const Case& c : cases) {
    const std::string win = cp866_to_cp1251(cp866_to_string(Bytes(1, c.cp866)));
    EXPECT_EQ(to_cp866_bytes(win), Bytes(1, c.cp1251)) << "byte " << int{c.cp866};
  }
  // Windows-1251 bytes WIN never makes: DOS leaves them as they are.
  for (Byte b : {Byte{0x80}, Byte{0xA0}, Byte{0xBE}}) {
    EXPECT_EQ(to_cp866_bytes(cp1251_to_cp866(cp866_to_string(Bytes(1, b)))), Bytes(1, b));
  }
}

// A long re-coding asks before every piece, each cut before a character, and stops when told.
TEST(Cp1251, LongTextsAreRecodedPieceByPiece) {
  std::string text = "a";  // the two-byte letters begin at odd places, a piece's end inside one
  while (text.size() < 3 * kRecodePiece) text += "Привет";
  std::vector<std::size_t> pieces;
  const auto counted = cp866_to_cp1251(text, [&](std::size_t bytes) {
    pieces.push_back(bytes);
    return true;
  });
  EXPECT_EQ(counted, cp866_to_cp1251(text));
  ASSERT_EQ(pieces.size(), 4u);
  std::size_t total = 0;
  for (const std::size_t piece : pieces) {
    EXPECT_LE(piece, kRecodePiece);
    total += piece;
  }
  EXPECT_EQ(total, text.size());
  int asked = 0;
  EXPECT_EQ(cp1251_to_cp866(text, [&](std::size_t) { return ++asked < 2; }), std::nullopt);
  EXPECT_EQ(asked, 2);
}

}  // namespace
}  // namespace qor
