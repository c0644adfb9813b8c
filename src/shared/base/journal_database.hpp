// The month files of the operations journal and their in-memory index. It reads and writes whole
// 380-byte records (layout in shared/base/records/journal_record.hpp) at their offsets, tidies the
// month files after an interrupted inflation, and builds the OperationIndex. It never decodes a
// record field itself and never rewrites a whole month file except through the inflation of
// shared/base/journal_modifier. File failures come back as kIo / kNotFound errors; a month number
// above 12 is a broken invariant and panics.
//
// Files in the data directory:
//   <year><MM>.F4Z      month MM = 00..12 of the base year (year without leading zeros): 380-byte
//                       records, no header; a trailing piece shorter than a record is ignored
//   INFLATIO.TMP        a month file being rewritten by inflation
//   <month file>.BAK    the old month file while the rewritten one takes its place
// Record number n (1-based) and record index a (0-based) both address the record at
// (n - 1) * 380 = a * 380. Month 0 has a name but is never indexed or tidied.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "shared/base/file_names.hpp"
#include "shared/base/indexes/trie.hpp"
#include "shared/base/records/journal_record.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr int kJournalMonths = 13;  // 0..12
inline constexpr int kJournalDays = 32;    // 0..31
// A day_starts entry with no record to start at: a scan begins at the first record.
inline constexpr std::uint64_t kNoDayStart = ~std::uint64_t{0};

using DayStarts = std::array<std::uint64_t, kJournalDays>;

struct OperationIndex {
  // OperationNumber -> 1-based record number in its month file; 0 = no such operation.
  Trie key_index;
  // "~" + operation key -> the stamp (in seconds) of the last primary document the posting made
  // for it, kept apart from the keys so that posting never writes the trie being built.
  Trie document_stamps;
  std::filesystem::path data_dir;
  // Byte-wise greatest OperationNumber found; empty when the journal holds no key.
  std::string greatest_number;
  // Per month and day, a 0-based record index at or before the first record of that day
  // (never after it); kNoDayStart when none.
  std::array<DayStarts, kJournalMonths> day_starts;
  // Per month, records whose level 1 is not exactly "null".
  std::array<std::uint64_t, kJournalMonths> live_counts{};
  std::int32_t base_year = 0;
  // Per month, whole records in the file; -1 when the file was missing at the build.
  std::array<std::int32_t, kJournalMonths> record_counts;

  OperationIndex();
};

// "<year><MM>.F4Z".
std::string journal_file_name(std::int32_t year, int month);
// The month file in the data directory, found ignoring letter case; the exact name when absent.
std::filesystem::path month_file_path(const OperationIndex& index, int month);
std::filesystem::path month_file_path(const std::filesystem::path& data_dir, std::int32_t year,
                                      int month);

// Record n (1-based); a missing file, a failed seek and the end of the file are errors (the last
// with kind kNotFound).
Result<JournalRecord> read_journal_record(const OperationIndex& index, int month, std::int64_t n);
// Record a (0-based); nothing when a lies outside the month's record count or beyond the file.
Result<std::optional<JournalRecord>> read_journal_record_checked(const OperationIndex& index,
                                                                 int month, std::int64_t a);
// The record carries the operation key (month letter and number, e.g. "CAAA-001"): the same
// number, and the same letter in either case, as the operation index takes letters. The index is
// keyed by the number alone, so the record it names in the month of the letter asked for may
// carry another key.
bool record_has_key(const JournalRecord& record, std::string_view key);

// Why an operation key names no operation.
enum class KeyMiss {
  kNoNumber,     // the index holds no such number
  kNoMonthFile,  // the month of the key's letter has no month file (or something else there)
  kUnreadable,   // the month file ends before the record its count promises
  kOtherKey,     // the place the index gives is past the month's records or holds another key
};

// The operation of a key, where it stands.
struct FoundOperation {
  int month = 0;        // of the key's letter
  std::int64_t at = 0;  // 0-based record index in the month file
  JournalRecord record;
};

// The operation of a key of is_operation_key's form: its number looked up in the index, the
// record read at that place in the month file of its letter, the key checked there. Fails only
// with an I/O error of the month file.
Result<std::expected<FoundOperation, KeyMiss>> find_operation(const OperationIndex& index,
                                                              std::string_view key);

// Writes record a (0-based) into the existing month file; a = record count extends it by one.
Status write_journal_record(const OperationIndex& index, int month, std::int64_t a,
                            const JournalRecord& record);
// Makes record a (0-based) blank in the file.
Status blank_journal_record(const OperationIndex& index, int month, std::int64_t a);

// Repairs what an interrupted inflation left behind (months 1..12, then INFLATIO.TMP).
Status recover_journal_files(const std::filesystem::path& data_dir, std::int32_t year);

// Tidies the month files, then reads months 1..12 into a new index. Invalid keys (a month letter
// of another month, a number used twice) fail with kInvalidData.
Result<OperationIndex> build_operation_index(const std::filesystem::path& data_dir,
                                             std::int32_t year);

// A new index with the directory, the year and the record counts of `index`, and nothing else.
OperationIndex index_layout(const OperationIndex& index);

// Records are read in blocks that stay in the processor's caches while they are indexed (a far
// larger block is copied out to memory and read back), so a month file is touched once instead of
// being copied whole into memory and read again; a block is large enough that its read, a system
// call, costs little beside it.
inline constexpr std::size_t kIndexBlockRecords = 512;
inline constexpr std::size_t kIndexBlockBytes = kIndexBlockRecords * kJournalRecordSize;

// The byte-wise greatest of the operation numbers offered, asked at every key of an index build:
// a number of up to eight bytes is kept as one word (its first byte highest, zeros past its end)
// beside its length, so that most keys cost a compare of two words and no copy; a longer one is
// kept as bytes.
class GreatestNumber {
 public:
  // Inline for the keys of the journal, numbers of four to eight bytes against such a greatest.
  void offer(BytesView number) {
    if (length_ > kWordBytes || number.size() < 4 || number.size() > kWordBytes) [[unlikely]] {
      return offer_other(number);
    }
    // Two reads of four bytes that overlap where the number is shorter than eight (the bytes they
    // share are the same); where the words are the same, the longer number is the greater.
    std::uint32_t head = 0;
    std::uint32_t tail = 0;
    std::memcpy(&head, number.data(), 4);
    std::memcpy(&tail, number.data() + number.size() - 4, 4);
    const std::uint64_t word =
        (std::uint64_t{std::byteswap(head)} << 32) |
        (std::uint64_t{std::byteswap(tail)} << (8 * (kWordBytes - number.size())));
    if (word < word_ || (word == word_ && number.size() <= length_)) return;
    word_ = word;
    length_ = number.size();
  }
  // Empty while none, or only empty numbers, were offered.
  Bytes bytes() const;

 private:
  static constexpr std::size_t kWordBytes = sizeof(std::uint64_t);
  void offer_other(BytesView number);

  std::uint64_t word_ = 0;
  std::size_t length_ = 0;
  Bytes long_;  // the greatest, when it is longer than a word
};

// The steps of build_operation_index, for a caller that wants the blocks as they are indexed.
class OperationIndexBuilder {
 public:
  // Tidies the month files and takes each month's record count from its size; nothing is read.
  static Result<OperationIndexBuilder> prepare(const std::filesystem::path& data_dir,
                                               std::int32_t year);
  // What is known before reading: the directory, the year and the record counts (no keys).
  OperationIndex layout() const;
  // Indexes month `month` (nothing when its file was missing) block by block in file order:
  // `space` gives room for the next block (kIndexBlockBytes at least), `indexed` is handed each
  // block once every key in it has passed. The first invalid key ends it with its error.
  Status add_month(int month, const std::function<std::span<Byte>()>& space,
                   const std::function<void(BytesView)>& indexed);
  // The byte-wise greatest operation number of the months added, empty for none.
  std::string greatest_number() const;
  // The index of the months added.
  OperationIndex finish() &&;

 private:
  OperationIndexBuilder() = default;

  OperationIndex index_;
  std::array<std::optional<std::filesystem::path>, kJournalMonths> paths_;
  GreatestNumber greatest_;
  TrieInsertPath last_key_;
};

// The day table of one month file read in order: feed every record, then finish with the count.
class DayTableBuilder {
 public:
  explicit DayTableBuilder(DayStarts& table) : table_(table) { table_.fill(kNoDayStart); }
  // The record at 0-based index `at`.
  void add(JournalRecordView record, std::uint64_t at);
  void finish(std::uint64_t count);

 private:
  DayStarts& table_;
  int last_day_ = 0;
  int final_day_ = 0;
  bool any_ = false;
};

// Whole-file writers for building bases: the month file made anew from the records (replacing
// any old one), and one record added at the end of the file (created when missing).
Status write_month_file(const std::filesystem::path& data_dir, std::int32_t year, int month,
                        std::span<const JournalRecord> records);
Status append_month_record(const std::filesystem::path& data_dir, std::int32_t year, int month,
                           const JournalRecord& record);

}  // namespace qor
