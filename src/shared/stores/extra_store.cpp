#include "shared/stores/extra_store.hpp"

#include <algorithm>
#include <bit>
#include <utility>

#include "shared/error.hpp"
#include "shared/hash.hpp"

namespace qor {
namespace {

// Ids and entry indexes stop short of the two slot markers.
constexpr std::uint64_t kMaxPoolTexts = kEmptySlot;
constexpr std::uint64_t kMaxEntries = kDeletedSlot;
constexpr std::size_t kMinNameSlots = 16;

}  // namespace

// ---- StringInterner ----

std::size_t StringInterner::find_slot(std::string_view text, std::uint64_t hash) const {
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint32_t id = slots_[i];
    if (id == kEmptySlot || *texts_[id] == text) return i;
  }
}

void StringInterner::grow() {
  const std::size_t count = std::max<std::size_t>(16, slots_.size() * 2);
  slots_.assign(count, kEmptySlot);
  const std::size_t mask = count - 1;
  for (std::size_t id = 0; id < texts_.size(); ++id) {
    std::size_t i = xxh3_64(*texts_[id]) & mask;
    while (slots_[i] != kEmptySlot) i = (i + 1) & mask;
    slots_[i] = static_cast<std::uint32_t>(id);
  }
}

std::optional<std::uint32_t> StringInterner::find(std::string_view text) const {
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
  if (2 * (texts_.size() + 1) > slots_.size()) grow();
  const auto id = static_cast<std::uint32_t>(texts_.size());
  texts_.push_back(make_shared_text(text));
  slots_[find_slot(text, hash)] = id;
  return id;
}

std::uint32_t StringInterner::intern(std::string_view text) {
  const auto id = try_intern(text);
  if (!id) panic("слишком много различных строк");
  return *id;
}

const SharedText& StringInterner::shared_text(std::uint32_t id) const {
  if (id >= texts_.size()) panic("идентификатор строки вне пула строк");
  return texts_[id];
}

std::uint32_t intern_string(StringInterner& pool, std::string_view text) {
  return pool.intern(text);
}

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
  build_extra_name_index(store, index);
  return index;
}

Status set_extra_value(ExtraStore& store, std::string_view name, std::string_view text,
                       double number, std::uint64_t month, std::int32_t day) {
  // Every refusal comes before the first change, so a refused value leaves the store as it was.
  if (month > 255) return fail("неверный месяц экстрапараметра", ErrorKind::kInvalidData);
  const std::optional<std::uint32_t> found = find_extra_name(store, name);
  if (!found && store.entries.size() >= kMaxEntries &&
      (!store.undo_frames.empty() || store.free_list.empty())) {
    return fail("слишком много экстрапараметров", ErrorKind::kInvalidData);
  }
  const std::optional<std::uint32_t> interned = store.pool.try_intern(text);
  if (!interned) return fail("слишком много различных строк", ErrorKind::kInvalidData);
  const std::uint32_t id = *interned;
  const ExtraValue value{number, day, id, static_cast<std::uint8_t>(month)};

  if (found) {
    save_extra_undo(store, *found);
    ExtraValues& values = store.entries[*found].values;
    if (auto* one = std::get_if<ExtraValue>(&values);
        one && one->month == value.month && one->day == day) {
      one->number = number;
      one->text = id;
      return {};
    }
    std::vector<ExtraValue>& array = as_array(values);
    const auto same_month = std::find_if(
        array.begin(), array.end(), [&](const ExtraValue& v) { return v.month == value.month; });
    if (same_month == array.end()) {
      array.push_back(value);
    } else if (same_month->day == day) {
      same_month->number = number;
      same_month->text = id;
    } else {
      array.insert(same_month, value);
    }
    return {};
  }

  const auto sequence = static_cast<std::uint32_t>(store.next_sequence++);
  const std::uint32_t index = add_extra_entry(store, std::string(name), value, sequence);
  if (!store.undo_frames.empty()) {
    store.undo_frames.back().saved.insert(index);
    store.undo_log.push_back(ExtraUndoAdded{index});
  }
  return {};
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
    std::vector<ExtraValue>& array = as_array(e.values);
    std::erase_if(array, of_month);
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
      store.undo_log.push_back(ExtraUndoRemovedName{i, std::move(*e.name)});
      e.name.reset();
      store.pending_free.push_back(i);
    }
  }
}

void free_extra_entry(ExtraStore& store, std::uint32_t entry) {
  if (entry >= store.entries.size()) panic("индекс экстрапараметра вне списка экстрапараметров");
  ExtraEntry& e = store.entries[entry];
  e.name.reset();
  e.values = std::vector<ExtraValue>{};
  store.free_list.push_back(entry);
}

// ---- undo frames ----

void save_extra_undo(ExtraStore& store, std::uint32_t entry) {
  if (store.undo_frames.empty()) return;
  if (!store.undo_frames.back().saved.insert(entry).second) return;
  store.undo_log.push_back(ExtraUndoSavedValues{entry, store.entries[entry].values});
}

ExtraUndoPosition begin_extra_frame(ExtraStore& store) {
  store.undo_frames.emplace_back();
  return {store.undo_log.size(), store.next_sequence};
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
    free_extra_entry(store, added->entry);
  } else {
    auto& removed = std::get<ExtraUndoRemovedName>(item);
    store.entries[removed.entry].name = std::move(removed.name);
    build_extra_name_index(store, removed.entry);
  }
}

}  // namespace

void rollback_extra(ExtraStore& store, const ExtraUndoPosition& position) {
  while (store.undo_log.size() > position.log_length) {
    ExtraUndoItem item = std::move(store.undo_log.back());
    store.undo_log.pop_back();
    undo_item(store, item);
  }
  store.next_sequence = position.sequence;
  if (!store.undo_frames.empty()) store.undo_frames.pop_back();
  if (store.undo_frames.empty()) clear_extra_undo_log(store);
}

void clear_extra_undo_log(ExtraStore& store) {
  store.undo_log.clear();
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
