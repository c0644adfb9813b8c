/*
 * Stores dated facts as two parallel arrays: headers in append order, and one flat array of value
 * words that each header addresses by start and count. A word is either the bits of a number or
 * the id of a text in the shared pool. Changes inside a transaction add entries to an undo log,
 * which rollback_facts replays from the newest back to a mark. Appends, cuts and rollbacks also
 * keep the value index, the text counters and the change counter in step. The pool is swept only
 * when no transaction or undo entry can still refer to old text ids.
 */
#include "shared/stores/facts_store.hpp"

#include <algorithm>
#include <bit>
#include <tuple>
#include <utility>

#include "shared/encoding.hpp"
#include "shared/stores/image_sizes.hpp"

namespace qor {
namespace {

// What fact_field answers when there is no current fact or the field number is out of range.
constexpr std::string_view kNoElem = "NO ELEM";

// The cursor, range and selection refer to facts by position, so operations that remove or restore
// facts must clear them; -1 means no position.
void reset_statement_state(FactsStore& store) {
  store.position = store.range_first = store.range_last = -1;
  store.selection.clear();
  store.selection_position = 0;
  store.has_current = false;
  store.has_field_fact = false;
}

const FactHeader& header_at(const FactsStore& store, std::uint64_t position) {
  if (position >= store.headers.size()) panic("номер факта вне хранилища фактов");
  const FactHeader& h = store.headers[position];
  // The sum is made in 64 bits, so a damaged header cannot wrap around and pass the check.
  if (std::uint64_t{h.first_value} + h.value_count > store.values.size()) {
    panic("значения факта вне массива значений фактов");
  }
  return h;
}

// Refuses what would pass a limit of the store, before anything changes.
Status check_fact_limits(const FactsStore& store, std::size_t count) {
  // The first limit bounds the whole store, the second a single fact. finish_append relies on both
  // when it narrows the start to 32 bits and the count to 16.
  if (store.values.size() + count > kMaxFactWords) return fail("слишком много полей фактов");
  if (count > kMaxFactValues) return fail("слишком много полей факта");
  return {};
}

std::uint64_t next_sequence(const FactsStore& store) {
  // Numbering continues from the last header, so numbers freed by a cut at the end are given out
  // again: after a cut back to sequence 7 the next fact gets 8.
  return store.headers.empty() ? 1 : store.headers.back().sequence + 1;
}

// Adds the text values among the words to the counts the image's size is read from, or takes
// them away.
void count_text_words(FactsStore& store, std::span<const FactValue> words, bool add) {
  // Each use of a text is counted, not each distinct text: a 4-byte text in three values adds 3
  // words and 12 bytes. The ids are looked up in the pool, so words must be subtracted before
  // their texts are truncated or renamed.
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  for (const FactValue word : words) {
    if (!is_fact_text(word)) continue;
    ++count;
    bytes += store.pool.text(fact_text_id(word)).size();
  }
  if (add) {
    store.text_words += count;
    store.text_word_bytes += bytes;
  } else {
    store.text_words -= count;
    store.text_word_bytes -= bytes;
  }
}

void recount_text_words(FactsStore& store) {
  store.text_words = store.text_word_bytes = 0;
  count_text_words(store, store.values, true);
}

std::span<const FactValue> values_from(const FactsStore& store, std::size_t first) {
  // The span points into the value array and dies with the next append or resize.
  return std::span<const FactValue>(store.values).subspan(first);
}

// Appends the header of the values already appended from `first`, logs it and indexes it;
// `pool_size` is the pool's size before the append.
std::uint64_t finish_append(FactsStore& store, FactHeader header, std::size_t first, bool logged,
                            std::size_t pool_size) {
  header.first_value = static_cast<std::uint32_t>(first);
  // The count is whatever the array grew by: from 100 to 105 values gives 5. The caller must
  // therefore push the values first and nothing else in between.
  header.value_count = static_cast<std::uint16_t>(store.values.size() - first);
  count_text_words(store, values_from(store, first), true);
  if (logged && store.transaction_depth > 0) {
    // The pool size from before the fact is all an undo needs, since the header and values are
    // found at the end of the arrays.
    store.undo_log.emplace_back(FactsUndoAppended{pool_size});
  }
  const std::uint64_t position = store.headers.size();
  store.headers.push_back(header);
  ++store.changes;
  // The index walks the headers from this position, so the header must already be in place.
  // Unlogged facts, those from an image, are left out of the index here.
  if (logged) index_appended_facts(store, position);
  return position;
}

// A full pool refuses the fact: its values so far and the texts they brought go.
Status append_text_value(FactsStore& store, std::string_view text, std::size_t first,
                         std::size_t pool_size) {
  const auto id = store.pool.try_intern(text);
  if (!id) {
    // The text counters need no correction, because finish_append counts the words only after all
    // of them are in.
    store.values.resize(first);
    store.pool.truncate(pool_size);
    return fail("слишком много различных строк");
  }
  store.values.push_back(fact_text_word(*id));
  return {};
}

bool is_cyrillic_letter(char32_t c) {
  // The main letters form one run from U+0410 to U+044F; the two letters with a diaeresis, U+0401
  // and U+0451, lie outside it.
  return (c >= U'\u0410' && c <= U'\u044F') || c == U'\u0401' || c == U'\u0451';
}

}  // namespace

FactValue fact_number_word(double number) {
  const auto word = std::bit_cast<FactValue>(number);
  // A number whose bits look like a text word would later be read as a pool id, so it is stored as
  // the no-value word.
  return is_fact_text(word) ? kFactNoValue : word;
}

double fact_word_number(FactValue word) { return std::bit_cast<double>(word); }

Result<std::uint64_t> append_fact(FactsStore& store, std::int32_t year, std::int32_t month,
                                  std::int32_t day, std::span<const ExprValue> values) {
  if (auto ok = check_fact_limits(store, values.size()); !ok) return fail(ok.error());
  // The two zeros are filled in by finish_append. The kind stays 0 unless the first value is a
  // text, whose Cp866 character code it then takes.
  FactHeader header{next_sequence(store), year, month, day, 0, 0, 0, 1};
  if (!values.empty() && values.front().is_text()) header.kind = char_to_cp866(values[0].text());
  const std::size_t first = store.values.size();
  // Both sizes are taken before the loop, because a text refused halfway must undo the values and
  // texts already added for this fact.
  const std::size_t pool_size = store.pool.size();
  for (const ExprValue& v : values) {
    if (v.is_text()) {
      if (auto ok = append_text_value(store, v.text(), first, pool_size); !ok) {
        return fail(ok.error());
      }
    } else {
      store.values.push_back(fact_number_word(v.number()));
    }
  }
  return finish_append(store, header, first, true, pool_size);
}

Status append_fact_words(FactsStore& store, std::int32_t year, std::int32_t month, std::int32_t day,
                         std::uint8_t kind, std::span<const FactValue> words) {
  // Text words must already be ids of this store's pool, since finish_append looks up their
  // lengths. Nothing is interned here, so undoing the append removes no texts that the caller had
  // added before.
  if (auto ok = check_fact_limits(store, words.size()); !ok) return ok;
  const std::size_t first = store.values.size();
  store.values.insert(store.values.end(), words.begin(), words.end());
  finish_append(store, FactHeader{next_sequence(store), year, month, day, 0, 0, kind, 1}, first,
                true, store.pool.size());
  return {};
}

Status append_fact_from_image(FactsStore& store, std::uint64_t sequence, std::int32_t year,
                              std::int32_t month, std::int32_t day, std::uint8_t live,
                              std::uint8_t kind, std::span<const FactImageValue> values) {
  if (auto ok = check_fact_limits(store, values.size()); !ok) return ok;
  const std::size_t first = store.values.size();
  const std::size_t pool_size = store.pool.size();
  for (const FactImageValue& v : values) {
    if (const auto* text = std::get_if<std::string>(&v)) {
      if (auto ok = append_text_value(store, *text, first, pool_size); !ok) return ok;
    } else {
      const FactValue word = std::get<FactValue>(v);
      // The same guard as in fact_number_word: only the text branch may create a text word, so an
      // image cannot smuggle in a pool id.
      store.values.push_back(is_fact_text(word) ? kFactNoValue : word);
    }
  }
  // Sequence and live mark come from the image. The fact is neither logged nor indexed, so a
  // rollback cannot remove it and the value index has to be built afterwards.
  finish_append(store, FactHeader{sequence, year, month, day, 0, 0, kind, live}, first, false,
                pool_size);
  return {};
}

FactView fact_view(const FactsStore& store, std::uint64_t position) {
  const FactHeader& h = header_at(store, position);
  // The view borrows the values and the pool, so it must not be kept across a change of the store.
  return FactView{h, std::span<const FactValue>(store.values).subspan(h.first_value, h.value_count),
                  &store.pool};
}

ExprValue fact_field(const FactsStore& store, double x) {
  const ExprValue no_elem = ExprValue::of_text(kNoElem);
  // The remembered position is checked against the present size, since the store may have shrunk
  // since it was set.
  if (!store.has_field_fact || store.field_fact >= store.headers.size()) return no_elem;
  const FactHeader& h = header_at(store, store.field_fact);
  const double n = h.value_count;
  // The range is checked before rounding, with some slack. With 3 values, 0.4 rounds to 0 and
  // gives the count 3, 2.6 gives the third value, and 4.0 passes here but is refused below as
  // field 4.
  if (x < -0.1 || x > n + 1.1) return no_elem;
  const std::int64_t k = round_half_away(x);
  if (k == 0) return ExprValue(n);
  if (k < 0 || k > h.value_count) return no_elem;
  const FactValue word = store.values[h.first_value + k - 1];
  if (is_fact_text(word)) return ExprValue(store.pool.shared_text(fact_text_id(word)));
  return ExprValue(fact_word_number(word));
}

void erase_fact(FactsStore& store, std::uint64_t position) {
  // Called only for its check, which panics on a bad position before anything is logged or
  // changed.
  header_at(store, position);
  if (store.transaction_depth > 0) store.undo_log.emplace_back(FactsUndoErased{position});
  // Only the mark changes: the header and values stay, so positions and the index remain valid.
  store.headers[position].live = 0;
}

void cut_facts_from(FactsStore& store, std::int32_t year, std::int32_t month, std::int32_t day) {
  const auto date = std::tie(year, month, day);
  // The search is linear and finds the first fact on or after the date; everything behind it goes
  // too, whatever its date. With days 1, 3, 2 a cut from day 3 removes both 3 and 2.
  const auto at =
      std::find_if(store.headers.begin(), store.headers.end(),
                   [&](const FactHeader& h) { return std::tie(h.year, h.month, h.day) >= date; });
  if (at != store.headers.end()) {
    const auto position = static_cast<std::uint64_t>(at - store.headers.begin());
    const std::size_t first = at->first_value;
    if (first > store.values.size()) panic("значения факта вне массива значений фактов");
    if (store.transaction_depth > 0) {
      // The whole tail is copied, because the arrays are about to lose it and the rollback appends
      // it again.
      store.undo_log.emplace_back(
          FactsUndoCut{position, std::vector<FactHeader>(at, store.headers.end()),
                       std::vector<FactValue>(store.values.begin() + first, store.values.end())});
    }
    const std::uint64_t text_bytes = store.text_word_bytes;
    // The words are discounted while they and their texts still exist; the difference feeds the
    // decision in sweep_facts_pool.
    count_text_words(store, values_from(store, first), false);
    store.cut_text_bytes += text_bytes - store.text_word_bytes;
    store.headers.erase(at, store.headers.end());
    store.values.resize(first);
    ++store.changes;
    index_cut_facts(store, position);
    // Inside a transaction the sweep returns at once, and the flag leaves the work to the end of
    // the outermost one.
    store.sweep_due = true;
    sweep_facts_pool(store);
  }
  reset_statement_state(store);
}

void compact_facts(FactsStore& store, std::int32_t year) {
  std::vector<FactHeader> headers;
  std::vector<FactValue> values;
  for (std::uint64_t p = 0; p < store.headers.size(); ++p) {
    const FactHeader& h = header_at(store, p);
    // Kept are the facts dated before 1 January of the year, with month or day 0 counted as before
    // it. For 2024, 2023-12-31 and 2024-01-00 stay and 2024-01-01 goes. Each fact is judged on its
    // own, unlike in cut_facts_from.
    const bool before =
        h.year < year || (h.year == year && (h.month < 1 || (h.month == 1 && h.day <= 0)));
    if (!before) continue;
    FactHeader kept = h;
    // The kept values are packed together, so each header needs its new start.
    kept.first_value = static_cast<std::uint32_t>(values.size());
    values.insert(values.end(), store.values.begin() + h.first_value,
                  store.values.begin() + h.first_value + h.value_count);
    headers.push_back(kept);
  }
  // After the swap the locals hold the old arrays, which can then be moved into the undo log
  // without a copy.
  std::swap(headers, store.headers);
  std::swap(values, store.values);
  const std::uint64_t text_bytes = store.text_word_bytes;
  recount_text_words(store);
  store.cut_text_bytes += text_bytes - store.text_word_bytes;
  if (store.transaction_depth > 0) {
    store.undo_log.emplace_back(FactsUndoCompacted{std::move(headers), std::move(values)});
  }
  // Facts may have moved to other positions, so no part of the index can be kept.
  store.value_index.reset();
  ++store.changes;
  reset_statement_state(store);
  store.sweep_due = true;
  sweep_facts_pool(store);
}

bool sweep_facts_pool(FactsStore& store) {
  // Undo entries hold value words with pool ids and pool sizes; renaming the ids while such
  // entries exist would make a rollback restore wrong texts.
  if (!store.sweep_due || store.transaction_depth > 0 || !store.undo_log.empty()) return false;
  store.sweep_due = false;
  // The values count a text once for each that refers to it: when the cuts let go of less than
  // half of the pool's bytes so counted, and the values left hold more than half, the walk over
  // the values is spared.
  const std::uint64_t pool_bytes = store.pool.bytes();
  // With a pool of 1000 bytes, cuts of 600 force the walk. Cuts of 300 with 600 bytes still in use
  // spare it. The exchange starts the tally anew either way.
  const bool cut_most = 2 * std::exchange(store.cut_text_bytes, 0) > pool_bytes;
  if (!cut_most && 2 * store.text_word_bytes >= pool_bytes) return false;
  std::vector<bool> live(store.pool.size(), false);
  std::uint64_t live_bytes = 0;
  for (const FactValue word : store.values) {
    if (!is_fact_text(word) || live[fact_text_id(word)]) continue;
    live[fact_text_id(word)] = true;
    live_bytes += store.pool.text(fact_text_id(word)).size();
  }
  // Now each text counts once, and sweeping pays only if less than half is live: of 1000 bytes,
  // 499 are swept and 500 are left alone.
  if (2 * live_bytes >= pool_bytes) return false;
  const std::vector<std::uint32_t> renamed = store.pool.sweep(live);
  for (FactValue& word : store.values) {
    // The sweep gives the texts new ids, so every text word must be rewritten through the
    // old-to-new table before the pool is read again.
    if (is_fact_text(word)) word = fact_text_word(renamed[fact_text_id(word)]);
  }
  // Index keys contain the old text ids, so the index is dropped and has to be built again.
  store.value_index.reset();
  ++store.changes;
  return true;
}

std::uint64_t begin_facts_transaction(FactsStore& store) {
  ++store.transaction_depth;
  // The log size serves as the mark to pass to rollback_facts, so a nested transaction undoes only
  // its own entries.
  return store.undo_log.size();
}

namespace {

void end_transaction(FactsStore& store) {
  const std::uint64_t before = store.transaction_depth;
  if (before > 0) --store.transaction_depth;
  // An inner transaction keeps the log, since the outer one may still be rolled back. A call at
  // depth 0 goes on without lowering the depth below zero.
  if (before > 1) return;
  store.undo_log.clear();
  // The log of a large request is not kept for the next one.
  if (store.undo_log.capacity() > 4096) std::vector<FactsUndoEntry>().swap(store.undo_log);
  // Must follow the clearing, because the sweep refuses to run while the log has entries.
  sweep_facts_pool(store);
}

// What an undone request had grown the arrays by goes back to the system.
template <class T>
void hand_back_room(std::vector<T>& items) {
  // The constant keeps small arrays from being reallocated: 1000 items are shrunk only above a
  // capacity of 6096.
  if (items.capacity() > 2 * items.size() + 4096) items.shrink_to_fit();
}

}  // namespace

void commit_facts_transaction(FactsStore& store) { end_transaction(store); }

void rollback_facts(FactsStore& store, std::uint64_t mark) {
  // The smallest number of facts reached during the undo. Facts below it were not moved, so their
  // index entries stay good.
  std::uint64_t lowest = store.headers.size();
  bool compacted = false;
  const auto shrink_headers = [&](std::uint64_t count) {
    if (store.headers.size() > count) store.headers.resize(count);
    lowest = std::min<std::uint64_t>(lowest, store.headers.size());
  };
  while (store.undo_log.size() > mark) {
    FactsUndoEntry entry = std::move(store.undo_log.back());
    store.undo_log.pop_back();
    if (const auto* appended = std::get_if<FactsUndoAppended>(&entry)) {
      if (store.headers.empty()) panic("журнал отмены фактов не соответствует хранилищу");
      // The newest fact owns the tail of the value array, so its start is the size to return to.
      const std::uint32_t first = store.headers.back().first_value;
      shrink_headers(store.headers.size() - 1);
      if (store.values.size() > first) {
        // Discounted before the pool is truncated, as the text lengths are read from it.
        count_text_words(store, values_from(store, first), false);
        store.values.resize(first);
      }
      store.pool.truncate(appended->pool_size);
    } else if (auto* cut = std::get_if<FactsUndoCut>(&entry)) {
      shrink_headers(cut->position);
      store.headers.insert(store.headers.end(), cut->headers.begin(), cut->headers.end());
      // The ids in the saved words still name the same texts, as no sweep runs while the log has
      // entries.
      store.values.insert(store.values.end(), cut->values.begin(), cut->values.end());
      count_text_words(store, cut->values, true);
    } else if (const auto* erased = std::get_if<FactsUndoErased>(&entry)) {
      header_at(store, erased->position);
      store.headers[erased->position].live = 1;
    } else {
      auto& old = std::get<FactsUndoCompacted>(entry);
      store.headers = std::move(old.headers);
      store.values = std::move(old.values);
      recount_text_words(store);
      compacted = true;
    }
    lowest = std::min<std::uint64_t>(lowest, store.headers.size());
  }
  hand_back_room(store.headers);
  hand_back_room(store.values);
  ++store.changes;
  if (compacted) {
    store.value_index.reset();
  } else if (store.value_index) {
    // The index is cut to the lowest point and the restored facts are added again. If 100 facts
    // were cut to 80 and 5 appended, the lowest is 80, and positions 80 to 99 are indexed anew.
    index_cut_facts(store, lowest);
    index_appended_facts(store, lowest);
  }
  reset_statement_state(store);
  // The rollback also closes the transaction, so it must not be followed by a commit for the same
  // one.
  end_transaction(store);
}

std::uint64_t facts_image_bytes(const FactsStore& store) {
  using namespace image_size;
  // The running counters give the size without walking the values. Text bytes count once per use,
  // not once per distinct text.
  return kFactsSection + kFactHeader * store.headers.size() +
         kFactNumber * (store.values.size() - store.text_words) + kFactText * store.text_words +
         store.text_word_bytes;
}

bool prefer_next_text(const FactsStore& store, std::string_view name, std::string_view text) {
  for (const auto& list : store.prototypes) {
    if (list.empty() || list.front() != name) continue;
    // The first list headed by the name decides alone; the look at the text below is only for
    // names without a list.
    return std::find(list.begin() + 1, list.end(), text) != list.end();
  }
  // These opening characters rule the text out even if Cyrillic letters follow.
  if (!text.empty() && (text[0] == '\'' || text[0] == '?' || text[0] == '[')) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    // utf8_next moves pos forward by a character, which is what ends the loop; one Cyrillic letter
    // is enough.
    if (is_cyrillic_letter(utf8_next(text, pos))) return true;
  }
  return false;
}

}  // namespace qor
