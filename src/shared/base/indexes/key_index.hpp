// Hash index from Cp866 keys of 1 to 255 bytes, compared exactly, to a 64-bit value and an
// optional byte text; the EXTRD.DAT records are indexed with it and the base image saves it.
// A value of 0 makes an entry count as absent: entries are never removed, they are set to 0.
// Lookups allocate nothing but the copy of the text they return. A key longer than 255 bytes
// given to an insert is a broken invariant of the caller and ends the program; nothing else fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/bytes.hpp"

namespace qor {

struct KeyIndexEntry {
  Bytes key;                  // 1 to 255 bytes
  std::optional<Bytes> text;  // kept with the key
  std::uint64_t value = 0;    // 0: the entry counts as absent
};

// What a lookup finds.
struct KeyIndexHit {
  std::uint64_t value = 0;
  std::optional<Bytes> text;

  bool operator==(const KeyIndexHit&) const = default;
};

// One element of the ordered listing.
struct KeyIndexItem {
  std::string key;  // decoded from Cp866
  std::uint64_t value = 0;
  std::optional<Bytes> text;

  bool operator==(const KeyIndexItem&) const = default;
};

// Open addressing with one control byte per slot, probed in groups of 16. The slot order means
// nothing; key_index_entries sorts.
struct KeyIndex {
  std::vector<Byte> control;  // 0xFF: empty slot; otherwise the top 7 bits of the entry's hash
  std::vector<KeyIndexEntry> slots;
  std::uint64_t entry_count = 0;   // entries held, zero-valued ones included
  std::uint64_t insert_count = 0;  // completed inserts, new keys and replacements alike
};

// Inserts or replaces the entry of the Cp866 bytes of `key`; an empty key changes nothing.
void key_index_insert(KeyIndex& index, std::string_view key, std::uint64_t value,
                      std::optional<Bytes> text);
void key_index_insert_bytes(KeyIndex& index, BytesView key, std::uint64_t value,
                            std::optional<Bytes> text);
// Absent for an empty key, a key without entry, or an entry whose value is 0.
std::optional<KeyIndexHit> key_index_lookup(const KeyIndex& index, std::string_view key);
std::optional<KeyIndexHit> key_index_lookup_bytes(const KeyIndex& index, BytesView key);
// Every entry with a value other than 0, in ascending order of the key bytes (a prefix first).
std::vector<KeyIndexItem> key_index_entries(const KeyIndex& index);
// Drops every entry and sets the insert count to 0.
void key_index_clear(KeyIndex& index);

}  // namespace qor
