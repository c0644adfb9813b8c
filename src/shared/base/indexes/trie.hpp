// Byte trie: Cp866 keys of 1 to 255 bytes, compared exactly, each mapped to a 64-bit value; the
// operation keys of the journal are indexed with it. An absent key reads as 0, so a stored 0 is
// indistinguishable from no key. Keys are never removed one by one. A key longer than 255 bytes
// given to an insert is a broken invariant of the caller and ends the program; a lookup of one
// reads as absent. Nothing else fails.
#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

// The three bytes sit together after the value, so a node takes 40 bytes instead of 48: the
// million leaves of a journal year are most of the index's memory, and of a start-up's page faults.
struct TrieNode {
  // One slot per byte from `lo` to `hi`; slot i is the child for byte lo + i. The nodes are
  // owned by the trie's arena, so a million keys cost no allocation per node. A node that never
  // had a child holds no slot vector: its single empty slot is implicit.
  std::vector<TrieNode*> children;
  std::uint64_t value = 0;  // its value (0 while has_value is 0)
  Byte has_value = 0;       // a key ends at this node
  Byte lo = 0;
  Byte hi = 0;
};
static_assert(sizeof(TrieNode) <= sizeof(std::vector<TrieNode*>) + 16);

struct Trie {
  Trie();  // the same empty trie as trie_new
  Trie(Trie&&) = default;
  Trie& operator=(Trie&&) = default;
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  TrieNode root;                   // covers every byte 0..255 from the start
  std::uint64_t node_count = 1;    // nodes, the root included
  std::uint64_t insert_count = 0;  // completed inserts, replacements included
  std::deque<TrieNode> arena;      // every node but the root; a deque keeps their addresses
};

Trie trie_new();
// Stores `value` under the Cp866 bytes of `key`, replacing an earlier value; an empty key is
// ignored.
void trie_insert(Trie& trie, std::string_view key, std::uint64_t value);
void trie_insert_bytes(Trie& trie, BytesView key, std::uint64_t value);
// Stores `value` under `key` only when the key reads as absent, in one walk; gives the value the
// key had (0 when it was stored now). Index builds use it to refuse duplicate keys.
std::uint64_t trie_insert_absent_bytes(Trie& trie, BytesView key, std::uint64_t value);

// The nodes of the key inserted last, so that the next insert starts where the two keys part
// instead of at the root. The keys of a month file come in rising order and share one shape
// ("AAA-001", "AAA-002", ...), so most inserts of an index build walk one byte or two. A path
// belongs to one trie; given another one (or the same one moved) it starts again at the root.
struct TrieInsertPath {
  const Trie* trie = nullptr;
  Bytes key;                     // the key inserted last
  std::vector<TrieNode*> nodes;  // nodes[i]: the node after the first i bytes of `key`
};
// trie_insert_absent_bytes, walking only the bytes after those `key` shares with the path's key.
std::uint64_t trie_insert_absent_bytes(Trie& trie, TrieInsertPath& path, BytesView key,
                                       std::uint64_t value);
// The value under the Cp866 bytes of `key`; 0 when absent, when the key is empty or longer than
// 255 bytes. Allocates nothing.
std::uint64_t trie_lookup(const Trie& trie, std::string_view key);
std::uint64_t trie_lookup_bytes(const Trie& trie, BytesView key);

}  // namespace qor
