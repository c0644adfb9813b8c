// Byte trie: Cp866 keys of 1 to 255 bytes, compared exactly, each mapped to a 64-bit value; the
// operation keys of the journal are indexed with it. An absent key reads as 0, so a stored 0 is
// indistinguishable from no key. Keys are never removed one by one. A key longer than 255 bytes
// given to an insert is a broken invariant of the caller and ends the program; a lookup of one
// reads as absent. Nothing else fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

// A slot holds nothing (0), a child node (its address), or a key that ends there and goes no
// further (its value shifted left by one, with the low bit set). Such leaves are most of the
// keys of a journal, so a million keys cost a tenth as many nodes; a leaf becomes a node when a
// longer key passes through it.
using TrieSlot = std::uintptr_t;

// The slots of one node, kept in the trie's arena: `size` slots from `items`, room for
// `capacity`. Growing moves them to a larger place in the arena.
struct TrieSlots {
  TrieSlot* items = nullptr;
  std::uint16_t count = 0;
  std::uint16_t capacity = 0;

  std::size_t size() const { return count; }
  bool empty() const { return count == 0; }
  TrieSlot& operator[](std::size_t i) { return items[i]; }
  const TrieSlot& operator[](std::size_t i) const { return items[i]; }
};

struct TrieNode {
  // One slot per byte from `lo` to `hi`; slot i is for byte lo + i. A node that never had a
  // child holds no slots: its single empty slot is implicit.
  TrieSlots children;
  std::uint64_t value = 0;  // its value (0 while has_value is 0)
  Byte has_value = 0;       // a key ends at this node
  Byte lo = 0;
  Byte hi = 0;
};

// The nodes and slots of a trie, in chunks that never move, so that nodes keep their addresses;
// a chunk is taken from the allocator without being filled, so room reserved and never used
// costs no memory the system has to hand over.
struct TrieArena {
  std::vector<std::vector<TrieNode>> chunks;
  std::size_t next_chunk = 1024;  // nodes in the next chunk
  std::vector<std::unique_ptr<TrieSlot[]>> slot_chunks;
  std::size_t slots_used = 0;  // of the last slot chunk
  std::size_t slots_room = 0;  // size of the last slot chunk
  std::size_t next_slot_chunk = 1024;
};

struct Trie {
  Trie();  // the same empty trie as trie_new
  // The root's slots live in the arena, so a move hands them over and leaves the source an
  // empty trie whose root has no slots yet.
  Trie(Trie&& other) noexcept;
  Trie& operator=(Trie&& other) noexcept;
  Trie(const Trie&) = delete;
  Trie& operator=(const Trie&) = delete;

  TrieNode root;                   // covers every byte 0..255 from the start
  std::uint64_t node_count = 1;    // nodes, the root included (a leaf in a slot counts as one)
  std::uint64_t insert_count = 0;  // completed inserts, replacements included
  TrieArena arena;                 // every node but the root
};

Trie trie_new();
// Readies room for about `keys` more keys of the journal's shape, so that an index build takes
// its memory in one piece sized from the month files; nothing else changes.
void trie_reserve(Trie& trie, std::uint64_t keys);
// The child node of `node` for byte `b`; null when the slot is empty or holds a leaf.
const TrieNode* trie_child_node(const TrieNode& node, Byte b);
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
  // nodes[i]: the node after the first i bytes of `key`, for every i below its length (the last
  // byte's slot may hold a leaf, which is no node).
  std::vector<TrieNode*> nodes;
};
// trie_insert_absent_bytes, walking only the bytes after those `key` shares with the path's key.
std::uint64_t trie_insert_absent_bytes(Trie& trie, TrieInsertPath& path, BytesView key,
                                       std::uint64_t value);
// The value under the Cp866 bytes of `key`; 0 when absent, when the key is empty or longer than
// 255 bytes. Allocates nothing.
std::uint64_t trie_lookup(const Trie& trie, std::string_view key);
std::uint64_t trie_lookup_bytes(const Trie& trie, BytesView key);

}  // namespace qor
