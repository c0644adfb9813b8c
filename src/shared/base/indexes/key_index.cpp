/*
 * Keeps an open-addressed hash table from Cp866 byte keys to values and optional texts. Text keys
 * are encoded first and then take the same path as byte keys: hash, find_slot and, when an insert
 * misses, grow_if_full before place. Searching and placing both go through probe, so they meet a
 * key's slots in the same order. The control and slots vectors run in parallel and must keep the
 * same size, zero or 16 times a power of two.
 */
#include "shared/base/indexes/key_index.hpp"

#include <algorithm>
#include <cstddef>
#include <utility>

#include "shared/base/indexes/index_key.hpp"
#include "shared/encoding.hpp"
#include "shared/error.hpp"
#include "shared/hash.hpp"

namespace qor {
namespace {

constexpr Byte kEmpty = 0xFF;
constexpr std::size_t kGroup = 16;
constexpr std::size_t kNotFound = static_cast<std::size_t>(-1);

// Fixed and unseeded (the keys are the base's own EXTRD.DAT keys), cheap on short keys.
std::uint64_t key_hash(BytesView key) { return xxh3_64(key); }

// The top 7 bits give 0 to 127, so a tag never equals kEmpty; the starting slot comes from the low
// bits instead.
Byte tag_of(std::uint64_t h) { return static_cast<Byte>(h >> 57); }

// Walks the groups from the hash's slot with triangular steps; on a power-of-two table this
// visits every group once. `visit` returns true to stop.
template <class Visit>
void probe(const KeyIndex& index, std::uint64_t h, Visit visit) {
  const std::size_t capacity = index.control.size();
  if (capacity == 0) return;
  const std::size_t mask = capacity - 1;
  std::size_t pos = static_cast<std::size_t>(h) & mask;
  // A group may start at any slot and wraps round the end: with 64 slots and a start at 5, the
  // groups begin at 5, 21, 53 and 37, which together cover the table.
  for (std::size_t step = 0; step < capacity / kGroup; ++step) {
    bool group_has_empty = false;
    for (std::size_t i = 0; i < kGroup; ++i) {
      const std::size_t slot = (pos + i) & mask;
      if (visit(slot)) return;
      group_has_empty |= index.control[slot] == kEmpty;
    }
    // Entries are never removed and place takes the first empty slot on this path, so a key cannot
    // lie beyond a group that still has one.
    if (group_has_empty) return;
    pos = (pos + (step + 1) * kGroup) & mask;
  }
}

std::size_t find_slot(const KeyIndex& index, BytesView key, std::uint64_t h) {
  const Byte tag = tag_of(h);
  std::size_t found = kNotFound;
  probe(index, h, [&](std::size_t slot) {
    // The tag spares most key comparisons, and an empty slot fails it before its key is read.
    if (index.control[slot] == tag && BytesView(index.slots[slot].key) == key) {
      found = slot;
      return true;
    }
    return false;
  });
  return found;
}

void place(KeyIndex& index, KeyIndexEntry entry, std::uint64_t h) {
  std::size_t free_slot = kNotFound;
  probe(index, h, [&](std::size_t slot) {
    if (index.control[slot] != kEmpty) return false;
    free_slot = slot;
    return true;
  });
  // The load limit keeps a free slot in every table, and the probe reaches every group.
  if (free_slot == kNotFound) panic("индекс ключей переполнен");
  index.control[free_slot] = tag_of(h);
  index.slots[free_slot] = std::move(entry);
}

// At most seven eighths of the slots are used, so a miss always meets an empty slot soon.
void grow_if_full(KeyIndex& index) {
  const std::size_t capacity = index.control.size();
  // With 16 slots the 14th entry still fits (14 * 8 = 112 = 16 * 7), while the 15th doubles the
  // table to 32. A capacity of 0 always falls through to the first allocation.
  if ((index.entry_count + 1) * 8 <= capacity * 7) return;
  const std::size_t new_capacity = capacity == 0 ? kGroup : capacity * 2;
  std::vector<Byte> old_control =
      std::exchange(index.control, std::vector<Byte>(new_capacity, kEmpty));
  std::vector<KeyIndexEntry> old_slots =
      std::exchange(index.slots, std::vector<KeyIndexEntry>(new_capacity));
  for (std::size_t i = 0; i < old_control.size(); ++i) {
    if (old_control[i] == kEmpty) continue;
    // Only 7 bits of the hash are stored, so it is computed anew, and before the key is moved
    // away. The entry count stays as it is, since place does not touch it.
    const std::uint64_t h = key_hash(old_slots[i].key);
    place(index, std::move(old_slots[i]), h);
  }
}

}  // namespace

void key_index_insert(KeyIndex& index, std::string_view key, std::uint64_t value,
                      std::optional<Bytes> text) {
  IndexKeyBuffer buf;
  const std::optional<BytesView> bytes = encode_index_key(key, buf);
  if (!bytes) panic_index_key_too_long();
  if (bytes->empty()) return;
  key_index_insert_bytes(index, *bytes, value, std::move(text));
}

void key_index_insert_bytes(KeyIndex& index, BytesView key, std::uint64_t value,
                            std::optional<Bytes> text) {
  if (key.size() > kMaxIndexKeyBytes) panic_index_key_too_long();
  // No entry has an empty key: it could never be looked up.
  if (key.empty()) return;
  const std::uint64_t h = key_hash(key);
  // Entries set to 0 are found here too, so storing such a key again reuses its slot.
  const std::size_t slot = find_slot(index, key, h);
  if (slot != kNotFound) {
    index.slots[slot].value = value;
    index.slots[slot].text = std::move(text);
  } else {
    // Growing moves entries to other slots, so it must come before place picks one.
    grow_if_full(index);
    place(index, KeyIndexEntry{Bytes(key), std::move(text), value}, h);
    ++index.entry_count;
  }
  ++index.insert_count;
}

std::optional<KeyIndexHit> key_index_lookup(const KeyIndex& index, std::string_view key) {
  IndexKeyBuffer buf;
  const std::optional<BytesView> bytes = encode_index_key(key, buf);
  if (!bytes) return std::nullopt;  // too long for any entry
  return key_index_lookup_bytes(index, *bytes);
}

std::optional<KeyIndexHit> key_index_lookup_bytes(const KeyIndex& index, BytesView key) {
  if (key.empty() || index.entry_count == 0) return std::nullopt;
  const std::size_t slot = find_slot(index, key, key_hash(key));
  if (slot == kNotFound || index.slots[slot].value == 0) return std::nullopt;
  const KeyIndexEntry& entry = index.slots[slot];
  return KeyIndexHit{entry.value, entry.text};
}

std::vector<KeyIndexItem> key_index_entries(const KeyIndex& index) {
  std::vector<const KeyIndexEntry*> live;
  // An upper bound, as the entry count includes entries whose value is 0.
  live.reserve(index.entry_count);
  for (std::size_t i = 0; i < index.control.size(); ++i) {
    if (index.control[i] != kEmpty && index.slots[i].value != 0) live.push_back(&index.slots[i]);
  }
  std::sort(live.begin(), live.end(),
            [](const KeyIndexEntry* a, const KeyIndexEntry* b) { return a->key < b->key; });
  std::vector<KeyIndexItem> items;
  items.reserve(live.size());
  for (const KeyIndexEntry* e : live) {
    items.push_back(KeyIndexItem{cp866_to_string(e->key), e->value, e->text});
  }
  return items;
}

void key_index_clear(KeyIndex& index) { index = KeyIndex{}; }

}  // namespace qor
