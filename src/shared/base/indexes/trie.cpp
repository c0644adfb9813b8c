#include "shared/base/indexes/trie.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "shared/base/indexes/index_key.hpp"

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
  // A new node keeps its one empty slot implicit, so the million leaves of a journal year
  // allocate no slot vector; the slot appears when the node gets its first child.
  if (node.children.empty()) node.children.resize(1);
  if (b < node.lo) {
    node.children.insert(node.children.begin(), static_cast<std::size_t>(node.lo - b), nullptr);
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

namespace {

// The child of `node` for byte `b`, made when missing.
TrieNode* reach_child(Trie& trie, TrieNode* node, Byte b) {
  cover_byte(*node, b);
  TrieNode*& slot = node->children[b - node->lo];
  if (slot == nullptr) {
    slot = &trie.arena.emplace_back();
    slot->lo = b;
    slot->hi = b;
    ++trie.node_count;
  }
  return slot;
}

// Walks down the key, creating the missing nodes; the key must be 1..255 bytes.
TrieNode& reach_node(Trie& trie, BytesView key) {
  TrieNode* node = &trie.root;
  for (const Byte b : key) node = reach_child(trie, node, b);
  return *node;
}

std::uint64_t store_absent(Trie& trie, TrieNode& node, std::uint64_t value) {
  if (node.has_value == 1 && node.value != 0) return node.value;
  node.has_value = 1;
  node.value = value;
  ++trie.insert_count;
  return 0;
}

}  // namespace

void trie_insert_bytes(Trie& trie, BytesView key, std::uint64_t value) {
  check_key_length(key.size());
  // The root is no key's node: an empty key is ignored here as well.
  if (key.empty()) return;
  TrieNode& node = reach_node(trie, key);
  node.has_value = 1;
  node.value = value;
  ++trie.insert_count;
}

std::uint64_t trie_insert_absent_bytes(Trie& trie, BytesView key, std::uint64_t value) {
  check_key_length(key.size());
  if (key.empty()) return 0;
  return store_absent(trie, reach_node(trie, key), value);
}

std::uint64_t trie_insert_absent_bytes(Trie& trie, TrieInsertPath& path, BytesView key,
                                       std::uint64_t value) {
  check_key_length(key.size());
  if (key.empty()) return 0;
  if (path.trie != &trie || path.nodes.empty() || path.nodes.front() != &trie.root) {
    path.trie = &trie;
    path.key.clear();
    path.nodes.assign(1, &trie.root);
  }
  const BytesView last(path.key);
  std::size_t shared = 0;
  const std::size_t most = std::min(last.size(), key.size());
  while (shared < most && last[shared] == key[shared]) ++shared;
  path.key.assign(key);
  path.nodes.resize(shared + 1);
  TrieNode* node = path.nodes.back();
  for (std::size_t at = shared; at < key.size(); ++at) {
    node = reach_child(trie, node, key[at]);
    path.nodes.push_back(node);
  }
  return store_absent(trie, *node, value);
}

// A key over the limit was never stored, so it reads as absent: lookups take keys that clients
// send, and a long one must not end the program.
std::uint64_t trie_lookup(const Trie& trie, std::string_view key) {
  IndexKeyBuffer buf;
  const std::optional<BytesView> bytes = encode_index_key(key, buf);
  return bytes ? trie_lookup_bytes(trie, *bytes) : 0;
}

std::uint64_t trie_lookup_bytes(const Trie& trie, BytesView key) {
  if (key.empty() || key.size() > kMaxIndexKeyBytes) return 0;
  const TrieNode* node = &trie.root;
  for (const Byte b : key) {
    if (b < node->lo || b > node->hi || node->children.empty()) return 0;
    const TrieNode* child = node->children[b - node->lo];
    if (child == nullptr) return 0;
    node = child;
  }
  return node->has_value == 1 ? node->value : 0;
}

}  // namespace qor
