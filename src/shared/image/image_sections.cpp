// The writers of the ten body sections. Every count and length goes through write_count, so a
// collection that does not fit the format is refused rather than written wrong.
#include <algorithm>
#include <map>
#include <string_view>

#include "shared/encoding.hpp"
#include "shared/image/image_sections.hpp"
#include "shared/posting/cas_tree_compiler.hpp"

// The `TRY` of this file: the first failed write ends the section.
#define QOR_WRITE(expr)                            \
  do {                                             \
    if (Status written_ = (expr); !written_) {     \
      return written_;                             \
    }                                              \
  } while (false)

namespace qor {
namespace {

// The month is not written here: the place of the value in write_extra_entry's layout tells it.
// value.text is an id, so `pool` must be the interner that issued it; the image gets the text
// itself.
Status write_extra_value(BaseImageWriter& w, const ExtraValue& value, const StringInterner& pool) {
  QOR_WRITE(w.write_u32(static_cast<std::uint32_t>(value.day)));
  QOR_WRITE(w.write_f64(value.number));
  return w.write_string(pool.text(value.text));
}

// The map's own order is the byte order of the names that the section asks for.
Status write_name_counts(BaseImageWriter& w, const std::map<std::string, std::uint64_t>& map) {
  QOR_WRITE(w.write_count(map.size()));
  for (const auto& [name, value] : map) {
    QOR_WRITE(w.write_string(name));
    QOR_WRITE(w.write_u64(value));
  }
  return {};
}

Status write_u64_table(BaseImageWriter& w, const std::vector<std::uint64_t>& table) {
  QOR_WRITE(w.write_count(table.size()));
  for (const std::uint64_t value : table) QOR_WRITE(w.write_u64(value));
  return {};
}

// Records go out in the order list_accounts gives, which need not be the order of node indexes.
Status write_accounts(BaseImageWriter& w, const AccountTree& tree) {
  const std::vector<std::size_t> order = list_accounts(tree);
  QOR_WRITE(w.write_count(order.size()));
  Bytes record;
  for (const std::size_t index : order) {
    // append_to adds to what the buffer holds, so without the clear each record would be preceded
    // by the earlier ones.
    record.clear();
    tree.node(index).record.append_to(record);
    QOR_WRITE(w.write_bytes(record));
  }
  return {};
}

// Nested lists: the number of prototypes, then for each one its word count and words. An empty
// list still writes its zero count, so later lists keep their positions.
Status write_prototypes(BaseImageWriter& w, const FactPrototypes& prototypes) {
  QOR_WRITE(w.write_count(prototypes.size()));
  for (const std::vector<std::string>& list : prototypes) {
    QOR_WRITE(w.write_count(list.size()));
    for (const std::string& word : list) QOR_WRITE(w.write_string(word));
  }
  return {};
}

Status write_facts(BaseImageWriter& w, const FactsStore& facts) {
  QOR_WRITE(w.write_count(facts.headers.size()));
  for (std::uint64_t position = 0; position < facts.headers.size(); ++position) {
    const FactView fact = fact_view(facts, position);
    QOR_WRITE(w.write_u64(fact.sequence));
    QOR_WRITE(w.write_u32(static_cast<std::uint32_t>(fact.year)));
    QOR_WRITE(w.write_u32(static_cast<std::uint32_t>(fact.month)));
    QOR_WRITE(w.write_u32(static_cast<std::uint32_t>(fact.day)));
    QOR_WRITE(w.write_bool(fact.live != 0));
    QOR_WRITE(w.write_u8(fact.kind));
    QOR_WRITE(w.write_count(fact.words.size()));
    // Each word carries a one-byte tag. A text id means something only together with its pool, so
    // tag 1 is followed by the string; tag 0 is followed by the word's raw 8 bytes. The text "abc"
    // thus takes 1 + 4 + 3 = 8 bytes and any other word takes 9.
    for (const FactValue word : fact.words) {
      if (is_fact_text(word)) {
        QOR_WRITE(w.write_u8(1));
        QOR_WRITE(w.write_string(fact.pool->text(fact_text_id(word))));
      } else {
        QOR_WRITE(w.write_u8(0));
        QOR_WRITE(w.write_u64(word));
      }
    }
  }
  // Follows the facts but belongs to this section, so facts_image_bytes has to include its 4
  // bytes.
  return w.write_u32(static_cast<std::uint32_t>(facts.current_year));
}

Status write_extras(BaseImageWriter& w, const ExtraStore& extra) {
  std::vector<const ExtraEntry*> named;
  for (const ExtraEntry& entry : extra.entries) {
    // Entries without a name are left out. The sort below and write_extra_entry both dereference
    // the name, so they rely on this filter.
    if (entry.name) named.push_back(&entry);
  }
  // Sorts pointers, leaving the store itself untouched, and makes the output follow the names
  // rather than the order of the entries.
  std::ranges::sort(named, [](const ExtraEntry* a, const ExtraEntry* b) { return *a->name < *b->name; });
  // write_u32 would keep only the low 32 bits, so a larger number is refused before the section
  // writes anything.
  if (extra.next_sequence > 0xFFFFFFFFULL) return fail(invalid_data_error(kImageTooMany));
  QOR_WRITE(w.write_u32(static_cast<std::uint32_t>(extra.next_sequence)));
  QOR_WRITE(w.write_count(named.size()));
  for (const ExtraEntry* entry : named) QOR_WRITE(write_extra_entry(w, *entry, extra.pool));
  return {};
}

Status write_posting_context(BaseImageWriter& w, const AccountingState& state) {
  // The month goes through write_count for its range check; it is a plain number here, with no
  // elements after it.
  QOR_WRITE(w.write_count(state.posting.month));
  QOR_WRITE(w.write_string(state.posting.debit_text));
  QOR_WRITE(w.write_string(state.posting.credit_text));
  QOR_WRITE(w.write_string(state.posting.third_text));
  std::vector<const std::pair<const std::string, std::string>*> pairs;
  pairs.reserve(state.posting_text_map.size());
  for (const auto& pair : state.posting_text_map) pairs.push_back(&pair);
  // Sorting by key makes equal maps give equal bytes, whatever order the map iterates in. The
  // pointers stay valid because the map is not changed meanwhile.
  std::ranges::sort(pairs, [](const auto* a, const auto* b) { return a->first < b->first; });
  QOR_WRITE(w.write_count(pairs.size()));
  for (const auto* pair : pairs) {
    QOR_WRITE(w.write_string(pair->first));
    QOR_WRITE(w.write_string(pair->second));
  }
  return {};
}

}  // namespace

// The entry must have a name. Two flags choose the layout: true, one value, false for a single
// value of month 0; otherwise false, true and thirteen lists for months 0 to 12.
Status write_extra_entry(BaseImageWriter& w, const ExtraEntry& entry, const StringInterner& pool) {
  QOR_WRITE(w.write_string(*entry.name));
  QOR_WRITE(w.write_u32(entry.sequence));
  const std::span<const ExtraValue> values = extra_values(entry);
  // An entry with no values does not match and takes the long form, with thirteen zero counts, or
  // 52 bytes, after the flags.
  if (values.size() == 1 && values[0].month == 0) {
    QOR_WRITE(w.write_bool(true));
    QOR_WRITE(write_extra_value(w, values[0], pool));
    return w.write_bool(false);
  }
  QOR_WRITE(w.write_bool(false));
  QOR_WRITE(w.write_bool(true));
  // Each month scans the values twice, because the count must precede them; values of one month
  // keep their relative order. Months 0, 3, 3 give the counts 1, 0, 0, 2 and then nine zeros. A
  // value reaches the image only if its month is within 0 to 12.
  for (std::uint8_t month = 0; month <= 12; ++month) {
    std::uint64_t count = 0;
    for (const ExtraValue& v : values) count += v.month == month ? 1 : 0;
    QOR_WRITE(w.write_count(count));
    for (const ExtraValue& v : values) {
      if (v.month == month) QOR_WRITE(write_extra_value(w, v, pool));
    }
  }
  return {};
}

Status write_cross_cells(BaseImageWriter& w, const std::vector<CrossCell>& cells) {
  QOR_WRITE(w.write_count(cells.size()));
  for (const CrossCell& cell : cells) {
    QOR_WRITE(w.write_string(cell.debit_name));
    QOR_WRITE(w.write_string(cell.credit_name));
    // No count precedes the months or the links below, so the sizes of both arrays are part of the
    // format: changing either one changes the layout.
    for (const double amount : cell.months) QOR_WRITE(w.write_f64(amount));
    QOR_WRITE(w.write_u16(cell.no_data_mask));
    QOR_WRITE(w.write_count(cell.pending_month));
    QOR_WRITE(w.write_f64(cell.pending_amount));
    QOR_WRITE(w.write_u64(cell.spare));
    for (const std::uint64_t link : cell.links) {
      // The in-memory mark for no link is translated to the format's own, so the image does not
      // depend on the value of kNoCrossCell.
      QOR_WRITE(w.write_u64(link == kNoCrossCell ? kImageNoIndex : link));
    }
  }
  return {};
}

Status write_extrd_index(BaseImageWriter& w, const ExtrdRuntime& runtime) {
  QOR_WRITE(w.write_u64(runtime.record_count));
  const std::vector<KeyIndexItem> entries = key_index_entries(runtime.key_index);
  QOR_WRITE(w.write_count(entries.size()));
  for (const KeyIndexItem& item : entries) {
    QOR_WRITE(w.write_string(item.key));
    QOR_WRITE(w.write_u64(item.value));
    // The flag tells a reader whether a string follows, which keeps an absent text distinct from
    // an empty one.
    QOR_WRITE(w.write_bool(item.text.has_value()));
    // The text is held in CP866, while strings in the image must be UTF-8 for read_string to
    // accept them.
    if (item.text) QOR_WRITE(w.write_string(cp866_to_string(*item.text)));
  }
  return {};
}

Status write_forms_list(BaseImageWriter& w, std::span<const ImageFormEntry> forms) {
  QOR_WRITE(w.write_count(forms.size()));
  for (const ImageFormEntry& form : forms) {
    QOR_WRITE(w.write_string(form.name));
    QOR_WRITE(w.write_string(form.title));
    QOR_WRITE(w.write_u32(form.kind));
    QOR_WRITE(w.write_u64(form.time_and_size[0]));
    QOR_WRITE(w.write_u64(form.time_and_size[1]));
    std::uint16_t flags = 0;
    for (std::size_t i = 0; i < form.flags.size(); ++i) {
      // Flag i becomes bit i: flags 0 and 3 set give 1 + 8 = 9. A u16 has room for sixteen flags.
      if (form.flags[i]) flags = static_cast<std::uint16_t>(flags | (1U << i));
    }
    QOR_WRITE(w.write_u16(flags));
  }
  return {};
}

Status write_profiler_snapshot(BaseImageWriter& w, const ProfilerSnapshot& s) {
  QOR_WRITE(w.write_u64(s.region_ms));
  QOR_WRITE(w.write_u64(s.region_entries));
  QOR_WRITE(w.write_u64(s.region_exits));
  QOR_WRITE(w.write_u64(s.operations_recounted));
  // Tables and maps are written without names, so their order here is the only thing that
  // identifies them. The list holds pointers to avoid copying the containers.
  for (const auto* table :
       {&s.instruction_counts, &s.builtin_counts, &s.instruction_ms, &s.builtin_ms, &s.phase_ms}) {
    QOR_WRITE(write_u64_table(w, *table));
  }
  for (const auto* map : {&s.file_runs, &s.file_ms, &s.file_library_ms}) {
    QOR_WRITE(write_name_counts(w, *map));
  }
  QOR_WRITE(w.write_count(s.instruction_times.size()));
  for (const InstructionTimeEntry& t : s.instruction_times) {
    QOR_WRITE(w.write_u64(t.id));
    QOR_WRITE(w.write_string(t.file));
    // Line and code are single numbers sent through write_count, which refuses a value that does
    // not fit a u32 instead of cutting it.
    QOR_WRITE(w.write_count(t.line));
    QOR_WRITE(w.write_count(t.code));
    QOR_WRITE(w.write_bool(t.library));
    QOR_WRITE(w.write_u64(t.time_total));
    QOR_WRITE(w.write_u64(t.time_run));
  }
  return {};
}

// Writes one index per node in preorder with no node identity, so a reader must walk an identical
// tree in the same order to match them up.
Status write_cas_links(BaseImageWriter& w, const CasTree& tree) {
  const std::vector<std::size_t> order = cas_preorder(tree);
  QOR_WRITE(w.write_count(order.size()));
  for (const std::size_t index : order) {
    const std::shared_ptr<CompiledOperation>& compiled = tree.node(index).compiled;
    // A node that is not compiled and a compiled one without a pair cell are both written as
    // absent, so the two cannot be told apart afterwards.
    QOR_WRITE(w.write_index(compiled ? compiled->pair_cell : std::nullopt));
  }
  return {};
}

// The sections carry no markers, so their order is the format. The state, accounts, extrd and
// cas_tree pointers are dereferenced untested and must be set; only the profiler may be null. The
// checksum is left to the caller.
Status write_image_body(BaseImageWriter& w, const BaseImageSource& source) {
  const AccountingState& state = *source.state;
  QOR_WRITE(write_accounts(w, *source.accounts));
  QOR_WRITE(write_prototypes(w, state.facts.prototypes));
  // The stores count what these two sections take (image_sizes.hpp) for the room the image
  // needs on its disk; a section that takes more than its count would outgrow that room.
  const std::uint64_t facts_start = w.written();
  QOR_WRITE(write_facts(w, state.facts));
  const std::uint64_t extra_start = w.written();
  QOR_WRITE(write_extras(w, state.extra));
  // The facts must match their count exactly, while the extras may take less than theirs. If the
  // facts start at 1000 and end at 1500, facts_image_bytes must return 500. The test comes after
  // the writing, so on failure the output already holds part of an image and must be discarded.
  if (extra_start - facts_start != facts_image_bytes(state.facts) ||
      w.written() - extra_start > extra_image_bytes(state.extra)) {
    return fail(invalid_data_error(kImageSectionMiscounted));
  }
  QOR_WRITE(write_cross_cells(w, state.cross.cells()));
  QOR_WRITE(write_extrd_index(w, *state.extrd));
  QOR_WRITE(write_forms_list(w, source.forms));
  // With no profiler data a default snapshot is written, since leaving the section out would shift
  // everything after it.
  const ProfilerSnapshot empty;
  QOR_WRITE(write_profiler_snapshot(w, source.profiler ? *source.profiler : empty));
  QOR_WRITE(write_cas_links(w, *source.cas_tree));
  return write_posting_context(w, state);
}

}  // namespace qor

#undef QOR_WRITE
