/*
 * Checks strings held in fixed byte fields, where the first byte is the length and Cp866
 * characters follow. The store functions cut the text to the field and zero what is left, while
 * the write functions leave the bytes after the new text as they were. The read functions give
 * back either UTF-8 text or the raw bytes.
 */
#include "shared/text/pascal_string.hpp"

#include <gtest/gtest.h>

#include <array>

#include "shared/encoding.hpp"

namespace qor {
namespace {

// Six bytes leave room for five characters, so ten letters are cut to ABCDE. Capacity counts Cp866
// bytes: the three Cyrillic letters take three, and the euro sign, absent from the code page,
// becomes a question mark.
TEST(PascalString, StoreCutsToCapacityAndZeroesTheRest) {
  struct Case {
    std::string text;
    Bytes field;  // the whole 6-byte field after the store
  };
  const Case cases[] = {
      {"ABCDEFGHIJ", {5, 'A', 'B', 'C', 'D', 'E'}},
      {"", {0, 0, 0, 0, 0, 0}},
      {"AB", {2, 'A', 'B', 0, 0, 0}},
      {"Жук", {3, 0x86, 0xE3, 0xAA, 0, 0}},
      {"a€b", {3, 'a', '?', 'b', 0, 0}},
      {"ABCDE", {5, 'A', 'B', 'C', 'D', 'E'}},
  };
  for (const Case& c : cases) {
    std::array<Byte, 6> field;
    // The filler is neither zero nor part of an expected field, so a byte the store failed to
    // clear would show.
    field.fill(0xEE);
    store_pascal_string(field, c.text);
    EXPECT_EQ(Bytes(field.begin(), field.end()), c.field) << c.text;
  }
}

TEST(PascalString, WriteKeepsTheOldTail) {
  std::array<Byte, 6> field{};
  store_pascal_string(field, "VWXYZ");
  // Only the length and two letters change; X, Y and Z remain from the earlier store, and the read
  // stops before them because it goes by the length.
  write_pascal_string(field, "ab");
  EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{2, 'a', 'b', 'X', 'Y', 'Z'}));
  EXPECT_EQ(read_pascal_string(BytesView(field.data(), field.size())), "ab");
  write_pascal_string(field, "");
  EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{0, 'a', 'b', 'X', 'Y', 'Z'}));
}

// A one-byte field has room for the length alone, so it can hold only the empty string. At 256
// bytes the capacity reaches 255, the largest value a length byte can hold, and 300 letters are
// cut to that.
TEST(PascalString, TinyAndFullFields) {
  std::array<Byte, 1> one{0xEE};
  store_pascal_string(one, "abc");
  EXPECT_EQ(one[0], 0);
  write_pascal_string(one, "abc");
  EXPECT_EQ(one[0], 0);
  store_pascal_string(std::span<Byte>(), "abc");  // nothing to write into, nothing written

  std::array<Byte, 256> full{};
  const std::string long_text(300, 'q');
  store_pascal_string(full, long_text);
  EXPECT_EQ(full[0], 255);
  EXPECT_EQ(read_pascal_string(BytesView(full.data(), full.size())), std::string(255, 'q'));
}

TEST(PascalString, ReadTakesAtMostTheFieldCapacity) {
  struct Case {
    Bytes field;
    std::string text;
  };
  const Case cases[] = {
      {{3, 'a', 'b', 'c', 'd'}, "abc"},
      {{9, 'a', 'b', 'c'}, "abc"},  // a length byte beyond the field is cut to it
      {{0, 'a'}, ""},
      {{1}, ""},
      {{}, ""},
      {{2, 0x8F, 0xFA}, "П·"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_pascal_string(c.field), c.text);
    EXPECT_EQ(read_pascal_bytes(c.field), to_cp866_bytes(c.text));
  }
}

TEST(PascalBytes, StoreAndWrite) {
  std::array<Byte, 4> field;
  field.fill(0xEE);
  store_pascal_bytes(field, Bytes{0x80, 0x81, 0x82, 0x83});
  EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{3, 0x80, 0x81, 0x82}));
  write_pascal_bytes(field, Bytes{0x41});
  EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{1, 0x41, 0x81, 0x82}));
  store_pascal_bytes(field, Bytes{});
  EXPECT_EQ(Bytes(field.begin(), field.end()), (Bytes{0, 0, 0, 0}));
}

}  // namespace
}  // namespace qor
