#include "shared/base/indexes/trie.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <optional>
#include <utility>

#include "platform/memory.hpp"
#include "shared/base/indexes/index_key.hpp"

namespace qor {
namespace {

static_assert(std::endian::native == std::endian::little, "the first differing byte is the lowest");

// Slot arrays start with room for ten: the digits under an operation number's prefix are the
// common case, and growing one slot at a time would reallocate them four times each.
constexpr std::size_t kFirstSlots = 10;
// A value this large cannot sit in a slot beside its tag bit; its key gets a node instead.
constexpr std::uint64_t kLeafValueLimit = std::uint64_t{1} << 63;

void check_key_length(std::size_t length) {
  if (length > kMaxIndexKeyBytes) panic_index_key_too_long();
}

BytesView encode_key(std::string_view key, IndexKeyBuffer& buf) {
  const std::optional<BytesView> bytes = encode_index_key(key, buf);
  if (!bytes) panic_index_key_too_long();
  return *bytes;
}

bool is_leaf(TrieSlot slot) { return (slot & 1) != 0; }
std::uint64_t leaf_value(TrieSlot slot) { return static_cast<std::uint64_t>(slot >> 1); }
TrieSlot leaf_of(std::uint64_t value) { return static_cast<TrieSlot>((value << 1) | 1); }
TrieNode* node_of(TrieSlot slot) { return reinterpret_cast<TrieNode*>(slot); }
TrieSlot slot_of(TrieNode* node) { return reinterpret_cast<TrieSlot>(node); }

// How many bytes `a` and `b` share from their start, at most `most`: eight and then four at a
// time, since most keys of a build share all but their last byte or two with the one before.
std::size_t shared_prefix(const Byte* a, const Byte* b, std::size_t most) {
  std::size_t at = 0;
  for (; at + 8 <= most; at += 8) {
    std::uint64_t x = 0;
    std::uint64_t y = 0;
    std::memcpy(&x, a + at, 8);
    std::memcpy(&y, b + at, 8);
    if (x != y) return at + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
  }
  if (at + 4 <= most) {
    std::uint32_t x = 0;
    std::uint32_t y = 0;
    std::memcpy(&x, a + at, 4);
    std::memcpy(&y, b + at, 4);
    if (x != y) return at + static_cast<std::size_t>(std::countr_zero(x ^ y)) / 8;
    at += 4;
  }
  while (at < most && a[at] == b[at]) ++at;
  return at;
}

// `count` zeroed slots from the arena.
TrieSlot* take_slots(TrieArena& arena, std::size_t count) {
  if (arena.slots_room - arena.slots_used < count) {
    const std::size_t room = std::max(count, arena.next_slot_chunk);
    arena.slot_chunks.push_back(std::make_unique_for_overwrite<TrieSlot[]>(room));
    arena.slots_used = 0;
    arena.slots_room = room;
    // Later chunks grow, so a trie of millions of keys is a few dozen pieces.
    arena.next_slot_chunk = std::max(arena.next_slot_chunk, arena.slot_chunks.size() * 1024);
  }
  TrieSlot* slots = arena.slot_chunks.back().get() + arena.slots_used;
  arena.slots_used += count;
  std::fill_n(slots, count, TrieSlot{0});
  return slots;
}

// Gives `node` room for `count` slots, keeping those it has at the same indexes; the old place
// stays unused in the arena (growth doubles, so that waste stays below what is in use).
void make_room(TrieArena& arena, TrieNode& node, std::size_t count) {
  TrieSlots& slots = node.children;
  if (count <= slots.capacity) return;
  const std::size_t capacity =
      std::min<std::size_t>(256, std::max({count, kFirstSlots, std::size_t{slots.capacity} * 2}));
  TrieSlot* items = take_slots(arena, capacity);
  std::copy_n(slots.items, slots.count, items);
  slots.items = items;
  slots.capacity = static_cast<std::uint16_t>(capacity);
}

// Widens the node's slot range so that it covers `b`; existing slots keep their bytes.
void cover_byte(TrieArena& arena, TrieNode& node, Byte b) {
  TrieSlots& slots = node.children;
  // A node that never had a child keeps its one empty slot implicit; the slot appears when the
  // node gets its first child.
  if (slots.empty()) {
    make_room(arena, node, 1);
    slots.count = 1;
  }
  if (b < node.lo) {
    const std::size_t more = static_cast<std::size_t>(node.lo - b);
    make_room(arena, node, slots.count + more);
    std::copy_backward(slots.items, slots.items + slots.count, slots.items + slots.count + more);
    std::fill_n(slots.items, more, TrieSlot{0});
    slots.count = static_cast<std::uint16_t>(slots.count + more);
    node.lo = b;
  } else if (b > node.hi) {
    const std::size_t count = static_cast<std::size_t>(b - node.lo) + 1;
    make_room(arena, node, count);
    std::fill(slots.items + slots.count, slots.items + count, TrieSlot{0});
    slots.count = static_cast<std::uint16_t>(count);
    node.hi = b;
  }
}

TrieNode* new_node(Trie& trie, Byte b) {
  TrieArena& arena = trie.arena;
  if (arena.chunks.empty() || arena.chunks.back().size() == arena.chunks.back().capacity()) {
    arena.chunks.emplace_back().reserve(arena.next_chunk);
    // Later chunks grow, so a trie of millions of keys is a few dozen pieces.
    arena.next_chunk = std::max<std::size_t>(arena.next_chunk, arena.chunks.size() * 1024);
  }
  TrieNode& node = arena.chunks.back().emplace_back();
  node.lo = b;
  node.hi = b;
  return &node;
}

// The slot of `node` for byte `b`, the range widened to cover it.
TrieSlot& slot_for(Trie& trie, TrieNode& node, Byte b) {
  cover_byte(trie.arena, node, b);
  return node.children[b - node.lo];
}

// The child node of `node` for byte `b`, made when missing; a leaf there becomes a node that
// keeps its value.
TrieNode* reach_child(Trie& trie, TrieNode* node, Byte b) {
  TrieSlot& slot = slot_for(trie, *node, b);
  if (slot == 0) {
    TrieNode* child = new_node(trie, b);
    ++trie.node_count;
    // new_node never touches `node`, so `slot` still refers into its slots.
    slot = slot_of(child);
    return child;
  }
  if (!is_leaf(slot)) return node_of(slot);
  TrieNode* child = new_node(trie, b);
  child->has_value = 1;
  child->value = leaf_value(slot);
  slot = slot_of(child);
  return child;
}

// The node after all bytes of `key` but the last; the key must be 1..255 bytes.
TrieNode* reach_parent(Trie& trie, BytesView key) {
  TrieNode* node = &trie.root;
  for (std::size_t at = 0; at + 1 < key.size(); ++at) node = reach_child(trie, node, key[at]);
  return node;
}

// Stores `value` under byte `b` of `parent`: replacing when `replace`, else only when the key
// reads as absent. Gives the value the key had when it was kept (0 when stored now).
std::uint64_t store(Trie& trie, TrieNode& parent, Byte b, std::uint64_t value, bool replace) {
  TrieSlot& slot = slot_for(trie, parent, b);
  if (slot != 0 && !is_leaf(slot)) {
    TrieNode& node = *node_of(slot);
    if (!replace && node.has_value == 1 && node.value != 0) return node.value;
    node.has_value = 1;
    node.value = value;
  } else {
    if (!replace && slot != 0 && leaf_value(slot) != 0) return leaf_value(slot);
    if (slot == 0) ++trie.node_count;
    if (value < kLeafValueLimit) {
      slot = leaf_of(value);
    } else {
      TrieNode* node = new_node(trie, b);
      node->has_value = 1;
      node->value = value;
      slot = slot_of(node);
    }
  }
  ++trie.insert_count;
  return 0;
}

}  // namespace

Trie::Trie() {
  make_room(arena, root, 256);
  root.children.count = 256;
  root.lo = 0;
  root.hi = 255;
}

Trie::Trie(Trie&& other) noexcept { *this = std::move(other); }

Trie& Trie::operator=(Trie&& other) noexcept {
  if (this == &other) return *this;
  root = std::exchange(other.root, TrieNode{});
  node_count = std::exchange(other.node_count, 1);
  insert_count = std::exchange(other.insert_count, 0);
  arena = std::exchange(other.arena, TrieArena{});
  return *this;
}

Trie trie_new() { return Trie(); }

void trie_reserve(Trie& trie, std::uint64_t keys) {
  // Keys of the journal's shape share all but their last byte ten by ten, and their leaves sit
  // in the slots: about one node for every nine keys.
  const std::uint64_t nodes = keys / 9 + 16;
  std::vector<std::vector<TrieNode>>& chunks = trie.arena.chunks;
  const std::size_t room = chunks.empty() ? 0 : chunks.back().capacity() - chunks.back().size();
  if (room < nodes) {
    std::vector<TrieNode>& chunk = chunks.emplace_back();
    chunk.reserve(static_cast<std::size_t>(nodes));
    platform::prefer_large_pages(chunk.data(), chunk.capacity() * sizeof(TrieNode));
  }
  // Nine keys of a node fill its ten slots; the letter levels above them grow a little more.
  TrieArena& arena = trie.arena;
  const std::uint64_t slots = nodes * 12;
  if (arena.slots_room - arena.slots_used < slots) {
    arena.slot_chunks.push_back(std::make_unique_for_overwrite<TrieSlot[]>(slots));
    arena.slots_used = 0;
    arena.slots_room = static_cast<std::size_t>(slots);
    platform::prefer_large_pages(arena.slot_chunks.back().get(),
                                 arena.slots_room * sizeof(TrieSlot));
  }
}

const TrieNode* trie_child_node(const TrieNode& node, Byte b) {
  if (b < node.lo || b > node.hi || node.children.empty()) return nullptr;
  const TrieSlot slot = node.children[b - node.lo];
  return slot == 0 || is_leaf(slot) ? nullptr : node_of(slot);
}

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
  (void)store(trie, *reach_parent(trie, key), key.back(), value, true);
}

std::uint64_t trie_insert_absent_bytes(Trie& trie, BytesView key, std::uint64_t value) {
  check_key_length(key.size());
  if (key.empty()) return 0;
  return store(trie, *reach_parent(trie, key), key.back(), value, false);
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
  const std::size_t shared =
      shared_prefix(last.data(), key.data(), std::min(last.size(), key.size()));
  // The nodes after the shared bytes stay, as far as the path holds them and the new key needs
  // them (all its bytes but the last).
  const std::size_t keep = std::min({shared, key.size() - 1, path.nodes.size() - 1});
  path.key.assign(key);
  path.nodes.resize(keep + 1);
  TrieNode* node = path.nodes.back();
  for (std::size_t at = keep; at + 1 < key.size(); ++at) {
    node = reach_child(trie, node, key[at]);
    path.nodes.push_back(node);
  }
  return store(trie, *node, key.back(), value, false);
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
  for (std::size_t at = 0; at < key.size(); ++at) {
    const Byte b = key[at];
    if (b < node->lo || b > node->hi || node->children.empty()) return 0;
    const TrieSlot slot = node->children[b - node->lo];
    if (slot == 0) return 0;
    if (is_leaf(slot)) return at + 1 == key.size() ? leaf_value(slot) : 0;
    node = node_of(slot);
  }
  return node->has_value == 1 ? node->value : 0;
}

}  // namespace qor
