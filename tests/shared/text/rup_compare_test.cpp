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
