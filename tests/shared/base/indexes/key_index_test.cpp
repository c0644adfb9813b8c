/*
 * Checks a hash table that maps a text key to a number and an optional text. Keys are converted to
 * Cp866 and compared byte by byte, through calls that take either text or ready bytes. An insert
 * under a known key replaces its value and text together, and a value of zero makes the entry
 * invisible to lookups and listings. insert_count grows with each accepted insert, entry_count
 * only with a new key.
 */
#include "shared/base/indexes/key_index.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shared/encoding.hpp"

namespace qor {
namespace {

const Bytes kText = to_bytes("T");

TEST(KeyIndex, ReplacingDropsTheOldText) {
  KeyIndex index;
  key_index_insert(index, "K", 5, kText);
  EXPECT_EQ(key_index_lookup(index, "K"), (KeyIndexHit{5, kText}));
  key_index_insert(index, "K", 7, std::nullopt);
  EXPECT_EQ(key_index_lookup(index, "K"), (KeyIndexHit{7, std::nullopt}));
  EXPECT_EQ(index.insert_count, 2u);
  EXPECT_EQ(index.entry_count, 1u);
}

TEST(KeyIndex, ZeroValueHidesTheEntry) {
  KeyIndex index;
  key_index_insert(index, "K", 5, kText);
  key_index_insert(index, "L", 6, std::nullopt);
  // Zero acts as removal, so it cannot be stored as a value that a lookup would return.
  key_index_insert(index, "K", 0, kText);
  EXPECT_EQ(key_index_lookup(index, "K"), std::nullopt);
  EXPECT_EQ(key_index_entries(index), (std::vector<KeyIndexItem>{{"L", 6, std::nullopt}}));
  EXPECT_EQ(index.entry_count, 2u);  // the entry stays in the table
}

TEST(KeyIndex, KeysAreExactCp866Bytes) {
  KeyIndex index;
  key_index_insert(index, "abc", 1, std::nullopt);
  key_index_insert(index, "ABC", 2, std::nullopt);
  // The sign is stored as "?", so "x€" and "x?" are one key and either spelling finds the value 3.
  key_index_insert(index, "x€", 3, std::nullopt);  // "€" is outside the code page
  key_index_insert(index, "Счет", 4, std::nullopt);
  const struct {
    const char* key;
    std::optional<std::uint64_t> value;
  } cases[] = {
      {"abc", 1},
      {"ABC", 2},
      {"Abc", std::nullopt},
      {"x?", 3},
      {"x€", 3},
      {"Счет", 4},
      {"счет", std::nullopt},
      {"", std::nullopt},
      {"ab", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const auto hit = key_index_lookup(index, c.key);
    EXPECT_EQ(hit ? std::optional(hit->value) : std::nullopt, c.value);
  }
  // These four bytes are "Счет" in Cp866, so the byte form must reach the entry that was inserted
  // as text.
  EXPECT_EQ(key_index_lookup_bytes(index, Bytes{0x91, 0xE7, 0xA5, 0xE2})->value, 4u);
}

TEST(KeyIndex, EmptyKeyChangesNothing) {
  KeyIndex index;
  key_index_insert(index, "", 5, kText);
  // An empty key is ignored without an error and is not even counted as an insert.
  EXPECT_EQ(index.insert_count, 0u);
  EXPECT_EQ(index.entry_count, 0u);
  EXPECT_EQ(key_index_lookup(index, ""), std::nullopt);
}

TEST(KeyIndex, EntriesSortedByKeyBytes) {
  KeyIndex index;
  key_index_insert(index, "B", 1, std::nullopt);
  key_index_insert(index, "A", 2, kText);
  key_index_insert(index, "AB", 3, std::nullopt);
  key_index_insert(index, "Я", 4, std::nullopt);  // byte 0x9F sorts after every ASCII byte
  key_index_insert(index, "a", 5, std::nullopt);
  // The order is that of unsigned bytes: 0x41, 0x42, 0x61, 0x9F. Compared as signed char, 0x9F
  // would be negative and "Я" would come first.
  EXPECT_EQ(key_index_entries(index), (std::vector<KeyIndexItem>{{"A", 2, kText},
                                                                 {"AB", 3, std::nullopt},
                                                                 {"B", 1, std::nullopt},
                                                                 {"a", 5, std::nullopt},
                                                                 {"Я", 4, std::nullopt}}));
}

TEST(KeyIndex, AgreesWithMapAcrossGrowth) {
  // Enough keys to double the table several times, with keys of every length class of the hash
  // (whole 8-byte groups and remainders) and the longest key.
  KeyIndex index;
  std::map<std::string, std::uint64_t> expected;
  for (std::uint64_t i = 1; i <= 3000; ++i) {
    // The product differs for each i and only letters follow it, so no two keys are equal. For i =
    // 1 the key is K7919b; for i = 19 nothing is appended and it is K150461.
    std::string key = "K" + std::to_string(i * 7919);
    key.append(i % 19, static_cast<char>('a' + i % 26));
    key_index_insert(index, key, i, std::nullopt);
    expected[key] = i;
  }
  // 255 bytes is the longest key an insert accepts. A lookup of 256 bytes below simply finds
  // nothing, whereas an insert of that length ends the program.
  const std::string longest(255, 'L');
  key_index_insert(index, longest, 9, std::nullopt);
  expected[longest] = 9;
  EXPECT_EQ(index.entry_count, expected.size());
  for (const auto& [key, value] : expected) {
    const auto hit = key_index_lookup(index, key);
    ASSERT_TRUE(hit.has_value()) << key;
    EXPECT_EQ(hit->value, value);
  }
  // Every generated key begins with "K", so a match on a mere prefix would show up here.
  EXPECT_EQ(key_index_lookup(index, "K"), std::nullopt);
  EXPECT_EQ(key_index_lookup(index, std::string(256, 'L')), std::nullopt);
  EXPECT_EQ(key_index_entries(index).size(), expected.size());
}

TEST(KeyIndex, ClearEmptiesTheIndex) {
  KeyIndex index;
  key_index_insert(index, "K", 5, kText);
  // Clearing also resets the insert counter, and the index can be filled again afterwards.
  key_index_clear(index);
  EXPECT_EQ(index.insert_count, 0u);
  EXPECT_EQ(key_index_lookup(index, "K"), std::nullopt);
  key_index_insert(index, "K", 6, std::nullopt);
  EXPECT_EQ(key_index_lookup(index, "K")->value, 6u);
}

TEST(KeyIndexDeathTest, InsertOfKeyOver255BytesStopsTheProgram) {
  KeyIndex index;
  // EXPECT_DEATH runs the insert in a child process, so the test program survives, and looks for
  // the message in the child's stderr.
  EXPECT_DEATH(key_index_insert(index, std::string(256, 'K'), 1, std::nullopt),
               "длина ключа не может превышать 255 байт");
  EXPECT_DEATH(key_index_insert_bytes(index, Bytes(256, 'K'), 1, std::nullopt),
               "длина ключа не может превышать 255 байт");
}

}  // namespace
}  // namespace qor
