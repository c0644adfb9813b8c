// The extra parameters of the accounting base: named values, each with a history of values dated
// by month (0 the opening value, 1..12 the working year) and day, kept in an open-addressing name
// table over stable entry indexes; and the string pool (StringInterner) that this store and the
// facts store each keep for their texts.
//
// Changes are recorded only while an undo frame is open. Frames nest: each entry's values are
// saved once per frame, at the frame's first change; committing the outermost frame drops the log,
// a rollback puts names, values and the sequence counter back as they were when the frame began.
// Pool texts are never rolled back and pool ids never change.
//
// The store owns no file (EXTRA.B, EXTRA.E and the base image are read and written elsewhere) and
// has no locks: it belongs to the engine thread. A value that a program sets can pass a limit
// (a month above 255, the entry count, the pool size): set_extra_value refuses it with the
// limit's message ("неверный месяц экстрапараметра", "слишком много экстрапараметров",
// "слишком много различных строк") and changes nothing. The other operations are driven by
// the server's own data, where the same limits and broken invariants stop the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "shared/error.hpp"
#include "shared/expr_value.hpp"
#include "shared/work_meter.hpp"

namespace qor {

// Dense ids from 0, never reused; nothing is ever removed.
class StringInterner {
 public:
  // The id of the text, interning it first when it is new; stops the program when the pool is
  // full.
  std::uint32_t intern(std::string_view text);
  // The same, but a full pool gives nothing instead of stopping (callers that must refuse).
  std::optional<std::uint32_t> try_intern(std::string_view text);
  // The id of a text already in the pool; never adds one.
  std::optional<std::uint32_t> find(std::string_view text) const;

  std::size_t size() const { return texts_.size(); }
  // The text of an id; an id outside the pool stops the program.
  const SharedText& shared_text(std::uint32_t id) const;
  const std::string& text(std::uint32_t id) const { return *shared_text(id); }
  // Where the pool keeps the handle of an id's text, only to ask the cache for it ahead of
  // reading it; not checked.
  const void* handle_address(std::uint32_t id) const { return texts_.data() + id; }
  // Where the text of an id itself lies, for the same; an id outside the pool is not checked.
  const void* text_address(std::uint32_t id) const { return texts_[id].get(); }

 private:
  std::size_t find_slot(std::string_view text, std::uint64_t hash) const;
  void grow();

  std::vector<SharedText> texts_;
  std::vector<std::uint32_t> slots_;  // kEmptySlot or an id; power-of-two length
};

std::uint32_t intern_string(StringInterner& pool, std::string_view text);

// Stands for "empty slot" in the name table and "no id" in the pool's table.
inline constexpr std::uint32_t kEmptySlot = 0xFFFFFFFF;
inline constexpr std::uint32_t kDeletedSlot = 0xFFFFFFFE;

struct ExtraValue {
  double number = 0.0;  // kNoNumber for a text value
  std::int32_t day = 0;
  std::uint32_t text = 0;  // pool id; the empty text for a number value
  std::uint8_t month = 0;  // 0 opening value, 1..12 month of the working year

  bool operator==(const ExtraValue&) const = default;
};

// One value held in the entry itself, or a growable array (possibly empty).
using ExtraValues = std::variant<ExtraValue, std::vector<ExtraValue>>;

struct ExtraEntry {
  ExtraValues values = std::vector<ExtraValue>{};
  std::optional<std::string> name;  // absent for a free entry, compared byte for byte
  std::uint32_t sequence = 0;       // creation order
};

struct ExtraUndoSavedValues {
  std::uint32_t entry = 0;
  ExtraValues values;
};
struct ExtraUndoAdded {
  std::uint32_t entry = 0;
};
struct ExtraUndoRemovedName {
  std::uint32_t entry = 0;
  std::string name;
};
using ExtraUndoItem = std::variant<ExtraUndoSavedValues, ExtraUndoAdded, ExtraUndoRemovedName>;

// The entries whose values this frame has already saved in the log.
struct ExtraUndoFrame {
  std::unordered_set<std::uint32_t> saved;
};

// Where a frame began: what a rollback returns to.
struct ExtraUndoPosition {
  std::uint64_t log_length = 0;
  std::uint64_t sequence = 0;

  bool operator==(const ExtraUndoPosition&) const = default;
};

struct ExtraStore {
  std::vector<std::uint32_t> name_slots;  // kEmptySlot, kDeletedSlot or an entry index
  std::uint64_t occupied = 0;             // slots not empty (live and deleted)
  std::uint64_t live = 0;                 // slots holding an entry index
  std::vector<ExtraEntry> entries;        // indexes stay stable
  std::vector<std::uint32_t> free_list;
  StringInterner pool;
  std::vector<ExtraUndoItem> undo_log;
  std::vector<ExtraUndoFrame> undo_frames;
  std::vector<std::uint32_t> pending_free;  // names removed while a frame was open
  std::uint64_t next_sequence = 0;
};

// What a lookup finds: the value's text (from the pool) and its number.
struct ExtraLookup {
  SharedText text;
  double number = 0.0;
};

// Values of an entry as a flat view (the single value or the array).
std::span<const ExtraValue> extra_values(const ExtraEntry& entry);
// How many dated values the name holds (0 for an absent name): what setting or reading one of
// them walks.
std::size_t extra_history_length(const ExtraStore& store, std::string_view name);

// Refused, with nothing changed, for a month above 255, a new name when no entry is left, or a
// new text when the pool is full.
Status set_extra_value(ExtraStore& store, std::string_view name, std::string_view text,
                       double number, std::uint64_t month, std::int32_t day);
// The value valid at the month and day: the newest-first value of the latest month up to
// `month` whose day is not above `day` (31 for earlier months).
std::optional<ExtraLookup> extra_value_at(const ExtraStore& store, std::string_view name,
                                          std::uint64_t month, std::int32_t day);
// Stores a new entry (reusing a free one when no frame is open) and enters its name; the name
// must be absent. Also the base image decoder's way in.
std::uint32_t add_extra_entry(ExtraStore& store, std::string name, ExtraValues values,
                              std::uint32_t sequence);
std::optional<std::uint32_t> find_extra_name(const ExtraStore& store, std::string_view name);
// Enters the name held by the entry into the name slots (growing them when needed).
void build_extra_name_index(ExtraStore& store, std::uint32_t entry);
// Drops every value of the month (before the rebuild posts that month again).
void clear_extra_month(ExtraStore& store, std::uint64_t month);
// Removes the parameters of one run: the names that end in " %". Every entry looked at is
// charged to the meter; when it ends the walk, the entries after it stay (each one is removed
// whole or not at all).
void remove_percent_extras(ExtraStore& store, WorkMeter& meter);
void free_extra_entry(ExtraStore& store, std::uint32_t entry);
void save_extra_undo(ExtraStore& store, std::uint32_t entry);

ExtraUndoPosition begin_extra_frame(ExtraStore& store);
void commit_extra_frame(ExtraStore& store);
void rollback_extra(ExtraStore& store, const ExtraUndoPosition& position);
void clear_extra_undo_log(ExtraStore& store);

}  // namespace qor
