#include "shared/posting/kind_paths.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <utility>

#include "shared/stores/seeded_hash.hpp"

namespace qor {
namespace {

static_assert(std::endian::native == std::endian::little, "a level's words keep its first bytes");

constexpr std::size_t kFirstSlots = 64;
constexpr std::size_t kLevelField = 26;  // a CasArr level: its length byte and 25 bytes
constexpr std::size_t kMaxLevelBytes = 25;
constexpr std::size_t kWords = KindPathMemory::kLevelWords;
// The longest key: four words a level.
using PathKey = std::array<std::uint64_t, kJournalCasLevels * kWords>;

// The bytes of a word at `from` that lie within the first `size` bytes of the level.
constexpr std::uint64_t kept_bytes(std::size_t size, std::size_t from) {
  const std::size_t keep = size - from;
  return keep >= 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * keep)) - 1;
}

// Appends the words of a level field to `out`: its length byte and bytes, eight a word, the
// bytes past them zero (a field of 1 to 8 bytes is one word, of 25 bytes four). The first word
// holds the length, so two levels of other lengths never give the same words. Reads only the
// field; the hash folds each word in (the seed keeps a client who writes the journal from
// choosing paths that collide; the memory's bound caps the rest).
inline std::size_t append_level(const Byte* field, std::uint64_t* out, std::uint64_t& hash) {
  const std::size_t size = 1 + std::min<std::size_t>(field[0], kMaxLevelBytes);
  std::uint64_t first = 0;
  std::memcpy(&first, field, 8);
  if (size <= 8) {
    // Most names: one word.
    out[0] = first & kept_bytes(size, 0);
    hash = (hash ^ out[0]) * 0x9E3779B97F4A7C15ULL;
    hash ^= hash >> 29;
    return 1;
  }
  std::size_t words = 0;
  for (std::size_t from = 0; from < size; from += 8, ++words) {
    std::uint64_t word = 0;
    // The last word has two bytes of the field; the others eight (sizes the compiler knows).
    if (from + 8 <= kLevelField) {
      std::memcpy(&word, field + from, 8);
    } else {
      std::memcpy(&word, field + from, kLevelField - 24);
    }
    word &= kept_bytes(size, from);
    out[words] = word;
    hash = (hash ^ word) * 0x9E3779B97F4A7C15ULL;
    hash ^= hash >> 29;
  }
  return words;
}

// Keys of a word or two: a loop of compares costs less than a call of memcmp.
inline bool same_words(const std::uint64_t* a, const std::uint64_t* b, std::size_t words) {
  for (std::size_t i = 0; i < words; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

}  // namespace

std::size_t KindPathMemory::probe(const std::uint64_t* key, std::size_t words,
                                  std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const Slot& slot = slots_[i];
    if (!slot.used) return i;
    if (slot.hash == hash && slot.words == words &&
        same_words(key, words_.data() + slot.key_at, words)) {
      return i;
    }
  }
}

// The fields of levels 1..12 lie one after another from `field` on.
std::optional<KindPathMemory::Reached> KindPathMemory::find_from(const Byte* field) const {
  std::uint64_t hash = seed_;
  // The root alone as a kind: a path of no levels.
  if (depths_ & 1u) {
    const Slot& slot = slots_[probe(nullptr, 0, hash)];
    if (slot.used) return slot.reached;
  }
  const int deepest = std::bit_width(depths_) - 1;
  PathKey key;
  std::size_t words = 0;
  for (int levels = 1; levels <= deepest; ++levels, field += kLevelField) {
    words += append_level(field, key.data() + words, hash);
    if ((depths_ & (1u << levels)) == 0) continue;
    const Slot& slot = slots_[probe(key.data(), words, hash)];
    if (slot.used) return slot.reached;
  }
  return std::nullopt;
}

void KindPathMemory::remember(const JournalRecord& record, int levels, Reached reached) {
  if (levels < 0 || levels > kJournalCasLevels) return;
  if (slots_.empty()) {
    seed_ = fresh_hash_seed();
    level_offset_ =
        static_cast<std::size_t>(record.cas_level_field(1).data() - record.bytes().data());
    slots_.assign(kFirstSlots, Slot{});
  }
  if (used_ == kMaxPaths) {
    // Start afresh rather than grow without bound: a journal spells its kinds a few ways.
    slots_.assign(kFirstSlots, Slot{});
    words_.clear();
    used_ = 0;
    depths_ = 0;
  }
  if (2 * (used_ + 1) > slots_.size()) grow();
  PathKey key;
  std::size_t words = 0;
  std::uint64_t hash = seed_;
  const Byte* field = record.bytes().data() + level_offset_;
  for (int level = 1; level <= levels; ++level, field += kLevelField) {
    words += append_level(field, key.data() + words, hash);
  }
  Slot& slot = slots_[probe(key.data(), words, hash)];
  if (slot.used) return;
  slot = Slot{hash, static_cast<std::uint32_t>(words_.size()), static_cast<std::uint16_t>(words),
              true, reached};
  words_.insert(words_.end(), key.begin(), key.begin() + static_cast<std::ptrdiff_t>(words));
  ++used_;
  depths_ |= static_cast<std::uint16_t>(1u << levels);
}

void KindPathMemory::grow() {
  std::vector<Slot> old = std::exchange(slots_, std::vector<Slot>(slots_.size() * 2));
  const std::size_t mask = slots_.size() - 1;
  for (const Slot& slot : old) {
    if (!slot.used) continue;
    std::size_t i = slot.hash & mask;
    while (slots_[i].used) i = (i + 1) & mask;
    slots_[i] = slot;
  }
}

}  // namespace qor
