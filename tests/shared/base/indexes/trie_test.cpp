#include "shared/base/indexes/trie.hpp"

#include <fmt/format.h>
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
  const TrieNode& x = *trie_child_node(trie.root, 'X');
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
      {"ZZ-9", "ZZ-1", "AA-5", "A", "B"},                       // falling
      {"ABC", "AB", "A", "ABCD", "AB"},                         // prefixes, one repeated
      {"X-1", "X-1", "X-2", "X-1"},                             // duplicates after each other
      {"\xFF\x01", "\x01\xFF", "\x80", "\x80\x80"},             // widening both ways
      // Longer keys parting before, at and after the eighth and the twelfth byte.
      {"ABCDEFGHIJKLMNOPQ", "ABCDEFGHIJKLMNOPR", "ABCDEFGHIJKM", "ABCDEFGHIJKL", "ABCDEFGI",
       "ABCDEFGH", "ABCDEFXH", "ABCDEFGHIJKLMNOPQ", "ABCD", "ABCDEFGHIJ", "ABCDEFGHIJKLMNOP"},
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
    EXPECT_EQ(trie_lookup_bytes(other, as_bytes(keys.front())),
              keys.front() == keys.back() ? 9u : 0u);
  }
}

// Keys ending in a slot without a node of their own must count, read, refuse duplicates and
// take longer keys through them as keys with nodes do.
TEST(Trie, LeavesInSlotsBehaveAsNodes) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::uint64_t>> inserts;  // in order, replacing
    std::uint64_t nodes;
    std::vector<std::pair<std::string, std::uint64_t>> reads;
  } cases[] = {
      {"a key and a longer one through its end",
       {{"AB", 1}, {"ABC", 2}},
       4,
       {{"AB", 1}, {"ABC", 2}, {"A", 0}, {"ABCD", 0}}},
      {"a longer key first, then its prefix", {{"ABC", 2}, {"AB", 1}}, 4, {{"AB", 1}, {"ABC", 2}}},
      {"a key read beyond its end", {{"AB", 1}}, 3, {{"ABB", 0}, {"ABA", 0}}},
      {"ten digits under one prefix",
       {{"AAA-000", 1}, {"AAA-009", 10}, {"AAA-005", 6}},
       10,
       {{"AAA-000", 1}, {"AAA-005", 6}, {"AAA-009", 10}, {"AAA-001", 0}, {"AAA-00", 0}}},
      {"the greatest values keep every bit",
       {{"K", ~std::uint64_t{0}},
        {"KL", std::uint64_t{1} << 63},
        {"M", (std::uint64_t{1} << 63) - 1}},
       4,
       {{"K", ~std::uint64_t{0}},
        {"KL", std::uint64_t{1} << 63},
        {"M", (std::uint64_t{1} << 63) - 1}}},
      {"a deleted key set again",
       {{"AAA-001", 5}, {"AAA-001", 0}, {"AAA-001", 7}},
       8,
       {{"AAA-001", 7}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trie trie;
    for (const auto& [key, value] : c.inserts) trie_insert(trie, key, value);
    EXPECT_EQ(trie.node_count, c.nodes);
    EXPECT_EQ(trie.insert_count, c.inserts.size());
    for (const auto& [key, value] : c.reads) EXPECT_EQ(trie_lookup(trie, key), value) << key;
  }
}

// A stored 0 reads as absent, so an index build may take the number again; a key holding a
// value is refused with that value, wherever it sits.
TEST(Trie, InsertAbsentRefusesOnlyKeysWithAValue) {
  for (const bool along_a_path : {false, true}) {
    SCOPED_TRACE(along_a_path);
    Trie trie;
    TrieInsertPath path;
    const auto insert = [&](std::string_view key, std::uint64_t value) {
      return along_a_path ? trie_insert_absent_bytes(trie, path, as_bytes(key), value)
                          : trie_insert_absent_bytes(trie, as_bytes(key), value);
    };
    EXPECT_EQ(insert("AAA-001", 4), 0u);
    EXPECT_EQ(insert("AAA-001", 9), 4u);
    trie_insert(trie, "AAA-001", 0);
    EXPECT_EQ(insert("AAA-001", 9), 0u);
    EXPECT_EQ(trie_lookup(trie, "AAA-001"), 9u);
    EXPECT_EQ(insert("AAA", 3), 0u);  // a node on the way becomes a key
    EXPECT_EQ(insert("AAA", 8), 3u);
    EXPECT_EQ(insert("HUGE", ~std::uint64_t{0}), 0u);
    EXPECT_EQ(insert("HUGE", 1), ~std::uint64_t{0});
    EXPECT_EQ(trie.insert_count, 5u);
  }
}

// Room reserved ahead changes nothing a reader sees, however much or little it is.
TEST(Trie, ReservedRoomChangesNoResult) {
  for (const std::uint64_t reserved : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{100000}}) {
    SCOPED_TRACE(reserved);
    Trie trie;
    Trie plain;
    trie_reserve(trie, reserved);
    TrieInsertPath path;
    for (int i = 0; i < 3000; ++i) {
      const std::string key = fmt::format("A{}{}-{:03}", static_cast<char>('A' + i / 1000 % 26),
                                          static_cast<char>('A' + i / 100 % 26), i % 1000);
      EXPECT_EQ(trie_insert_absent_bytes(trie, path, as_bytes(key), i + 1u), 0u);
      trie_insert(plain, key, i + 1u);
      if (i % 700 == 0) trie_reserve(trie, reserved);  // again, partway
    }
    EXPECT_EQ(trie.node_count, plain.node_count);
    for (int i = 0; i < 3000; i += 7) {
      const std::string key = fmt::format("A{}{}-{:03}", static_cast<char>('A' + i / 1000 % 26),
                                          static_cast<char>('A' + i / 100 % 26), i % 1000);
      EXPECT_EQ(trie_lookup(trie, key), i + 1u) << key;
    }
  }
}

// A trie's slots live in its arena: a move hands them over, and the trie moved from is an
// empty one that takes new keys.
TEST(Trie, MovedTrieKeepsItsKeysAndLeavesAnEmptyOne) {
  Trie from;
  trie_insert(from, "AAA-001", 3);
  trie_insert(from, "AAB", 4);
  Trie to(std::move(from));
  Trie assigned;
  trie_insert(assigned, "OLD", 1);
  assigned = std::move(to);
  EXPECT_EQ(trie_lookup(assigned, "AAA-001"), 3u);
  EXPECT_EQ(trie_lookup(assigned, "AAB"), 4u);
  EXPECT_EQ(trie_lookup(assigned, "OLD"), 0u);
  for (Trie* left : {&from, &to}) {
    EXPECT_EQ(trie_lookup(*left, "AAA-001"), 0u);
    EXPECT_EQ(left->node_count, 1u);
    const Bytes low = {0x01, 'Z'};
    const Bytes high = {0xFF, 'Z'};
    trie_insert_bytes(*left, low, 5);
    trie_insert_bytes(*left, high, 6);
    EXPECT_EQ(trie_lookup_bytes(*left, low), 5u);
    EXPECT_EQ(trie_lookup_bytes(*left, high), 6u);
    EXPECT_EQ(trie_lookup_bytes(assigned, low), 0u);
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
