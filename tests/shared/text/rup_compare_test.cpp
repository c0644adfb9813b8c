#include "shared/text/rup_compare.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "shared/encoding.hpp"

namespace {
std::atomic<long> g_allocations{0};
}  // namespace

void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qor {
namespace {

TEST(RupFoldTable, ChangesExactlyTheLettersItShould) {
  int changed = 0;
  for (int b = 0; b < 256; ++b) {
    if (kRupFoldTable[b] != b) ++changed;
    if (b != 0x20) {
      EXPECT_NE(kRupFoldTable[b], 0x20) << "byte " << b;
    }
  }
  EXPECT_EQ(changed, 69);
  struct Case {
    Byte byte;
    Byte key;
  };
  const Case cases[] = {
      {'a', 'A'},   {'z', 'Z'},   {0x80, 'A'},  {0xA0, 'A'},  {0x8D, 'H'},  {0xAD, 'H'},
      {0x90, 'P'},  {0xE0, 'P'},  {0x95, 'X'},  {0xE5, 'X'},  {0xA1, 0x81}, {0xAF, 0x8F},
      {0xE3, 0x93}, {0xEF, 0x9F}, {0x81, 0x81}, {0x93, 0x93}, {0xF0, 0xF0}, {0xF1, 0xF1},
      {0xF7, 0xF7}, {0xB0, 0xB0}, {'5', '5'},   {'\\', '\\'},
  };
  for (const Case& c : cases) EXPECT_EQ(kRupFoldTable[c.byte], c.key) << "byte " << int{c.byte};
}

TEST(RupCompare, Cases) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"ABC", "abc", true},      {"ABC", "АВС", true},  // Cyrillic look-alikes
      {"abc", "аВс", true},      {"ABC", "ABC   ", true},   {"ABC  ", "abc", true},
      {"", "", false},           {"", "ABC", false},        {"ABC", "", false},
      {"   ", "   ", false},     {"ABC", "   ", false},     {" ABC", "ABC", false},
      {"A BC", "ABC", false},    {"12\\34", "1234", true},  {"\\1234", "1234", true},
      {"1234\\", "1234", false}, {"1234", "1234\\", false}, {"1234\\ ", "1234", false},
      {"Ё", "Е", false},         {"Ж", "ж", true},          {"У", "у", true},
      {"У", "Y", false},         {"у", "y", false},         {"ABD", "ABC", false},
      {"AB", "ABC", false},      {"ABC", "AB", false},      {"Ў", "?", true},  // both encode as "?"
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rup_compare(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(rup_compare(c.b, c.a), c.equal) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

// Both sides ending in a backslash must not walk on for ever.
TEST(RupCompare, TrailingBackslashesOnBothSidesEnd) {
  struct Case {
    std::string a;
    std::string b;
    bool equal;
  };
  const Case cases[] = {
      {"A\\", "A\\", true},  {"A\\", "a\\\\  ", true}, {"\\", "\\", true},
      {"A\\", "B\\", false}, {"A\\", "AB\\", false},   {"AB\\", "A\\", false},
      {"\\\\", "\\ ", true}, {"A\\ ", "A\\", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rup_compare(c.a, c.b), c.equal) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(rup_compare(c.b, c.a), c.equal) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

// Past the stack buffer the text is encoded on the heap; the result must not change.
TEST(RupCompare, LongTextsCompareLikeShortOnes) {
  std::string latin;
  std::string cyrillic;
  for (int i = 0; i < 100; ++i) {
    latin += "ABC";
    cyrillic += "авс";
  }
  ASSERT_EQ(utf8_length(cyrillic), 300u);
  EXPECT_TRUE(rup_compare(latin, cyrillic));
  EXPECT_TRUE(rup_compare(latin + "  ", cyrillic));
  EXPECT_FALSE(rup_compare(latin + "D", cyrillic));
  EXPECT_FALSE(rup_compare(latin, cyrillic + "\\"));
  // 255 and 256 characters on the stack against 257 on the heap.
  const std::string x255(255, 'x');
  EXPECT_TRUE(rup_compare(x255 + "y", x255 + "Y"));
  EXPECT_FALSE(rup_compare(x255 + "y", x255 + "YZ"));
  EXPECT_TRUE(rup_compare(x255 + "y", x255 + "Y "));
}

TEST(RupCompare, ShortTextsAllocateNothing) {
  const std::string a(256, 'x');
  const std::string b = std::string(255, 'X') + "х";  // Cyrillic last letter
  const long before = g_allocations.load();
  const bool equal = rup_compare(a, b);
  const long after = g_allocations.load();
  EXPECT_TRUE(equal);
  EXPECT_EQ(after, before);
}

// Texts of more than the stack holds, made of the symbols that matter to the comparisons: letters
// that fold together, blanks, backslashes, a character the code page lacks, a stray continuation
// byte and a lone lead byte, in pieces alike on both sides or not, one side perhaps a backslash
// ahead. Each pair is compared on the texts and on their Cp866 bytes.
class LongPairs {
 public:
  std::pair<std::string, std::string> next() {
    const std::string head(260 + pick(40), 'x');
    std::string a = head;
    std::string b = pick(4) == 0 ? "\\" + head : head;
    for (std::size_t pieces = 1 + pick(3); pieces > 0; --pieces) {
      const std::string piece = tail();
      a += piece;
      b += pick(4) == 0 ? tail() : piece;
      if (pick(2) == 0) {
        a += head;
        b += head;
      }
    }
    // Nearly equal pairs: a change of one symbol, or of blanks or backslashes at the end.
    if (pick(3) == 0 && !b.empty()) b.back() = pick(2) == 0 ? ' ' : '\\';
    if (pick(3) == 0) b += std::string(pick(3), ' ');
    if (pick(2) == 0) std::swap(a, b);
    return {a, b};
  }

 private:
  std::size_t pick(std::size_t n) {
    state_ = state_ * 6364136223846793005u + 1442695040888963407u;
    return (state_ >> 33) % n;
  }
  std::string tail() {
    static const char* const kSymbols[] = {"a", "A", "а", "А", " ", "\\", "Ў", "?", "\x80", "\xD0"};
    std::string t;
    for (std::size_t n = pick(12); n > 0; --n) t += kSymbols[pick(std::size(kSymbols))];
    return t;
  }

  std::uint64_t state_ = 7;
};

TEST(RupCompare, LongTextsCompareAsTheirCp866BytesDo) {
  LongPairs pairs;
  int equal = 0;
  for (int round = 0; round < 20000; ++round) {
    const auto [a, b] = pairs.next();
    const bool expected = rup_compare_bytes(to_cp866_bytes(a), to_cp866_bytes(b));
    if (expected) ++equal;
    ASSERT_EQ(rup_compare(a, b), expected) << "'" << a << "' vs '" << b << "'";
  }
  EXPECT_GT(equal, 2000);
}

TEST(Cp866Order, OrdersAsTheCp866BytesDo) {
  LongPairs pairs;
  for (int round = 0; round < 20000; ++round) {
    auto [a, b] = pairs.next();
    // Short texts too: their first characters differ.
    if (round % 2 == 0) {
      a.erase(0, 270);
      b.erase(0, 270);
    }
    const Bytes x = to_cp866_bytes(a);
    const Bytes y = to_cp866_bytes(b);
    const int expected = x < y ? -1 : (y < x ? 1 : 0);
    const int order = cp866_order(a, b);
    ASSERT_EQ(order < 0 ? -1 : (order > 0 ? 1 : 0), expected) << "'" << a << "' vs '" << b << "'";
  }
}

// Comparisons of texts of megabytes read them where they are.
TEST(RupCompare, LongTextsAllocateNothing) {
  const std::string a(4 << 20, 'x');
  const std::string b = std::string((4 << 20) - 1, 'X') + "х";
  const long before = g_allocations.load();
  const bool equal = rup_compare(a, b);
  const int order = cp866_order(a, b);
  const long after = g_allocations.load();
  EXPECT_TRUE(equal);
  EXPECT_GT(order, 0);  // "x" after "X"
  EXPECT_EQ(after, before);
}

TEST(RupCompareBytes, WorksOnRawBytes) {
  EXPECT_TRUE(rup_compare_bytes(Bytes{0x80, 0x82}, to_bytes("ab")));
  EXPECT_FALSE(rup_compare_bytes(Bytes{}, Bytes{}));
}

TEST(RupFoldChar, Cases) {
  struct Case {
    char32_t c;
    char32_t fold;
  };
  const Case cases[] = {
      {U'а', U'A'}, {U'б', U'Б'}, {U'ё', U'ё'}, {U'у', U'У'}, {U'x', U'X'},
      {U'Z', U'Z'}, {U'Ў', U'?'}, {U'€', U'?'}, {U'·', U'·'}, {U'р', U'P'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(rup_fold_char(c.c), c.fold) << "U+" << std::hex << static_cast<unsigned>(c.c);
  }
}

TEST(PlainEqualities, Cases) {
  struct Case {
    std::string a;
    std::string b;
    bool ignore_case;
    bool trimmed_end;
  };
  const Case cases[] = {
      {"abc", "ABC", true, false},  {"абв", "АБВ", false, false},    {"ab", "ab ", false, true},
      {"AB   ", "AB", false, true}, {"", "", true, false},           {"   ", "", false, false},
      {" AB", "AB", false, false},  {"Ab1-_", "aB1-_", true, false}, {"a\tb", "A\tB", true, false},
      {"AB\t", "AB", false, false},  // only blanks are cut
  };
  for (const Case& c : cases) {
    EXPECT_EQ(eq_ignore_case(c.a, c.b), c.ignore_case) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(eq_ignore_case(c.b, c.a), c.ignore_case) << "'" << c.b << "' vs '" << c.a << "'";
    EXPECT_EQ(eq_trimmed_end(c.a, c.b), c.trimmed_end) << "'" << c.a << "' vs '" << c.b << "'";
    EXPECT_EQ(eq_trimmed_end(c.b, c.a), c.trimmed_end) << "'" << c.b << "' vs '" << c.a << "'";
  }
}

TEST(IsBlank, Cases) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank("    "));
  EXPECT_FALSE(is_blank(" \t "));
  EXPECT_FALSE(is_blank(" x"));
  EXPECT_FALSE(is_blank("\xC2\xA0"));  // the no-break space is not a blank
}

}  // namespace
}  // namespace qor
