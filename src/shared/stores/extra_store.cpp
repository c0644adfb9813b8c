#include "shared/stores/extra_store.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <span>
#include <utility>

#include "shared/error.hpp"
#include "shared/hash.hpp"
#include "shared/stores/image_sizes.hpp"

namespace qor {
namespace {

// Entry indexes stop short of the two slot markers.
constexpr std::uint64_t kMaxEntries = kDeletedSlot;
constexpr std::size_t kMinNameSlots = 16;

}  // namespace

// ---- name slots ----

namespace {

const std::string& entry_name(const ExtraStore& store, std::uint32_t index) {
  if (index >= store.entries.size()) panic("индекс экстрапараметра вне списка экстрапараметров");
  static const std::string kNone;
  const auto& name = store.entries[index].name;
  return name ? *name : kNone;
}

void rebuild_name_slots(ExtraStore& store) {
  std::uint64_t named = 0;
  for (const ExtraEntry& e : store.entries) named += e.name.has_value();
  const std::size_t count = std::max(kMinNameSlots, std::bit_ceil(4 * named + 4));
  store.name_slots.assign(count, kEmptySlot);
  const std::size_t mask = count - 1;
  for (std::size_t index = 0; index < store.entries.size(); ++index) {
    const ExtraEntry& e = store.entries[index];
    if (!e.name) continue;
    std::size_t i = xxh3_64(*e.name) & mask;
    while (store.name_slots[i] != kEmptySlot) i = (i + 1) & mask;
    store.name_slots[i] = static_cast<std::uint32_t>(index);
  }
  store.occupied = store.live = named;
}

// Drops the entry's name from the slots (the entry keeps it).
void remove_name_slot(ExtraStore& store, std::uint32_t index) {
  const std::size_t count = store.name_slots.size();
  if (count == 0) return;
  const std::size_t mask = count - 1;
  std::size_t i = xxh3_64(entry_name(store, index)) & mask;
  for (std::size_t step = 0; step < count; ++step, i = (i + 1) & mask) {
    const std::uint32_t slot = store.name_slots[i];
    if (slot == kEmptySlot) return;
    if (slot == index) {
      store.name_slots[i] = kDeletedSlot;
      --store.live;
      return;
    }
  }
}

std::vector<ExtraValue>& as_array(ExtraValues& values) {
  if (auto* one = std::get_if<ExtraValue>(&values)) {
    const ExtraValue v = *one;
    values = std::vector<ExtraValue>{v};
  }
  return std::get<std::vector<ExtraValue>>(values);
}

}  // namespace

std::optional<std::uint32_t> find_extra_name(const ExtraStore& store, std::string_view name) {
  const std::size_t count = store.name_slots.size();
  if (count == 0) return std::nullopt;
  const std::size_t mask = count - 1;
  std::size_t i = xxh3_64(name) & mask;
  for (std::size_t step = 0; step < count; ++step, i = (i + 1) & mask) {
    const std::uint32_t slot = store.name_slots[i];
    if (slot == kEmptySlot) return std::nullopt;
    if (slot == kDeletedSlot) continue;
    if (entry_name(store, slot) == name && store.entries[slot].name) return slot;
  }
  return std::nullopt;
}

void build_extra_name_index(ExtraStore& store, std::uint32_t entry) {
  if (store.name_slots.size() < 2 * (store.occupied + 1)) {
    rebuild_name_slots(store);
    return;
  }
  const std::size_t mask = store.name_slots.size() - 1;
  std::size_t i = xxh3_64(entry_name(store, entry)) & mask;
  while (store.name_slots[i] != kEmptySlot && store.name_slots[i] != kDeletedSlot) {
    i = (i + 1) & mask;
  }
  if (store.name_slots[i] == kEmptySlot) ++store.occupied;
  store.name_slots[i] = entry;
  ++store.live;
}

// ---- values ----

std::span<const ExtraValue> extra_values(const ExtraEntry& entry) {
  if (const auto* one = std::get_if<ExtraValue>(&entry.values)) return {one, 1};
  return std::get<std::vector<ExtraValue>>(entry.values);
}

namespace {

// The bytes of a named entry in the image's section of the extra parameters.
std::uint64_t entry_image_bytes(std::size_t name, std::size_t count, bool lone,
                                std::uint64_t text_bytes) {
  return image_size::extra_entry(name, count, lone, text_bytes);
}

bool is_lone(std::span<const ExtraValue> values) {
  return values.size() == 1 && values[0].month == 0;
}

std::uint64_t entry_image_bytes(const ExtraStore& store, const ExtraEntry& e) {
  if (!e.name) return 0;
  const std::span<const ExtraValue> values = extra_values(e);
  std::uint64_t text_bytes = 0;
  for (const ExtraValue& v : values) text_bytes += store.pool.text(v.text).size();
  return entry_image_bytes(e.name->size(), values.size(), is_lone(values), text_bytes);
}

// Keeps image_bytes in step with a change of one entry.
template <class Change>
void change_entry(ExtraStore& store, std::uint32_t index, Change change) {
  const std::uint64_t before = entry_image_bytes(store, store.entries[index]);
  change(store.entries[index]);
  store.image_bytes = store.image_bytes - before + entry_image_bytes(store, store.entries[index]);
}

// The ids from the pool mark of the innermost open frame on were made inside it: no value saved
// in the log refers to them.
bool made_in_open_frame(const ExtraStore& store, std::uint32_t id) {
  return store.undo_frames.empty() || id >= store.undo_frames.back().pool_mark;
}

// A value no longer refers to the text: an own text is let go, kept in the log only while a
// frame that began before it was made may restore a value that refers to it.
void let_go(ExtraStore& store, std::uint32_t id) {
  if (!store.pool.is_own(id)) return;
  SharedText text = store.pool.release_own(id);
  if (!made_in_open_frame(store, id)) {
    store.undo_log.push_back(ExtraUndoTextLetGo{id, std::move(text)});
  }
}

std::optional<std::uint32_t> take_own(ExtraStore& store, SharedText text) {
  const std::size_t size = store.pool.size();
  const std::optional<std::uint32_t> id = store.pool.try_add_own(std::move(text));
  // An id freed before the frame began must be free again when it is undone.
  if (id && *id < size && !made_in_open_frame(store, *id)) {
    store.undo_log.push_back(ExtraUndoIdTaken{*id});
  }
  return id;
}

void let_go_texts(ExtraStore& store, std::span<const ExtraValue> values) {
  std::vector<std::uint32_t> ids;
  for (const ExtraValue& v : values) {
    if (store.pool.is_own(v.text)) ids.push_back(v.text);
  }
  for (const std::uint32_t id : ids) let_go(store, id);
}

// The value a set at the month and day replaces: the single value of that date, or the first
// value of the month in stored order when it is of that day.
ExtraValue* value_to_replace(ExtraEntry& entry, std::uint8_t month, std::int32_t day) {
  if (auto* one = std::get_if<ExtraValue>(&entry.values)) {
    return one->month == month && one->day == day ? one : nullptr;
  }
  auto& array = std::get<std::vector<ExtraValue>>(entry.values);
  const auto same_month = std::find_if(array.begin(), array.end(),
                                       [&](const ExtraValue& v) { return v.month == month; });
  return same_month != array.end() && same_month->day == day ? &*same_month : nullptr;
}

// Puts the value at its month and day in the named entry, over the value of that date; the text
// of the value it replaces is let go.
void place_value(ExtraStore& store, std::uint32_t index, const ExtraValue& value) {
  save_extra_undo(store, index);
  ExtraEntry& e = store.entries[index];
  const std::uint64_t bytes = store.pool.text(value.text).size();
  if (ExtraValue* old = value_to_replace(e, value.month, value.day)) {
    const std::uint32_t replaced = old->text;
    store.image_bytes = store.image_bytes - store.pool.text(replaced).size() + bytes;
    old->number = value.number;
    old->text = value.text;
    if (replaced != value.text) let_go(store, replaced);
    return;
  }
  // The bytes of an entry grow with its texts alike in both forms, so one more value changes
  // them by what it brings and by the change of form, whatever the other values hold.
  const std::span<const ExtraValue> before = extra_values(e);
  const std::size_t name = e.name->size();
  const std::size_t count = before.size();
  store.image_bytes = store.image_bytes - entry_image_bytes(name, count, is_lone(before), 0) +
                      entry_image_bytes(name, count + 1, count == 0 && value.month == 0, bytes);
  std::vector<ExtraValue>& array = as_array(e.values);
  const auto same_month = std::find_if(array.begin(), array.end(),
                                       [&](const ExtraValue& v) { return v.month == value.month; });
  if (same_month == array.end()) {
    array.push_back(value);
  } else {
    array.insert(same_month, value);
  }
}

// The entry of the name a value at the month is set in (none: a new one), or why the value
// cannot be set; asked before anything changes.
Result<std::optional<std::uint32_t>> entry_to_set(const ExtraStore& store, std::string_view name,
                                                  std::uint64_t month) {
  if (month > 255) return fail("неверный месяц экстрапараметра", ErrorKind::kInvalidData);
  const std::optional<std::uint32_t> found = find_extra_name(store, name);
  if (!found && store.entries.size() >= kMaxEntries &&
      (!store.undo_frames.empty() || store.free_list.empty())) {
    return fail("слишком много экстрапараметров", ErrorKind::kInvalidData);
  }
  return found;
}

Status full_pool() { return fail("слишком много различных строк", ErrorKind::kInvalidData); }

void store_value(ExtraStore& store, const std::optional<std::uint32_t>& found,
                 std::string_view name, const ExtraValue& value) {
  if (found) {
    place_value(store, *found, value);
    return;
  }
  const auto sequence = static_cast<std::uint32_t>(store.next_sequence++);
  const std::uint32_t index = add_extra_entry(store, std::string(name), value, sequence);
  if (!store.undo_frames.empty()) {
    store.undo_frames.back().saved.insert(index);
    store.undo_log.push_back(ExtraUndoAdded{index});
  }
}

// Frees the entry and lets its own texts go; a rollback that undoes the entry only frees it, since
// it takes back the texts of the frame itself and sets the byte count as it was.
void free_entry(ExtraStore& store, std::uint32_t entry, bool undoing) {
  if (entry >= store.entries.size()) panic("индекс экстрапараметра вне списка экстрапараметров");
  ExtraEntry& e = store.entries[entry];
  if (!undoing) store.image_bytes -= entry_image_bytes(store, e);
  ExtraValues values = std::exchange(e.values, std::vector<ExtraValue>{});
  e.name.reset();
  store.free_list.push_back(entry);
  if (undoing) return;
  if (const auto* one = std::get_if<ExtraValue>(&values)) {
    let_go_texts(store, std::span<const ExtraValue>(one, 1));
  } else {
    let_go_texts(store, std::get<std::vector<ExtraValue>>(values));
  }
}

}  // namespace

std::uint32_t add_extra_entry(ExtraStore& store, std::string name, ExtraValues values,
                              std::uint32_t sequence) {
  std::uint32_t index;
  if (store.undo_frames.empty() && !store.free_list.empty()) {
    index = store.free_list.back();
    store.free_list.pop_back();
  } else {
    if (store.entries.size() >= kMaxEntries) panic("слишком много экстрапараметров");
    index = static_cast<std::uint32_t>(store.entries.size());
    store.entries.emplace_back();
  }
  ExtraEntry& e = store.entries[index];
  e.values = std::move(values);
  e.name = std::move(name);
  e.sequence = sequence;
  store.image_bytes += entry_image_bytes(store, e);
  build_extra_name_index(store, index);
  return index;
}

Status set_extra_value(ExtraStore& store, std::string_view name, std::string_view text,
                       double number, std::uint64_t month, std::int32_t day) {
  // Every refusal comes before the first change, so a refused value leaves the store as it was.
  const auto found = entry_to_set(store, name, month);
  if (!found) return fail(found.error());
  const std::optional<std::uint32_t> id = store.pool.try_intern(text);
  if (!id) return full_pool();
  store_value(store, *found, name, ExtraValue{number, day, *id, static_cast<std::uint8_t>(month)});
  return {};
}

Status set_extra_text(ExtraStore& store, std::string_view name, SharedText text,
                      std::uint64_t month, std::int32_t day) {
  if (!text || text->empty()) return set_extra_value(store, name, "", kNoNumber, month, day);
  const auto found = entry_to_set(store, name, month);
  if (!found) return fail(found.error());
  const std::optional<std::uint32_t> id = take_own(store, std::move(text));
  if (!id) return full_pool();
  store_value(store, *found, name,
              ExtraValue{kNoNumber, day, *id, static_cast<std::uint8_t>(month)});
  return {};
}

bool grow_extra_text(ExtraStore& store, std::string_view name, std::string_view tail,
                     std::uint64_t month, std::int32_t day) {
  if (month > 255) return false;
  const std::optional<std::uint32_t> found = find_extra_name(store, name);
  if (!found) return false;
  const ExtraValue* value =
      value_to_replace(store.entries[*found], static_cast<std::uint8_t>(month), day);
  // An id made before the innermost frame may be referred to by a value saved in the log, whose
  // text must stay as it was.
  if (value == nullptr || value->number != kNoNumber || !made_in_open_frame(store, value->text) ||
      !store.pool.grow_own(value->text, tail)) {
    return false;
  }
  store.image_bytes += tail.size();
  return true;
}

std::uint64_t extra_image_bytes(const ExtraStore& store) {
  return image_size::kExtraSection + store.image_bytes;
}

std::size_t extra_history_length(const ExtraStore& store, std::string_view name) {
  const auto found = find_extra_name(store, name);
  return found ? extra_values(store.entries[*found]).size() : 0;
}

std::optional<ExtraLookup> extra_value_at(const ExtraStore& store, std::string_view name,
                                          std::uint64_t month, std::int32_t day) {
  const auto found = find_extra_name(store, name);
  if (!found) return std::nullopt;
  // The latest month wins; within a month the first value in stored order whose day fits.
  const ExtraValue* best = nullptr;
  for (const ExtraValue& v : extra_values(store.entries[*found])) {
    if (v.month > month) continue;
    const std::int32_t limit = v.month == month ? day : 31;
    if (v.day > limit) continue;
    if (!best || v.month > best->month) best = &v;
  }
  if (!best) return std::nullopt;
  return ExtraLookup{store.pool.shared_text(best->text), best->number};
}

void clear_extra_month(ExtraStore& store, std::uint64_t month) {
  if (month > 255) return;  // no value can carry it
  const auto m = static_cast<std::uint8_t>(month);
  const auto of_month = [m](const ExtraValue& v) { return v.month == m; };
  for (std::uint32_t i = 0; i < store.entries.size(); ++i) {
    ExtraEntry& e = store.entries[i];
    if (!e.name) continue;
    const auto values = extra_values(e);
    if (std::none_of(values.begin(), values.end(), of_month)) continue;
    save_extra_undo(store, i);
    std::vector<ExtraValue> dropped;
    change_entry(store, i, [&](ExtraEntry& entry) {
      std::vector<ExtraValue>& array = as_array(entry.values);
      std::copy_if(array.begin(), array.end(), std::back_inserter(dropped), of_month);
      std::erase_if(array, of_month);
    });
    let_go_texts(store, dropped);
  }
}

void remove_percent_extras(ExtraStore& store, WorkMeter& meter) {
  for (std::uint32_t i = 0; i < store.entries.size() && meter.charge(); ++i) {
    ExtraEntry& e = store.entries[i];
    if (!e.name || e.name->size() < 2 || !e.name->ends_with(" %")) continue;
    remove_name_slot(store, i);
    if (store.undo_frames.empty()) {
      free_extra_entry(store, i);
    } else {
      // The values stay, unnamed, until the frames end: a rollback names them again.
      store.image_bytes -= entry_image_bytes(store, e);
      store.undo_log.push_back(ExtraUndoRemovedName{i, std::move(*e.name)});
      e.name.reset();
      store.pending_free.push_back(i);
    }
  }
}

void free_extra_entry(ExtraStore& store, std::uint32_t entry) { free_entry(store, entry, false); }

// ---- undo frames ----

void save_extra_undo(ExtraStore& store, std::uint32_t entry) {
  if (store.undo_frames.empty()) return;
  if (!store.undo_frames.back().saved.insert(entry).second) return;
  store.undo_log.push_back(ExtraUndoSavedValues{entry, store.entries[entry].values});
}

ExtraUndoPosition begin_extra_frame(ExtraStore& store) {
  store.undo_frames.push_back(ExtraUndoFrame{{}, store.pool.size()});
  return {store.undo_log.size(), store.next_sequence, store.pool.size(), store.entries.size(),
          store.image_bytes};
}

void commit_extra_frame(ExtraStore& store) {
  if (store.undo_frames.empty()) {
    clear_extra_undo_log(store);
    return;
  }
  ExtraUndoFrame taken = std::move(store.undo_frames.back());
  store.undo_frames.pop_back();
  if (store.undo_frames.empty()) {
    clear_extra_undo_log(store);
    return;
  }
  // The log already holds these entries' state from before the inner frame.
  store.undo_frames.back().saved.merge(taken.saved);
}

namespace {

void undo_item(ExtraStore& store, ExtraUndoItem& item) {
  if (auto* saved = std::get_if<ExtraUndoSavedValues>(&item)) {
    store.entries[saved->entry].values = std::move(saved->values);
  } else if (auto* added = std::get_if<ExtraUndoAdded>(&item)) {
    if (store.entries[added->entry].name) remove_name_slot(store, added->entry);
    free_entry(store, added->entry, true);
  } else if (auto* removed = std::get_if<ExtraUndoRemovedName>(&item)) {
    store.entries[removed->entry].name = std::move(removed->name);
    build_extra_name_index(store, removed->entry);
  } else if (auto* let_go = std::get_if<ExtraUndoTextLetGo>(&item)) {
    store.pool.restore_own(let_go->id, std::move(let_go->text));
  } else {
    (void)store.pool.release_own(std::get<ExtraUndoIdTaken>(item).id);
  }
}

// The entries a frame added lie after its start, since a new name takes no free entry while a
// frame is open; its rollback has freed them, and they go with their share of the tables.
void drop_entries_from(ExtraStore& store, std::uint64_t count) {
  if (store.entries.size() <= count) return;
  for (std::uint64_t i = count; i < store.entries.size(); ++i) {
    if (store.entries[i].name) panic("журнал отмены экстрапараметров не соответствует хранилищу");
  }
  store.entries.resize(count);
  const auto added = [count](std::uint32_t i) { return i >= count; };
  std::erase_if(store.free_list, added);
  std::erase_if(store.pending_free, added);
  if (store.entries.capacity() > 2 * count + 1024) store.entries.shrink_to_fit();
  const bool oversized =
      store.name_slots.size() > kMinNameSlots && store.name_slots.size() > 8 * (store.live + 1);
  if (oversized || store.occupied > 2 * store.live + kMinNameSlots) rebuild_name_slots(store);
}

}  // namespace

void rollback_extra(ExtraStore& store, const ExtraUndoPosition& position) {
  while (store.undo_log.size() > position.log_length) {
    ExtraUndoItem item = std::move(store.undo_log.back());
    store.undo_log.pop_back();
    undo_item(store, item);
  }
  store.next_sequence = position.sequence;
  drop_entries_from(store, position.entries);
  store.pool.truncate(position.pool_size);
  store.image_bytes = position.image_bytes;
  if (!store.undo_frames.empty()) store.undo_frames.pop_back();
  if (store.undo_frames.empty()) clear_extra_undo_log(store);
}

void clear_extra_undo_log(ExtraStore& store) {
  store.undo_log.clear();
  // The log of a large request is not kept for the next one.
  if (store.undo_log.capacity() > 4096) std::vector<ExtraUndoItem>().swap(store.undo_log);
  if (store.pending_free.empty()) return;
  // An entry can be pending twice, or already freed by the undo of its Added item; freeing it
  // again would hand one entry to two names.
  std::unordered_set<std::uint32_t> done(store.free_list.begin(), store.free_list.end());
  for (const std::uint32_t i : store.pending_free) {
    if (!store.entries[i].name && done.insert(i).second) free_extra_entry(store, i);
  }
  store.pending_free.clear();
}

}  // namespace qor
