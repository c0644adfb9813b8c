#include "shared/base/indexes/trie.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace qor {
namespace {

TEST(Trie, ReplacingKeepsNodesAndCountsInserts) {
  Trie trie = trie_new();
  trie_insert(trie, "AAA-001", 5);
  EXPECT_EQ(trie.node_count, 8u);  // root and one node per byte
  trie_insert(trie, "AAA-001", 7);
  EXPECT_EQ(trie_lookup(trie, "AAA-001"), 7u);
  EXPECT_EQ(trie.insert_count, 2u);
  EXPECT_EQ(trie.node_count, 8u);
}

TEST(Trie, LookupMisses) {
  Trie trie = trie_new();
  trie_insert(trie, "AAA-001", 5);
  trie_insert(trie, "zero", 0);
  const struct {
    const char* key;
    std::uint64_t value;
  } cases[] = {
      {"AAA-001", 5},  {"AAA", 0},  // a prefix has no value
      {"AAA-0011", 0},              // longer than any key
      {"aaa-001", 0},               // letter case matters
      {"AAA-002", 0},               // byte above the last node's range
      {"AAA-000", 0},               // byte below it
      {"zero", 0},                  // a stored 0 reads as absent
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(trie_lookup(trie, c.key), c.value);
  }
}

TEST(Trie, EmptyKeyChangesNothing) {
  Trie trie = trie_new();
  trie_insert(trie, "", 9);
  EXPECT_EQ(trie.insert_count, 0u);
  EXPECT_EQ(trie.node_count, 1u);
  EXPECT_EQ(trie_lookup(trie, ""), 0u);
}

TEST(Trie, WideningKeepsEveryChild) {
  Trie trie = trie_new();
  trie_insert(trie, "XB", 1);
  trie_insert(trie, "XA", 2);  // widens X's range downward
  trie_insert(trie, "XZ", 3);  // and upward
  const TrieNode& x = *trie.root.children['X'];
  EXPECT_EQ(x.lo, 'A');
  EXPECT_EQ(x.hi, 'Z');
  EXPECT_EQ(x.children.size(), 26u);
  EXPECT_EQ(trie_lookup(trie, "XB"), 1u);
  EXPECT_EQ(trie_lookup(trie, "XA"), 2u);
  EXPECT_EQ(trie_lookup(trie, "XZ"), 3u);
}

TEST(Trie, AgreesWithMapOverWholeByteRange) {
  // Keys with bytes at both ends of the range, inserted out of order, force repeated widening.
  Trie trie = trie_new();
  std::map<Bytes, std::uint64_t> expected;
  std::uint64_t value = 1;
  for (const int first : {0x80, 0x01, 0xFF, 0x41, 0x00}) {
    for (const int second : {0x10, 0xF0, 0x00, 0xFF, 0x7F}) {
      const Bytes key = {static_cast<Byte>(first), static_cast<Byte>(second), 0x30};
      trie_insert_bytes(trie, key, value);
      expected[key] = value++;
    }
  }
  for (const auto& [key, v] : expected) {
    EXPECT_EQ(trie_lookup_bytes(trie, key), v);
    EXPECT_EQ(trie_lookup_bytes(trie, key.substr(0, 2)), 0u);
  }
}

// Inserts along a kept path must build the trie a walk from the root builds, whatever order
// the keys come in, and refuse the same duplicates.
TEST(Trie, InsertAlongThePathOfTheLastKeyAgreesWithInsertFromTheRoot) {
  const std::vector<std::vector<std::string>> sequences = {
      {"AAA-001", "AAA-002", "AAA-010", "AAB-000", "ABA-999"},  // rising, the journal's order
      {"ZZ-9", "ZZ-1", "AA-5", "A", "B"},                        // falling
      {"ABC", "AB", "A", "ABCD", "AB"},                          // prefixes, one repeated
      {"X-1", "X-1", "X-2", "X-1"},                              // duplicates after each other
      {"\xFF\x01", "\x01\xFF", "\x80", "\x80\x80"},               // widening both ways
  };
  for (const auto& keys : sequences) {
    SCOPED_TRACE(keys.front());
    Trie walked;
    Trie along;
    TrieInsertPath path;
    std::uint64_t value = 0;
    for (const std::string& key : keys) {
      ++value;
      const BytesView bytes = as_bytes(key);
      EXPECT_EQ(trie_insert_absent_bytes(along, path, bytes, value),
                trie_insert_absent_bytes(walked, bytes, value))
          << key;
    }
    EXPECT_EQ(along.node_count, walked.node_count);
    EXPECT_EQ(along.insert_count, walked.insert_count);
    for (const std::string& key : keys) {
      EXPECT_EQ(trie_lookup_bytes(along, as_bytes(key)), trie_lookup_bytes(walked, as_bytes(key)))
          << key;
    }
    // The same path given another trie starts that one at its root.
    Trie other;
    EXPECT_EQ(trie_insert_absent_bytes(other, path, as_bytes(keys.back()), 9), 0u);
    EXPECT_EQ(trie_lookup_bytes(other, as_bytes(keys.back())), 9u);
    EXPECT_EQ(trie_lookup_bytes(other, as_bytes(keys.front())), keys.front() == keys.back() ? 9u : 0u);
  }
}

TEST(Trie, KeysAreCp866Bytes) {
  Trie trie = trie_new();
  trie_insert(trie, "Счет", 4);
  EXPECT_EQ(trie_lookup_bytes(trie, Bytes{0x91, 0xE7, 0xA5, 0xE2}), 4u);
  // A character outside the code page becomes "?", so both texts are one key.
  trie_insert(trie, "a€", 6);
  EXPECT_EQ(trie_lookup(trie, "a?"), 6u);
}

TEST(Trie, LongestKeyIsAccepted) {
  Trie trie = trie_new();
  const std::string key(255, 'K');
  trie_insert(trie, key, 3);
  EXPECT_EQ(trie_lookup(trie, key), 3u);
}

TEST(TrieDeathTest, KeyOver255BytesStopsAnInsert) {
  Trie trie = trie_new();
  const std::string key(256, 'K');
  EXPECT_DEATH(trie_insert(trie, key, 1), "длина ключа не может превышать 255 байт");
  EXPECT_DEATH(trie_insert_bytes(trie, Bytes(256, 'K'), 1),
               "длина ключа не может превышать 255 байт");
}

// Lookups take keys as clients send them: one no key can match reads as absent.
TEST(Trie, KeyNoInsertCouldStoreReadsAsAbsent) {
  Trie trie = trie_new();
  const std::string longest(255, 'K');
  trie_insert(trie, longest, 3);
  EXPECT_EQ(trie_lookup(trie, longest + "K"), 0u);
  EXPECT_EQ(trie_lookup(trie, std::string(100000, 'K')), 0u);
  EXPECT_EQ(trie_lookup_bytes(trie, Bytes(256, 'K')), 0u);
  EXPECT_EQ(trie_lookup(trie, longest), 3u);
  EXPECT_EQ(trie.insert_count, 1u);
}

}  // namespace
}  // namespace qor
