// The extra parameters of the accounting base: named values, each with a history of values dated
// by month (0 the opening value, 1..12 the working year) and day, kept in an open-addressing name
// table over stable entry indexes, with their texts in a string pool (string_pool.hpp).
//
// Changes are recorded only while an undo frame is open. Frames nest: each entry's values are
// saved once per frame, at the frame's first change; committing the outermost frame drops the log,
// a rollback puts names, values, the sequence counter, the entries and the pool back as they were
// when the frame began (what the frame added to the pool is dropped, the texts it let go come
// back), so that a request undone leaves no text and no entry behind.
//
// The texts a program's SET and PLUS store are the store's own (StringInterner::try_add_own): one
// value refers to each, so the text a value replaces is let go at once (kept in the log only while
// a frame that began before it was made may need it back), and PLUS grows a text that no one else
// holds where it lies instead of making a new one at every step. image_bytes counts the bytes the
// base image takes for the named entries, so that what programs keep here is bounded by the disk
// the image is written to.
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
#include "shared/stores/string_pool.hpp"
#include "shared/work_meter.hpp"

namespace qor {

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
// An own text made before the frame and let go in it: put back.
struct ExtraUndoTextLetGo {
  std::uint32_t id = 0;
  SharedText text;
};
// A free id, freed before the frame, that an own text took in it: freed again.
struct ExtraUndoIdTaken {
  std::uint32_t id = 0;
};
using ExtraUndoItem = std::variant<ExtraUndoSavedValues, ExtraUndoAdded, ExtraUndoRemovedName,
                                   ExtraUndoTextLetGo, ExtraUndoIdTaken>;

// The entries whose values this frame has already saved in the log, and the pool's size when it
// began: no value saved in the log refers to an id at or above it.
struct ExtraUndoFrame {
  std::unordered_set<std::uint32_t> saved;
  std::uint64_t pool_mark = 0;
};

// Where a frame began: what a rollback returns to.
struct ExtraUndoPosition {
  std::uint64_t log_length = 0;
  std::uint64_t sequence = 0;
  std::uint64_t pool_size = 0;
  std::uint64_t entries = 0;
  std::uint64_t image_bytes = 0;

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
  // The bytes of the named entries in the base image (a value of a month past 12, which the image
  // does not hold, counted as if it did).
  std::uint64_t image_bytes = 0;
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
// new text when the pool is full. The text is shared in the pool; a value it replaces lets its
// own text go.
Status set_extra_value(ExtraStore& store, std::string_view name, std::string_view text,
                       double number, std::uint64_t month, std::int32_t day);
// The same for a text a program's SET or PLUS stores: kept as an own text of the store (its bytes
// shared with the caller's value, not copied; the empty text is the pool's shared one).
Status set_extra_text(ExtraStore& store, std::string_view name, SharedText text,
                      std::uint64_t month, std::int32_t day);
// PLUS of a text where it lies: appends the tail to the own text stored at exactly the month and
// day, when that is the text extra_value_at finds there, no one else holds it and no open frame
// may need it back. False, with nothing changed, otherwise (the caller then joins the texts and
// sets the result).
bool grow_extra_text(ExtraStore& store, std::string_view name, std::string_view tail,
                     std::uint64_t month, std::int32_t day);
// The bytes the base image takes for the extra parameters (their section of it).
std::uint64_t extra_image_bytes(const ExtraStore& store);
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
