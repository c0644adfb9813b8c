/*
 * Maps byte strings to 64-bit values through nodes whose child slots span only the byte range
 * lo..hi they have needed so far. The string forms encode the key into a local buffer and hand the
 * bytes on. Lookup answers 0 for an absent key, so a stored 0 reads the same as no entry.
 */
#include "shared/indexes/trie.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "shared/indexes/index_key.hpp"

namespace qor {
namespace {

void check_key_length(std::size_t length) {
  if (length > kMaxIndexKeyBytes) panic_index_key_too_long();
}

BytesView encode_key(std::string_view key, IndexKeyBuffer& buf) {
  const std::optional<BytesView> bytes = encode_index_key(key, buf);
  if (!bytes) panic_index_key_too_long();
  return *bytes;
}

// Widens the node's slot range so that it covers `b`; existing slots keep their bytes.
void cover_byte(TrieNode& node, Byte b) {
  if (b < node.lo) {
    // With slots for 5..7 and b = 2, six slots are made and the old three move up by three, giving
    // 2..7. Only the pointers move; the child nodes stay where they are.
    std::vector<std::unique_ptr<TrieNode>> widened(node.children.size() + (node.lo - b));
    std::move(node.children.begin(), node.children.end(), widened.begin() + (node.lo - b));
    node.children = std::move(widened);
    node.lo = b;
  } else if (b > node.hi) {
    node.children.resize(static_cast<std::size_t>(b - node.lo) + 1);
    node.hi = b;
  }
}

}  // namespace

Trie::Trie() {
  root.children.resize(256);
  root.lo = 0;
  root.hi = 255;
}

Trie trie_new() { return Trie(); }

void trie_insert(Trie& trie, std::string_view key, std::uint64_t value) {
  IndexKeyBuffer buf;
  const BytesView bytes = encode_key(key, buf);
  if (bytes.empty()) return;
  trie_insert_bytes(trie, bytes, value);
}

void trie_insert_bytes(Trie& trie, BytesView key, std::uint64_t value) {
  check_key_length(key.size());
  // The root is no key's node: an empty key is ignored here as well.
  if (key.empty()) return;
  TrieNode* node = &trie.root;
  for (const Byte b : key) {
    cover_byte(*node, b);
    std::unique_ptr<TrieNode>& slot = node->children[b - node->lo];
    if (!slot) {
      slot = std::make_unique<TrieNode>();
      // A new node starts with one empty slot, for the byte that led to it, so its range is never
      // empty when cover_byte measures from lo.
      slot->children.resize(1);
      slot->lo = b;
      slot->hi = b;
      ++trie.node_count;
    }
    node = slot.get();
  }
  // A repeated key overwrites its value, yet still adds to insert_count.
  node->has_value = 1;
  node->value = value;
  ++trie.insert_count;
}

std::uint64_t trie_lookup(const Trie& trie, std::string_view key) {
  IndexKeyBuffer buf;
  return trie_lookup_bytes(trie, encode_key(key, buf));
}

std::uint64_t trie_lookup_bytes(const Trie& trie, BytesView key) {
  check_key_length(key.size());
  if (key.empty()) return 0;
  const TrieNode* node = &trie.root;
  for (const Byte b : key) {
    if (b < node->lo || b > node->hi) return 0;
    const TrieNode* child = node->children[b - node->lo].get();
    if (child == nullptr) return 0;
    node = child;
  }
  // A node that is only a prefix of longer keys has no value and counts as absent.
  return node->has_value == 1 ? node->value : 0;
}

}  // namespace qor
