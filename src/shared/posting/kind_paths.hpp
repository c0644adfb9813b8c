// The operation kinds a rebuild has already reached, keyed by the whole path's level bytes: a
// record whose first levels are the bytes of a remembered path reaches the same kind without a
// step through the tree. Kinds interleave in a journal, so a memory of the last step per node
// misses at most levels, and a key per level costs a string built and hashed at each of them.
//
// Only paths of plain names are remembered (no level starting with "#", "<", ">" or "?"): such a
// walk depends on nothing but the bytes of its levels and the kinds tree, and changes nothing but
// the node and the level it ends at. The memory belongs to one posting context, which never sees
// the kinds compiled again; it holds a bounded number of paths and starts afresh when full.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "shared/base/records/journal_record.hpp"

namespace qor {

class KindPathMemory {
 public:
  // Where a remembered path ends: the node of its kind and the first level after the path.
  struct Reached {
    std::uint32_t node = 0;
    std::uint32_t next_level = 1;
  };

  // The kind the record's first levels lead to, when a path of them is remembered.
  std::optional<Reached> find(const JournalRecord& record) const {
    if (depths_ == 0) return std::nullopt;
    return find_from(record.bytes().data() + level_offset_);
  }
  // Remembers that levels 1..`levels` of the record (plain names, 0..12 of them) lead to `reached`.
  void remember(const JournalRecord& record, int levels, Reached reached);
  std::size_t size() const { return used_; }

  // The paths kept before the memory starts afresh.
  static constexpr std::size_t kMaxPaths = 1024;
  // A level of a key: its length byte and at most 25 bytes in one to four words, the bytes past
  // its length zero, so that a level is compared a word at a time whatever its field holds after.
  static constexpr std::size_t kLevelWords = 4;

 private:
  struct Slot {
    std::uint64_t hash = 0;
    std::uint32_t key_at = 0;  // in words_
    std::uint16_t words = 0;
    bool used = false;
    Reached reached;
  };

  std::optional<Reached> find_from(const Byte* first_level) const;
  std::size_t probe(const std::uint64_t* key, std::size_t words, std::uint64_t hash) const;
  void grow();

  std::uint64_t seed_ = 0;        // drawn at the first path remembered
  std::size_t level_offset_ = 0;  // of level 1's field in a record
  std::uint16_t depths_ = 0;      // bit d: a path of d levels is remembered
  std::vector<Slot> slots_;       // a power of two long, at most half full; none before the first
  std::size_t used_ = 0;
  std::vector<std::uint64_t> words_;  // the keys, kLevelWords a level
};

}  // namespace qor
