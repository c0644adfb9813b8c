// The ten body sections of the base image, in file order, with no markers between them:
//
//   1 account records    count, then the 1565-byte AccountRecord of every node in tree order
//   2 fact prototypes    count of lists; each list a count and that many strings
//   3 facts              count; each fact: sequence u64, year u32, month u32, day u32, live bool,
//                        kind u8, value count, values (tag u8: 0 the u64 word, 1 a string text);
//                        then the store's current year u32 (sizes: stores/image_sizes.hpp)
//   4 extra parameters   next sequence u32, count of named entries, entries sorted by name bytes:
//                        name, sequence u32, bool + (day u32, f64, text) for a lone month-0 value,
//                        bool + 13 lists (months 0..12) of (day u32, f64, text) (the same)
//   5 cross matrix       count; each cell: debit, credit, 13 f64 months, no-data mask u16,
//                        pending month u32, pending f64, spare u64, 8 optional cell indexes
//   6 EXTRD index        record count u64, count; entries sorted by key: key (decoded from
//                        Cp866), record number u64, bool + text
//   7 forms list         count; each: name, title, kind u32, two u64 (file time and size), the
//                        nine feature flags as a u16 (flag i in bit i)
//   8 profiler           four u64; five u64 tables; three name maps (count, then string + u64,
//                        names in byte order); instruction times (id u64, file, line u32,
//                        code u32, library bool, two u64)
//   9 operation-kind links  count, one optional cell index per node of the kinds in preorder
//  10 posting context    posting month u32, three strings, count and (key, value) string pairs
//                        sorted by key
//
// The decoder collects everything into a BaseImageBody and touches nothing of the running
// server; every count is checked against the bytes left with the minimum size of its element.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "shared/base/records/acnt_rest_record.hpp"
#include "shared/base/trees/account_tree.hpp"
#include "shared/base/trees/cas_tree.hpp"
#include "shared/error.hpp"
#include "shared/image/image_io.hpp"
#include "shared/profiler/profile_data.hpp"
#include "shared/stores/accounting_state.hpp"

namespace qor {

// One entry of the forms list as the image holds it.
struct ImageFormEntry {
  std::string name;
  std::string title;
  std::uint32_t kind = 0;
  std::array<std::uint64_t, 2> time_and_size{};
  std::array<bool, 9> flags{};

  bool operator==(const ImageFormEntry&) const = default;
};

// One entry of the EXTRD.DAT index as the image holds it.
struct ImageExtrdEntry {
  std::string key;  // decoded from Cp866
  std::uint64_t record = 0;
  std::optional<std::string> text;  // decoded from Cp866
};

struct BaseImageBody {
  std::vector<AccountRecord> account_records;
  FactsStore facts;
  ExtraStore extra;
  CrossMatrix cross;
  std::uint64_t extrd_record_count = 0;
  std::vector<ImageExtrdEntry> extrd_entries;
  std::vector<ImageFormEntry> forms;
  ProfilerSnapshot profiler;
  std::vector<std::optional<std::uint64_t>> cas_links;
  std::uint64_t posting_month = 0;
  std::string debit_text;
  std::string credit_text;
  std::string third_text;
  PostingTextMap posting_text_map;
};

// What the writer takes from the running server.
struct BaseImageSource {
  const AccountTree* accounts = nullptr;
  const CasTree* cas_tree = nullptr;
  const AccountingState* state = nullptr;  // its EXTRD runtime must be present
  std::span<const ImageFormEntry> forms;
  const ProfilerSnapshot* profiler = nullptr;  // nullptr: the empty snapshot
};

// Sections 1 to 10 in order.
Status write_image_body(BaseImageWriter& writer, const BaseImageSource& source);
Result<BaseImageBody> decode_base_image(BaseImageReader& reader);

// The single sections, for the writer and for tests.
Status write_extra_entry(BaseImageWriter& writer, const ExtraEntry& entry,
                         const StringInterner& pool);
Status write_cross_cells(BaseImageWriter& writer, const std::vector<CrossCell>& cells);
Status write_extrd_index(BaseImageWriter& writer, const ExtrdRuntime& runtime);
Status write_forms_list(BaseImageWriter& writer, std::span<const ImageFormEntry> forms);
// Line and code of an instruction time are u64 in the profiler and u32 here: one that does not
// fit is refused like a count, never cut.
Status write_profiler_snapshot(BaseImageWriter& writer, const ProfilerSnapshot& snapshot);
Result<ProfilerSnapshot> read_profiler_snapshot(BaseImageReader& reader);
Status write_cas_links(BaseImageWriter& writer, const CasTree& tree);

// The refusals of the decoder.
inline constexpr std::string_view kImageTooManyFactFields =
    "Образ базы: слишком много полей факта.";
inline constexpr std::string_view kImageBadFactTag = "Образ базы: неверный тип поля факта.";
inline constexpr std::string_view kImageRepeatedExtra =
    "Образ базы: повторный ключ экстрапараметра.";
inline constexpr std::string_view kImageBadCrossLink = "Образ базы: неверная связь шахматки.";
inline constexpr std::string_view kImageRepeatedCross = "Образ базы: повторный ключ шахматки.";
inline constexpr std::string_view kImageRepeatedProfile = "Образ базы: повторный ключ профиля.";
// Of the writer: a store's section took more bytes than the store counts for it.
inline constexpr std::string_view kImageSectionMiscounted =
    "Образ базы: размер раздела не совпадает с подсчётом хранилища.";

}  // namespace qor
