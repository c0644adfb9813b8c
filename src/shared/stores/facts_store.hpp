// The facts of the accounting base: dated records of values, held in two flat arrays (one header
// per fact, in the order the facts were appended; one 64-bit value word per value), with their own
// string pool, the fact prototypes, the state of the facts statements, and the value index that
// lets a statement walk only the facts holding a given value in a given field.
//
// Value word (FactValue), 64 bits:
//   upper 32 bits 0x7FF40000   a text: the lower 32 bits are its id in the store's pool
//   0x7FF8000000000000         the number of a field without a number (also what a number whose
//                              upper 32 bits are 0x7FF40000 is stored as)
//   anything else              an IEEE-754 double
// Fact header (FactHeader): sequence u64 (never renumbered), year, month, day (i32), first value
// u32 (position in the value array), value count u16, kind u8 (first Cp866 byte of a non-empty
// text first value, else 0), live u8 (0 once erased). The value slices of successive headers
// follow each other; every operation keeps that layout.
//
// Changes are logged only while a transaction is open; transactions nest over one undo log, and a
// rollback puts headers, values, live flags and the pool back as they were at its mark: the texts
// the undone appends brought into the pool are dropped with them, so an undone request leaves no
// text behind. The texts of facts a cut or a compaction dropped go too, by a sweep of the pool
// once no transaction is open, when they were more than half of its bytes (a sweep renumbers the
// texts, so the value index and everything compiled against the pool are made anew). text_words and
// text_word_bytes count the texts of the values as the base image writes them (once for every value
// that refers to one), so that the image's size is known without a walk of the store. The store
// owns no file (FACTS.B, FACTS.E and the base image are read and written elsewhere) and has no
// locks: it belongs to the engine thread. An append that would pass a limit of the store is refused
// with its Russian message and changes nothing; a header whose values lie outside the value array
// stops the program.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "shared/error.hpp"
#include "shared/expr_value.hpp"
#include "shared/stores/extra_store.hpp"
#include "shared/work_meter.hpp"

namespace qor {

using FactValue = std::uint64_t;

inline constexpr FactValue kFactTextTag = 0x7FF4000000000000ULL;
inline constexpr FactValue kFactNoValue = 0x7FF8000000000000ULL;
inline constexpr std::uint64_t kMaxFactValues = 65535;         // values of one fact
inline constexpr std::uint64_t kMaxFactWords = 0xFFFFFFFFULL;  // value words of the store

// The kind of the facts posting keeps of every posting, which the standard reports read: a
// client's program may read them but neither add, change nor erase one.
inline constexpr std::string_view kPostingFactKind = "ta";

inline bool is_fact_text(FactValue word) { return (word >> 32) == (kFactTextTag >> 32); }
inline FactValue fact_text_word(std::uint32_t id) { return kFactTextTag + id; }
inline std::uint32_t fact_text_id(FactValue word) { return static_cast<std::uint32_t>(word); }
// The word a number is stored as: its bits, unless they would read as a text.
FactValue fact_number_word(double number);
double fact_word_number(FactValue word);

struct FactHeader {
  std::uint64_t sequence = 0;
  std::int32_t year = 0;
  std::int32_t month = 0;
  std::int32_t day = 0;
  std::uint32_t first_value = 0;
  std::uint16_t value_count = 0;
  std::uint8_t kind = 0;
  std::uint8_t live = 1;

  bool operator==(const FactHeader&) const = default;
};

// Per fact name (the first word) the labels of its fields.
using FactPrototypes = std::vector<std::vector<std::string>>;

// The pool's size before the append: the texts it brought lie from there on.
struct FactsUndoAppended {
  std::uint64_t pool_size = 0;
};
struct FactsUndoCut {
  std::uint64_t position = 0;
  std::vector<FactHeader> headers;
  std::vector<FactValue> values;
};
struct FactsUndoErased {
  std::uint64_t position = 0;
};
struct FactsUndoCompacted {
  std::vector<FactHeader> headers;
  std::vector<FactValue> values;
};
using FactsUndoEntry =
    std::variant<FactsUndoAppended, FactsUndoCut, FactsUndoErased, FactsUndoCompacted>;

// ---- value index ----

// A key of the value index: a value's position within its fact and its normalised word.
struct FactIndexKey {
  std::uint32_t field = 0;
  FactValue word = 0;

  bool operator==(const FactIndexKey&) const = default;
};
struct FactIndexKeyHash {
  std::size_t operator()(const FactIndexKey& key) const;
};

struct FactIndexSlice {
  FactValue word = 0;
  std::uint32_t field = 0;
  std::uint32_t start = 0;
  std::uint32_t count = 0;
};

struct FactValueIndex {
  std::vector<FactIndexSlice> keys;      // by field, then word as unsigned
  std::vector<std::uint32_t> positions;  // each key's fact positions, ascending
  std::unordered_map<FactIndexKey, std::vector<std::uint32_t>, FactIndexKeyHash> delta;
  std::uint64_t facts_at_build = 0;
  std::uint64_t valid_base = 0;  // base positions at or above it are gone
  std::uint64_t delta_postings = 0;
};

// Two ascending lists, every base position below every delta position.
struct FactPositions {
  std::span<const std::uint32_t> base;
  std::span<const std::uint32_t> delta;
};

// A finite non-zero number with its mantissa cut toward zero to 39 bits; zero, infinities and
// NaNs unchanged.
double quantize_fact_number(double x);
// The key word of a stored value word: texts unchanged, -0 as +0, finite numbers quantised.
FactValue fact_key_word(FactValue word);

// ---- store ----

struct FactsStore {
  bool has_current = false;
  std::uint64_t current = 0;
  bool has_field_fact = false;
  std::uint64_t field_fact = 0;
  std::vector<FactHeader> headers;
  std::vector<FactValue> values;
  StringInterner pool;
  std::uint64_t text_words = 0;       // values that are texts
  std::uint64_t text_word_bytes = 0;  // the bytes of their texts, each value counted
  FactPrototypes prototypes;
  std::vector<FactsUndoEntry> undo_log;
  std::vector<std::uint32_t> selection;
  std::optional<FactValueIndex> value_index;
  // Counts the changes of the facts and of their index (appends, cuts, rollbacks, rebuilds; not
  // erasures, which only clear live flags), so that what was derived from them can tell that it
  // still holds.
  std::uint64_t changes = 0;
  // Whether the dates of the facts never go down from one fact to the next, as found when the
  // count of changes was `dates_checked`: a range of dates is then found by halving.
  std::optional<std::uint64_t> dates_checked;
  bool dates_ascending = false;
  std::int64_t position = -1;
  std::int64_t range_first = -1;
  std::int64_t range_last = -1;
  std::uint64_t match_count = 0;
  std::uint64_t transaction_depth = 0;
  std::uint64_t selection_position = 0;
  std::int32_t last_match_year = 0;
  std::int32_t last_match_month = 0;
  std::int32_t last_match_day = 0;
  std::int32_t current_year = 0;
  std::uint8_t found = 0;
  std::uint8_t buffer_mode = 0;
  // Set by an erasing statement that was to keep the posting facts and met one (left live).
  std::uint8_t erase_refused = 0;
  // Set by a cut or a compaction, whose facts' texts may be held by nothing any more: the pool is
  // swept once no undo log refers to its ids (sweep_facts_pool). cut_text_bytes counts the bytes
  // of the texts their values referred to (each value counted) since the pool was last looked at.
  bool sweep_due = false;
  std::uint64_t cut_text_bytes = 0;
};

// A value of a fact read from the base image: a number word as stored, or a text.
using FactImageValue = std::variant<FactValue, std::string>;

// One fact as the base image writer reads it: its header, its value words and the pool their
// texts are in.
struct FactView : FactHeader {
  std::span<const FactValue> words;
  const StringInterner* pool = nullptr;
};

// Appends a fact of evaluated values (texts interned); gives its position.
Result<std::uint64_t> append_fact(FactsStore& store, std::int32_t year, std::int32_t month,
                                  std::int32_t day, std::span<const ExprValue> values);
// Appends the words as given, with the caller's kind (the FACTS.B reader); texts the caller put
// into the pool itself stay there when the append is undone.
Status append_fact_words(FactsStore& store, std::int32_t year, std::int32_t month, std::int32_t day,
                         std::uint8_t kind, std::span<const FactValue> words);
// Appends a fact as the base image holds it: no undo entry, the value index left alone.
Status append_fact_from_image(FactsStore& store, std::uint64_t sequence, std::int32_t year,
                              std::int32_t month, std::int32_t day, std::uint8_t live,
                              std::uint8_t kind, std::span<const FactImageValue> values);
// A position outside the store stops the program.
FactView fact_view(const FactsStore& store, std::uint64_t position);
// Field x of the field fact: 0 the value count, 1..n a value, otherwise the text "NO ELEM".
ExprValue fact_field(const FactsStore& store, double x);
// Marks a fact erased (logged inside a transaction); a position outside the store stops.
void erase_fact(FactsStore& store, std::uint64_t position);
// Removes every fact from the first one dated on or after the date.
void cut_facts_from(FactsStore& store, std::int32_t year, std::int32_t month, std::int32_t day);
// Keeps only the facts dated before January 1 of the year (month 1 day 0 and below included).
void compact_facts(FactsStore& store, std::int32_t year);

// The bytes the base image takes for the facts (their section of it).
std::uint64_t facts_image_bytes(const FactsStore& store);
// Rebuilds the pool from the texts the values refer to, when a cut or a compaction has left more
// than half of its bytes held by no value and no transaction is open (whose undo log would still
// refer to the old ids); true when it swept. Cuts and compactions ask for it themselves, and the
// end of the outermost transaction after them.
bool sweep_facts_pool(FactsStore& store);

// The mark is the undo-log length; transactions nest.
std::uint64_t begin_facts_transaction(FactsStore& store);
void commit_facts_transaction(FactsStore& store);
void rollback_facts(FactsStore& store, std::uint64_t mark);

// Whether an item of a facts statement is a field label (the next item is then its value).
bool prefer_next_text(const FactsStore& store, std::string_view name, std::string_view text);

// Brings the value index up to date; rebuilds it only when the changes since the last build
// have grown large. A rebuild charges its work to the meter; when the meter ends it, the store is
// left without an index (built again by the next call) and the answer is false.
bool build_fact_value_index(FactsStore& store, WorkMeter& meter);
void index_appended_facts(FactsStore& store, std::uint64_t position);
void index_cut_facts(FactsStore& store, std::uint64_t position);
// The facts whose value at the field position has the key word (already normalised); empty
// lists without an index. The spans live until the index next changes.
FactPositions find_fact_positions(const FactsStore& store, FactValue key_word, std::uint32_t field);

}  // namespace qor
