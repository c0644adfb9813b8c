/*
 * Keeps texts in parallel tables indexed by id (text, hash, kind) and finds the shared ones
 * through an open-addressed table of ids. Interning probes that table first and appends only a new
 * text, while own texts bypass it and reuse ids from a free list. That list can hold stale
 * entries, so the kind of an id decides whether it is free. Truncating and sweeping drop ids and
 * must leave the tables, the slots and the two counters in agreement.
 */
#include "shared/stores/string_pool.hpp"

#include <algorithm>
#include <bit>

#include "shared/error.hpp"
#include "shared/hash.hpp"

namespace qor {
namespace {

// Ids stop short of the slot marker.
constexpr std::uint64_t kMaxPoolTexts = kEmptySlot;

}  // namespace

// Gives the slot that holds the text or else the empty slot where it would go. The loop has no
// other exit, so the table needs a power-of-two length and at least one empty slot.
std::size_t StringInterner::find_slot(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t id = slots_[i];
    // The hash is compared first, so bytes are read only when the hashes agree.
    if (id == kEmptySlot || (hashes_[id] == hash && *texts_[id] == text)) return i;
  }
}

// Refills the slots from the kept hashes alone: shared texts differ from one another, so no bytes
// need comparing. `count` must be a power of two above the number of shared texts.
void StringInterner::rehash(std::size_t count) {
  slots_.assign(count, kEmptySlot);
  const std::size_t mask = count - 1;
  for (std::size_t id = 0; id < texts_.size(); ++id) {
    if (kinds_[id] != Kind::kShared) continue;
    std::size_t i = hashes_[id] & mask;
    while (slots_[i] != kEmptySlot) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(id);
  }
}

// Linear probing without tombstones: the later members of the run move back into the gap unless
// their own home lies after it.
void StringInterner::erase_slot(std::uint32_t id) {
  const std::size_t mask = slots_.size() - 1;
  // The id must be in the table, or this search would not end.
  std::size_t gap = hashes_[id] & mask;
  while (slots_[gap] != id) gap = (gap + 1) & mask;
  for (std::size_t next = (gap + 1) & mask; slots_[next] != kEmptySlot; next = (next + 1) & mask) {
    const std::size_t home = hashes_[slots_[next]] & mask;
    // Distances are taken modulo the length, so a run may wrap. With 16 slots, gap 15 and next 1,
    // a home of 14 gives 3 >= 2 and the id moves; a home of 0 gives 1 >= 2 and it stays, since a
    // probe from 0 never passes slot 15 first.
    if (((next - home) & mask) >= ((next - gap) & mask)) {
      slots_[gap] = slots_[next];
      gap = next;
    }
  }
  slots_[gap] = kEmptySlot;
}

std::uint32_t StringInterner::push(SharedText text, Kind kind, std::uint64_t hash) {
  const auto id = static_cast<std::uint32_t>(texts_.size());
  // Counted before the move empties the handle. Callers have already checked that an id is left.
  bytes_ += text->size();
  texts_.push_back(std::move(text));
  hashes_.push_back(hash);
  kinds_.push_back(kind);
  return id;
}

std::optional<std::uint32_t> StringInterner::find(std::string_view text) const {
  // Without slots the mask in find_slot would wrap and index an empty table.
  if (slots_.empty()) return std::nullopt;
  const std::uint32_t id = slots_[find_slot(text, xxh3_64(text))];
  if (id == kEmptySlot) return std::nullopt;
  return id;
}

std::optional<std::uint32_t> StringInterner::try_intern(std::string_view text) {
  const std::uint64_t hash = xxh3_64(text);
  if (!slots_.empty()) {
    const std::uint32_t id = slots_[find_slot(text, hash)];
    if (id != kEmptySlot) return id;
  }
  if (texts_.size() >= kMaxPoolTexts) return std::nullopt;
  // Half full at most, so every probe meets an empty slot.
  if (2 * (shared_ + 1) > slots_.size()) rehash(std::max<std::size_t>(16, slots_.size() * 2));
  const std::uint32_t id = push(make_shared_text(text), Kind::kShared, hash);
  ++shared_;
  // Searched afresh, because growing moves the slots: the ninth shared text turns 16 slots into
  // 32.
  slots_[find_slot(text, hash)] = id;
  return id;
}

std::uint32_t StringInterner::intern(std::string_view text) {
  const auto id = try_intern(text);
  if (!id) panic("слишком много различных строк");
  return *id;
}

std::optional<std::uint32_t> StringInterner::try_add_own(SharedText text) {
  if (!text) text = shared_empty_text();
  // An id released, restored and released again stands in the list twice. The first entry popped
  // makes it own, so the second is skipped.
  while (!free_.empty()) {
    const std::uint32_t id = free_.back();
    free_.pop_back();
    if (id >= kinds_.size() || kinds_[id] != Kind::kFree) continue;  // taken back meanwhile
    bytes_ += text->size();
    texts_[id] = std::move(text);
    kinds_[id] = Kind::kOwn;
    return id;
  }
  if (texts_.size() >= kMaxPoolTexts) return std::nullopt;
  // An own text is never looked up, so its hash is left at 0.
  return push(std::move(text), Kind::kOwn, 0);
}

SharedText StringInterner::release_own(std::uint32_t id) {
  if (!is_own(id)) panic("идентификатор строки вне пула строк");
  SharedText text = std::move(texts_[id]);
  bytes_ -= text->size();
  kinds_[id] = Kind::kFree;
  free_.push_back(id);
  return text;
}

void StringInterner::restore_own(std::uint32_t id, SharedText text) {
  if (id >= kinds_.size() || kinds_[id] != Kind::kFree || !text) {
    panic("идентификатор строки вне пула строк");
  }
  bytes_ += text->size();
  texts_[id] = std::move(text);
  kinds_[id] = Kind::kOwn;
}

bool StringInterner::grow_own(std::uint32_t id, std::string_view tail) {
  if (!is_own(id) || texts_[id].use_count() != 1) return false;
  // The value alone holds the text while it grows, so the join grows it where it lies.
  ExprValue grown(std::move(texts_[id]));
  grown.append_text(tail);
  texts_[id] = std::move(grown).take_shared_text();
  bytes_ += tail.size();
  return true;
}

void StringInterner::truncate(std::size_t size) {
  if (size >= texts_.size()) return;
  // The slots go before the tables are cut, since erase_slot reads the hashes of every id in the
  // run, including ids about to be dropped.
  for (std::size_t id = texts_.size(); id-- > size;) {
    if (kinds_[id] == Kind::kShared) {
      erase_slot(static_cast<std::uint32_t>(id));
      --shared_;
    }
    if (texts_[id]) bytes_ -= texts_[id]->size();
  }
  texts_.resize(size);
  hashes_.resize(size);
  kinds_.resize(size);
  std::erase_if(free_, [size](std::uint32_t id) { return id >= size; });
  // A request that added many texts and was undone hands their tables back.
  if (slots_.size() > 64 && slots_.size() > 8 * (shared_ + 1)) {
    // With 128 slots and 10 shared texts, 128 > 88 holds and the table shrinks to bit_ceil(44) =
    // 64.
    rehash(std::max<std::size_t>(16, std::bit_ceil(4 * (shared_ + 1))));
  }
  if (texts_.capacity() > 2 * texts_.size() + 1024) {
    texts_.shrink_to_fit();
    hashes_.shrink_to_fit();
    kinds_.shrink_to_fit();
    free_.shrink_to_fit();
  }
}

std::vector<std::uint32_t> StringInterner::sweep(const std::vector<bool>& live) {
  std::vector<std::uint32_t> renamed(texts_.size(), kEmptySlot);
  std::size_t kept = 0;
  shared_ = 0;
  bytes_ = 0;
  for (std::size_t id = 0; id < texts_.size(); ++id) {
    // Ids past the end of `live` count as unmarked. Flags {1, 0, 1} over three texts in use give
    // {0, kEmptySlot, 1}.
    if (id >= live.size() || !live[id] || kinds_[id] == Kind::kFree) continue;
    renamed[id] = static_cast<std::uint32_t>(kept);
    bytes_ += texts_[id]->size();
    if (kinds_[id] == Kind::kShared) ++shared_;
    // `kept` never passes `id`, so moving forward overwrites no text still to be visited.
    texts_[kept] = std::move(texts_[id]);
    hashes_[kept] = hashes_[id];
    kinds_[kept] = kinds_[id];
    ++kept;
  }
  texts_.resize(kept);
  hashes_.resize(kept);
  kinds_.resize(kept);
  free_.clear();
  texts_.shrink_to_fit();
  hashes_.shrink_to_fit();
  kinds_.shrink_to_fit();
  free_.shrink_to_fit();
  // The slots still hold old ids, so they are rebuilt once the tables and `shared_` are final.
  rehash(std::max<std::size_t>(16, std::bit_ceil(4 * (shared_ + 1))));
  return renamed;
}

const SharedText& StringInterner::shared_text(std::uint32_t id) const {
  if (id >= texts_.size() || !texts_[id]) panic("идентификатор строки вне пула строк");
  return texts_[id];
}

std::uint32_t intern_string(StringInterner& pool, std::string_view text) {
  return pool.intern(text);
}

}  // namespace qor
