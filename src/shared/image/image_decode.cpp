// The decoder of the ten body sections. Nothing is reserved for a count before the reader has
// checked it against the bytes left with the minimum size of one element; the first refusal ends
// the decoding and drops everything decoded so far.
#include <bit>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "shared/image/image_checks.hpp"
#include "shared/image/image_sections.hpp"
#include "shared/stores/image_sizes.hpp"
#include "shared/stores/seeded_hash.hpp"

// Reads one item into a new variable `var`, or ends the function with the reader's error.
#define QOR_READ(var, expr)              \
  auto var = (expr);                     \
  if (!var) return fail(var.error())

namespace qor {
namespace {

// Minimum bytes of one element of each count.
constexpr std::uint64_t kMinAccountRecord = kAccountRecordSize;
// A list of no words is still its own four-byte count, so this bound admits empty prototypes.
constexpr std::uint64_t kMinWordList = 4;
constexpr std::uint64_t kMinWord = 4;
constexpr std::uint64_t kMinFact = image_size::kFactHeader;
// A bound only has to stay at or below the real size. A value takes its tag and at least four
// bytes more, so 1 just makes the check looser; a bound above the real size would refuse good
// images.
constexpr std::uint64_t kMinFactValue = 1;
constexpr std::uint64_t kMinExtraEntry =
    image_size::string(0) + image_size::kU32 + image_size::kBool;
constexpr std::uint64_t kMinExtraValue = image_size::kExtraValue;
// Two empty strings (4 + 4), the mask 2, the pending month 4, the pending amount 8 and the spare 8
// make 30; the other 168 bytes are the month amounts and links at 8 each.
constexpr std::uint64_t kMinCrossCell = 198;
constexpr std::uint64_t kMinExtrdEntry = 13;
// Two empty strings (4 + 4), the kind 4, the two numbers of time_and_size 8 + 8 and the flags 2.
constexpr std::uint64_t kMinFormEntry = 30;
constexpr std::uint64_t kMinCounter = 8;
constexpr std::uint64_t kMinProfileName = 12;
constexpr std::uint64_t kMinInstructionTime = 37;
constexpr std::uint64_t kMinCasLink = 8;
constexpr std::uint64_t kMinTextPair = 2;

// Takes the records as raw bytes and checks none of their fields. adopt_account_records does that
// later and pairs record i with node i of list_accounts, so the file order must be kept here.
Status read_accounts(BaseImageReader& r, BaseImageBody& body) {
  QOR_READ(count, r.read_count(kMinAccountRecord));
  body.account_records.reserve(*count);
  Bytes record(kAccountRecordSize, 0);
  for (std::uint32_t i = 0; i < *count; ++i) {
    if (auto read = r.read_into(record); !read) return read;
    body.account_records.push_back(AccountRecord::from_bytes(record));
  }
  return {};
}

Status read_prototypes(BaseImageReader& r, FactPrototypes& prototypes) {
  QOR_READ(lists, r.read_count(kMinWordList));
  prototypes.reserve(*lists);
  for (std::uint32_t i = 0; i < *lists; ++i) {
    QOR_READ(words, r.read_count(kMinWord));
    // The reference stays valid because nothing more is added to prototypes until this list is
    // full.
    std::vector<std::string>& list = prototypes.emplace_back();
    list.reserve(*words);
    for (std::uint32_t j = 0; j < *words; ++j) {
      QOR_READ(word, r.read_string());
      list.push_back(std::move(*word));
    }
  }
  return {};
}

// The index over the fact values is not built here: load_base_image_from builds it after the
// checksum has matched, so a damaged image does not pay for it.
Status read_facts(BaseImageReader& r, FactsStore& facts) {
  QOR_READ(count, r.read_count(kMinFact));
  facts.headers.reserve(*count);
  std::vector<FactImageValue> values;
  for (std::uint32_t i = 0; i < *count; ++i) {
    QOR_READ(sequence, r.read_u64());
    QOR_READ(year, r.read_u32());
    QOR_READ(month, r.read_u32());
    QOR_READ(day, r.read_u32());
    QOR_READ(live, r.read_bool());
    QOR_READ(kind, r.read_u8());
    QOR_READ(value_count, r.read_count(kMinFactValue));
    // read_count limits the count only by the bytes left, which in a large image still allows a
    // very long list; this limit therefore stands before the reserve.
    if (*value_count > kMaxFactValues) return fail(invalid_data_error(kImageTooManyFactFields));
    values.clear();
    values.reserve(*value_count);
    for (std::uint32_t j = 0; j < *value_count; ++j) {
      QOR_READ(tag, r.read_u8());
      if (*tag == 0) {
        QOR_READ(word, r.read_u64());
        values.emplace_back(FactValue{*word});
      } else if (*tag == 1) {
        QOR_READ(text, r.read_string());
        values.emplace_back(std::move(*text));
      } else {
        return fail(invalid_data_error(kImageBadFactTag));
      }
    }
    // The store may still refuse a fact. Its message is kept, but the error is made an invalid
    // data one like every other damage found in this section.
    if (auto appended = append_fact_from_image(
            facts, *sequence, static_cast<std::int32_t>(*year), static_cast<std::int32_t>(*month),
            static_cast<std::int32_t>(*day), *live ? 1 : 0, *kind, values);
        !appended) {
      return fail(invalid_data_error(appended.error().message));
    }
  }
  QOR_READ(current_year, r.read_u32());
  // Signed numbers travel as u32 and the cast restores the sign: 0xFFFFFFFF comes back as -1.
  facts.current_year = static_cast<std::int32_t>(*current_year);
  return {};
}

// The month is not stored with the value: the caller knows it from the list being read. The text
// is interned in the pool of the store being filled, so the value has to end up in that same
// store.
Result<ExtraValue> read_extra_value(BaseImageReader& r, ExtraStore& extra, std::uint8_t month) {
  QOR_READ(day, r.read_u32());
  QOR_READ(number, r.read_f64());
  QOR_READ(text, r.read_string());
  return ExtraValue{*number, static_cast<std::int32_t>(*day), intern_string(extra.pool, *text),
                    month};
}

Status read_extras(BaseImageReader& r, ExtraStore& extra) {
  QOR_READ(next_sequence, r.read_u32());
  QOR_READ(count, r.read_count(kMinExtraEntry));
  std::vector<ExtraValue> values;
  for (std::uint32_t i = 0; i < *count; ++i) {
    QOR_READ(name, r.read_string());
    QOR_READ(sequence, r.read_u32());
    QOR_READ(single, r.read_bool());
    std::optional<ExtraValue> lone;
    // A lone value carries no month in the file and is given month 0.
    if (*single) {
      QOR_READ(value, read_extra_value(r, extra, 0));
      lone = *value;
    }
    QOR_READ(listed, r.read_bool());
    values.clear();
    // Thirteen counted lists follow, one for each month 0..12, and are joined in month order: two
    // values in month 0 and one in month 3 give three values with months 0, 0, 3. When both flags
    // are set the lists win, but the lone value has still been read, which keeps the reader in
    // step.
    if (*listed) {
      for (std::uint8_t month = 0; month <= 12; ++month) {
        QOR_READ(items, r.read_count(kMinExtraValue));
        for (std::uint32_t j = 0; j < *items; ++j) {
          QOR_READ(value, read_extra_value(r, extra, month));
          values.push_back(*value);
        }
      }
    } else if (lone) {
      values.push_back(*lone);
    }
    // Must come before the name is moved into the new entry. A second entry of the same name is
    // damage, not an update.
    if (find_extra_name(extra, *name)) return fail(invalid_data_error(kImageRepeatedExtra));
    // The count decides the form, not the flag: lists holding one value in all give the single
    // form, with the month of their list. No values at all give an empty list.
    ExtraValues held = values.size() == 1 ? ExtraValues(values[0]) : ExtraValues(values);
    add_extra_entry(extra, std::move(*name), std::move(held), *sequence);
  }
  // Read first but set last, so that the stored number is the one that stands after all the
  // entries have been added.
  extra.next_sequence = *next_sequence;
  return {};
}

Status read_cross(BaseImageReader& r, CrossMatrix& cross) {
  QOR_READ(count, r.read_count(kMinCrossCell));
  auto cells = std::make_shared<std::vector<CrossCell>>();
  cells->reserve(*count);
  // Keys come from the file: the set gets its own seed so that no image picks colliding keys.
  std::unordered_set<std::string, SeededTextHash, std::equal_to<>> keys;
  keys.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    CrossCell cell;
    QOR_READ(debit, r.read_string());
    QOR_READ(credit, r.read_string());
    cell.debit_name = std::move(*debit);
    cell.credit_name = std::move(*credit);
    // Every month is read, even one the mask marks as without data; such a month may hold a
    // non-finite number, and cross_cell_in_range lets it pass.
    for (double& amount : cell.months) {
      QOR_READ(value, r.read_f64());
      amount = *value;
    }
    QOR_READ(mask, r.read_u16());
    QOR_READ(pending_month, r.read_u32());
    QOR_READ(pending_amount, r.read_f64());
    QOR_READ(spare, r.read_u64());
    cell.no_data_mask = *mask;
    cell.pending_month = *pending_month;
    cell.pending_amount = *pending_amount;
    cell.spare = *spare;
    for (std::uint64_t& link : cell.links) {
      QOR_READ(value, r.read_index());
      // A link may point to a cell not read yet, so it is compared with the total count and not
      // with i. With 3 cells the links 0..2 pass and 3 is refused; an absent link becomes
      // kNoCrossCell.
      if (*value && **value >= *count) return fail(invalid_data_error(kImageBadCrossLink));
      link = value->value_or(kNoCrossCell);
    }
    // A pending month past 12 would stop the server at the next month switch.
    if (!cross_cell_in_range(cell)) return fail(invalid_data_error(kImageBadCrossCell));
    // The chain is not in the file but rebuilt from the order of the cells: with 3 cells, next is
    // 1, 2 and kNoCrossCell.
    cell.next = i + 1 < *count ? i + 1 : kNoCrossCell;
    // The key is built while the cell still owns its names, before the move below.
    if (!keys.insert(cell.debit_name + " " + cell.credit_name).second) {
      return fail(invalid_data_error(kImageRepeatedCross));
    }
    cells->push_back(std::move(cell));
  }
  restore_cross_matrix(cross, std::move(cells));
  return {};
}

// Only the layout is checked here. The record numbers, the key lengths and the record count are
// checked by restore_extrd_from_image, which has the size of EXTRD.DAT to compare with.
Status read_extrd(BaseImageReader& r, BaseImageBody& body) {
  QOR_READ(record_count, r.read_u64());
  QOR_READ(count, r.read_count(kMinExtrdEntry));
  body.extrd_record_count = *record_count;
  body.extrd_entries.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    QOR_READ(key, r.read_string());
    QOR_READ(record, r.read_u64());
    QOR_READ(has_text, r.read_bool());
    // Without the flag the text stays absent, which is not the same as a text that is present and
    // empty.
    ImageExtrdEntry entry{std::move(*key), *record, std::nullopt};
    if (*has_text) {
      QOR_READ(text, r.read_string());
      entry.text = std::move(*text);
    }
    body.extrd_entries.push_back(std::move(entry));
  }
  return {};
}

Status read_forms(BaseImageReader& r, std::vector<ImageFormEntry>& forms) {
  QOR_READ(count, r.read_count(kMinFormEntry));
  forms.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    ImageFormEntry form;
    QOR_READ(name, r.read_string());
    QOR_READ(title, r.read_string());
    QOR_READ(kind, r.read_u32());
    QOR_READ(first, r.read_u64());
    QOR_READ(second, r.read_u64());
    QOR_READ(flags, r.read_u16());
    form.name = std::move(*name);
    form.title = std::move(*title);
    form.kind = *kind;
    form.time_and_size = {*first, *second};
    // The lowest bit is the first flag: a stored 3 sets flags[0] and flags[1] and clears the rest.
    for (std::size_t bit = 0; bit < form.flags.size(); ++bit) form.flags[bit] = ((*flags >> bit) & 1) != 0;
    forms.push_back(std::move(form));
  }
  return {};
}

// In one read, straight into the table: the five tables hold some thousand counters, and one
// call per counter cost more than the rest of the section. The file is little-endian, so on such
// a host its bytes are the values.
Status read_u64_table(BaseImageReader& r, std::vector<std::uint64_t>& table) {
  QOR_READ(count, r.read_count(kMinCounter));
  // Resized, not reserved, because the read below writes into the elements themselves. The count
  // was checked at 8 bytes each, so the table cannot outgrow the bytes left.
  table.resize(*count);
  auto* bytes = reinterpret_cast<Byte*>(table.data());
  if (auto read = r.read_into({bytes, table.size() * sizeof(std::uint64_t)}); !read) return read;
  if constexpr (std::endian::native == std::endian::big) {
    for (std::uint64_t& value : table) value = std::byteswap(value);
  }
  return {};
}

Status read_profile_map(BaseImageReader& r, std::map<std::string, std::uint64_t>& map) {
  QOR_READ(count, r.read_count(kMinProfileName));
  for (std::uint32_t i = 0; i < *count; ++i) {
    QOR_READ(name, r.read_string());
    QOR_READ(value, r.read_u64());
    // emplace leaves an existing entry alone and reports it, so a repeated name is refused instead
    // of one of its two values being lost.
    if (!map.emplace(std::move(*name), *value).second) {
      return fail(invalid_data_error(kImageRepeatedProfile));
    }
  }
  return {};
}

Status read_profiler(BaseImageReader& r, ProfilerSnapshot& s) {
  // The order in this list and in the two below is the order in the file. The fields have no names
  // there, so swapping two of them would exchange their values without an error.
  for (std::uint64_t* field : {&s.region_ms, &s.region_entries, &s.region_exits,
                               &s.operations_recounted}) {
    QOR_READ(value, r.read_u64());
    *field = *value;
  }
  for (auto* table :
       {&s.instruction_counts, &s.builtin_counts, &s.instruction_ms, &s.builtin_ms, &s.phase_ms}) {
    if (auto read = read_u64_table(r, *table); !read) return read;
  }
  for (auto* map : {&s.file_runs, &s.file_ms, &s.file_library_ms}) {
    if (auto read = read_profile_map(r, *map); !read) return read;
  }
  QOR_READ(count, r.read_count(kMinInstructionTime));
  s.instruction_times.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    QOR_READ(id, r.read_u64());
    QOR_READ(file, r.read_string());
    QOR_READ(line, r.read_u32());
    QOR_READ(code, r.read_u32());
    QOR_READ(library, r.read_bool());
    QOR_READ(total, r.read_u64());
    QOR_READ(run, r.read_u64());
    s.instruction_times.push_back(
        InstructionTimeEntry{*id, std::move(*file), *line, *code, *library, *total, *run});
  }
  return {};
}

// The links are not compared with the number of cross cells here; load_base_image_from does it
// before it touches the tree. An absent link is kept as such, so that link i still belongs to node
// i of cas_preorder.
Status read_cas_links(BaseImageReader& r, std::vector<std::optional<std::uint64_t>>& links) {
  QOR_READ(count, r.read_count(kMinCasLink));
  links.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    QOR_READ(link, r.read_index());
    links.push_back(*link);
  }
  return {};
}

Status read_posting_context(BaseImageReader& r, BaseImageBody& body) {
  QOR_READ(month, r.read_u32());
  // The same limit as for the pending months of accounts and cells: 0..12 pass, 13 is refused.
  if (*month > kImageLastMonth) return fail(invalid_data_error(kImageBadPostingMonth));
  QOR_READ(debit, r.read_string());
  QOR_READ(credit, r.read_string());
  QOR_READ(third, r.read_string());
  body.posting_month = *month;
  body.debit_text = std::move(*debit);
  body.credit_text = std::move(*credit);
  body.third_text = std::move(*third);
  QOR_READ(count, r.read_count(kMinTextPair));
  body.posting_text_map.reserve(*count);
  for (std::uint32_t i = 0; i < *count; ++i) {
    QOR_READ(key, r.read_string());
    QOR_READ(value, r.read_string());
    // Unlike the extras, the cross cells and the profiler maps, a repeated key is accepted here
    // and the later value replaces the earlier one.
    body.posting_text_map.insert_or_assign(std::move(*key), std::move(*value));
  }
  return {};
}

}  // namespace

// Gives the profiler section alone, by the same code as the full decoding. The reader must stand
// at the start of that section and is left right after it.
Result<ProfilerSnapshot> read_profiler_snapshot(BaseImageReader& r) {
  ProfilerSnapshot snapshot;
  if (auto read = read_profiler(r, snapshot); !read) return fail(read.error());
  return snapshot;
}

// The body is well formed but not yet verified: the caller still has to compare it with the trees
// and EXTRD.DAT and check the checksum before installing any of it.
Result<BaseImageBody> decode_base_image(BaseImageReader& r) {
  BaseImageBody body;
  // The sections carry neither a tag nor a length, so this order has to be that of the writer, and
  // a change of layout needs a new kBaseImageVersion, or older images would be misread. The unary
  // plus turns each lambda into a plain function pointer; without it the lambdas have different
  // types and the list does not compile.
  for (const auto& section : {
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_accounts(rd, b); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_prototypes(rd, b.facts.prototypes); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_facts(rd, b.facts); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_extras(rd, b.extra); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_cross(rd, b.cross); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_extrd(rd, b); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_forms(rd, b.forms); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_profiler(rd, b.profiler); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_cas_links(rd, b.cas_links); },
           +[](BaseImageReader& rd, BaseImageBody& b) { return read_posting_context(rd, b); },
       }) {
    if (Status read = section(r, body); !read) return fail(read.error());
  }
  return body;
}

}  // namespace qor

#undef QOR_READ
