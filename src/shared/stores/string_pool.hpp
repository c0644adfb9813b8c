// The string pool (StringInterner) that the facts store and the extra-parameter store each keep
// for their texts: a value refers to a text by its 32-bit id. Texts are shared through the run's
// SharedText handles, so a text the pool lets go lives on while a variable still holds it. No
// file, no locks: it belongs to the engine thread like its store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/expr_value.hpp"

namespace qor {

// Stands for "empty slot" in the name table and "no id" in the pool's table.
inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
inline constexpr std::uint32_t kDeletedSlot = 0xFFFFFFFE;

// Dense ids from 0. A shared text is found by its bytes, and every caller that interns the same
// bytes gets its id; it is never taken back while the pool lives, since any number of values may
// refer to it. An own text belongs to the one value that refers to it: it is never found, it may
// grow where it lies while the pool alone holds it, and once let go its id is free until an own
// text takes it again. truncate drops the ids from a size on, which undoes what was added since
// the pool had that size.
class StringInterner {
 public:
  // The id of the text, interning it first when it is new; stops the program when the pool is
  // full.
  std::uint32_t intern(std::string_view text);
  // The same, but a full pool gives nothing instead of stopping (callers that must refuse).
  std::optional<std::uint32_t> try_intern(std::string_view text);
  // The id of a shared text already in the pool; never adds one.
  std::optional<std::uint32_t> find(std::string_view text) const;

  // Takes the text in as an own text (its bytes are not copied), under a free id when there is
  // one; nothing when the pool is full.
  std::optional<std::uint32_t> try_add_own(SharedText text);
  bool is_own(std::uint32_t id) const { return id < kinds_.size() && kinds_[id] == Kind::kOwn; }
  // Takes an own text out: its id is free from then on. Any other id stops the program.
  SharedText release_own(std::uint32_t id);
  // Puts a text taken out back under its id, which must still be free.
  void restore_own(std::uint32_t id, SharedText text);
  // Appends the tail to an own text where it lies; false, with nothing changed, when another
  // holder shares the text (a variable that read it), which must not see it change.
  bool grow_own(std::uint32_t id, std::string_view tail);
  // Drops every id from `size` on and hands back the memory a much larger pool took.
  void truncate(std::size_t size);
  // Keeps only the ids `live` marks (one flag an id), in their order, and lets every other text
  // go; gives each old id its new one (kEmptySlot for a text let go). Every value that refers to
  // the pool must then be given its new id: a store sweeps its pool only when no undo log still
  // refers to the old ids.
  std::vector<std::uint32_t> sweep(const std::vector<bool>& live);

  // Ids given out, the free ones included.
  std::size_t size() const { return texts_.size(); }
  // The bytes of the texts the pool holds.
  std::uint64_t bytes() const { return bytes_; }
  // The text of an id; an id outside the pool or a free one stops the program.
  const SharedText& shared_text(std::uint32_t id) const;
  const std::string& text(std::uint32_t id) const { return *shared_text(id); }
  // Where the pool keeps the handle of an id's text, only to ask the cache for it ahead of
  // reading it; not checked.
  const void* handle_address(std::uint32_t id) const { return texts_.data() + id; }
  // Where the text of an id itself lies, for the same; an id outside the pool is not checked.
  const void* text_address(std::uint32_t id) const { return texts_[id].get(); }

 private:
  enum class Kind : std::uint8_t { kShared, kOwn, kFree };

  std::size_t find_slot(std::string_view text, std::uint64_t hash) const;
  void rehash(std::size_t count);
  void erase_slot(std::uint32_t id);
  std::uint32_t push(SharedText text, Kind kind, std::uint64_t hash);

  std::vector<SharedText> texts_;      // null for a free id
  std::vector<std::uint64_t> hashes_;  // of the shared texts, so that no text is hashed twice
  std::vector<Kind> kinds_;
  std::vector<std::uint32_t> slots_;  // kEmptySlot or the id of a shared text; power-of-two length
  std::vector<std::uint32_t> free_;   // free ids, and some no longer free (skipped when met)
  std::size_t shared_ = 0;
  std::uint64_t bytes_ = 0;
};

// The id of the text, interned when new (StringInterner::intern).
std::uint32_t intern_string(StringInterner& pool, std::string_view text);

}  // namespace qor
