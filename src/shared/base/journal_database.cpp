/*
 * Turns the month files into an index held in memory, then uses that index to reach single records
 * on disk. A build first recovers the directory, takes counts from file sizes and reserves the
 * trie, then passes each month block by block through index_records, which feeds the trie, the day
 * table and the greatest number. A lookup runs the other way: number to trie, trie to a place in a
 * month file, and the record read there has its key compared. Single reads and writes open the
 * month file anew for each call and take the index as const, so its counts and keys stay as the
 * build left them even after a record is written.
 */
#include "shared/base/journal_database.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "platform/fs.hpp"
#include "platform/path_text.hpp"
#include "shared/base/journal_file.hpp"
#include "shared/encoding.hpp"
#include "shared/text/month_names.hpp"
#include "shared/text/operation_text.hpp"

namespace qor {

namespace {

// Subscripted by the month itself, so check_month has to run first: operator[] does not test its
// bounds.
constexpr std::array<std::string_view, 13> kMonthDigits = {"00", "01", "02", "03", "04", "05", "06",
                                                           "07", "08", "09", "10", "11", "12"};

void check_month(int month) {
  if (month < 0 || month > 12) panic("номер месяца вне 0..12");
}

// The exact name when it exists; else the entry that differs only in letter case.
std::filesystem::path find_in(const std::filesystem::path& dir, const std::string& name) {
  std::filesystem::path exact = dir / name;
  // Where both spellings exist, the exact one wins. With neither, the exact path still comes back,
  // which gives a writer the name to create and recovery the name to rename to.
  if (platform::exists(exact)) return exact;
  return platform::find_entry(dir, name).value_or(exact);
}

}  // namespace

// Zero would be a real value in both arrays (a day that starts at record 0, a month file with no
// records), so "none" needs its own marks.
OperationIndex::OperationIndex() {
  for (DayStarts& days : day_starts) days.fill(kNoDayStart);
  record_counts.fill(-1);
}

// Year 97 and month 3 give "9703.F4Z".
std::string journal_file_name(std::int32_t year, int month) {
  check_month(month);
  return fmt::format("{}{}.F4Z", year, kMonthDigits[static_cast<std::size_t>(month)]);
}

std::filesystem::path month_file_path(const std::filesystem::path& data_dir, std::int32_t year,
                                      int month) {
  return find_in(data_dir, journal_file_name(year, month));
}

std::filesystem::path month_file_path(const OperationIndex& index, int month) {
  return month_file_path(index.data_dir, index.base_year, month);
}

Result<JournalRecord> read_journal_record(const OperationIndex& index, int month, std::int64_t n) {
  auto file = JournalFile::open(month_file_path(index, month), JournalFile::Mode::kRead);
  if (!file) return fail(file.error());
  std::array<Byte, kJournalRecordSize> buffer;
  // Tested after the open, so a file that cannot be opened is reported ahead of a bad number. It
  // must come before the subtraction below, where n = 0 would become a huge unsigned offset.
  if (n < 1) {
    return fail(fmt::format("ошибка ввода-вывода {}: запись {} вне файла",
                            platform::path_text(month_file_path(index, month)), n),
                ErrorKind::kIo);
  }
  auto read = file->read_exact(static_cast<std::uint64_t>(n - 1) * kJournalRecordSize, buffer);
  if (!read) return fail(read.error());
  return JournalRecord::from_bytes(BytesView(buffer.data(), buffer.size()));
}

Result<std::optional<JournalRecord>> read_journal_record_checked(const OperationIndex& index,
                                                                 int month, std::int64_t a) {
  check_month(month);
  // A month that was missing at the build has count -1, so any a is refused here without touching
  // the disk.
  if (a < 0 || a >= index.record_counts[static_cast<std::size_t>(month)]) {
    return std::optional<JournalRecord>{};
  }
  auto record = read_journal_record(index, month, a + 1);
  if (!record) {
    // The end of the file gives kNotFound, so a file that is still there means it is shorter than
    // its count, and the answer is "nothing". If the file itself is gone, the error is passed on.
    if (record.error().kind == ErrorKind::kNotFound &&
        platform::exists(month_file_path(index, month))) {
      return std::optional<JournalRecord>{};
    }
    return fail(record.error());
  }
  return std::optional<JournalRecord>(*record);
}

bool record_has_key(const JournalRecord& record, std::string_view key) {
  const BytesView stored = record.key_bytes();
  // Equal sizes and a stored key that is not empty also prove that `key` has a first character,
  // which the last line reads.
  if (stored.empty() || stored.size() != key.size()) return false;
  const char letter = static_cast<char>(stored[0]);
  // The stored letter alone is folded, so `key` has to bring its month letter in upper case. The
  // rest is compared byte for byte.
  const char upper =
      letter >= 'a' && letter <= 'z' ? static_cast<char>(letter - 'a' + 'A') : letter;
  return upper == key[0] && stored.substr(1) == as_bytes(key.substr(1));
}

Result<std::expected<FoundOperation, KeyMiss>> find_operation(const OperationIndex& index,
                                                              std::string_view key) {
  const auto missed = [](KeyMiss miss) {
    return std::expected<FoundOperation, KeyMiss>(std::unexpect, miss);
  };
  // The month letter is cut off because the trie holds numbers alone. An empty key would make
  // substr(1) throw, so the caller must have checked the key's form.
  const std::uint64_t number = trie_lookup(index.key_index, key.substr(1));
  if (number == 0) return missed(KeyMiss::kNoNumber);
  const int month = key_month(key[0]);
  if (!platform::is_regular_file(month_file_path(index, month))) {
    return missed(KeyMiss::kNoMonthFile);
  }
  // The trie stores index + 1 so that 0 can mean absent: a stored 1 is the record at index 0.
  const auto at = static_cast<std::int64_t>(number) - 1;
  // A number past the end of the month the letter names belongs to another month.
  if (at >= index.record_counts[static_cast<std::size_t>(month)]) return missed(KeyMiss::kOtherKey);
  auto read = read_journal_record_checked(index, month, at);
  if (!read) return fail(std::move(read.error()));
  if (!*read) return missed(KeyMiss::kUnreadable);
  // Needed because the trie does not say which month a number came from: if the number belongs to
  // record 6 of another month, record 6 of this month is what was read, and its key differs.
  if (!record_has_key(**read, key)) return missed(KeyMiss::kOtherKey);
  return FoundOperation{month, at, **read};
}

Status write_journal_record(const OperationIndex& index, int month, std::int64_t a,
                            const JournalRecord& record) {
  if (a < 0) panic("отрицательный номер записи журнала");
  auto file = JournalFile::open(month_file_path(index, month), JournalFile::Mode::kWrite);
  if (!file) return fail(file.error());
  auto written = file->write_at(static_cast<std::uint64_t>(a) * kJournalRecordSize, record.bytes());
  if (!written) return written;
  // The status of close is handed back so that a failure reported only at that point still reaches
  // the caller.
  return file->close();
}

Status blank_journal_record(const OperationIndex& index, int month, std::int64_t a) {
  // The read counts records from 1 and the write from 0, hence a + 1 here and a below. The whole
  // record is read and written back, so bytes that make_blank leaves alone keep their values.
  auto record = read_journal_record(index, month, a + 1);
  if (!record) return fail(record.error());
  record->make_blank();
  return write_journal_record(index, month, a, *record);
}

Status recover_journal_files(const std::filesystem::path& data_dir, std::int32_t year) {
  for (int month = 1; month <= 12; ++month) {
    std::filesystem::path month_file = month_file_path(data_dir, year, month);
    std::filesystem::path backup = find_in(data_dir, journal_file_name(year, month) + ".BAK");
    if (!platform::exists(backup)) continue;
    // With both files present the month file is kept and the backup dropped; with the backup
    // alone, the old month file gets its name back. A failure stops the work, and a later run
    // picks up what is still there.
    Status done = platform::exists(month_file) ? platform::remove_file(backup)
                                               : platform::rename(backup, month_file);
    if (!done) return done;
  }
  std::filesystem::path temp = find_in(data_dir, std::string(kInflationFileName));
  if (platform::exists(temp)) return platform::remove_file(temp);
  return {};
}

void DayTableBuilder::add(JournalRecordView record, std::uint64_t at) {
  int day = static_cast<std::int8_t>(record.day());
  // Only a day above all earlier ones writes, and it fills to the end of the table, so later days
  // inherit a start until they get their own. Records of days 1, 1, 3 set entries 1 and 2 to 0 and
  // entries 3..31 to 2. Entry 2 thus points before day 3, though day 2 has no record.
  if (day > last_day_) {
    last_day_ = day;
    // The table has 32 entries, so a day above 31 must not become an offset into it.
    if (day <= 31) std::fill(table_.begin() + day, table_.end(), at);
  }
  final_day_ = day;
  any_ = true;
}

void DayTableBuilder::finish(std::uint64_t count) {
  if (!any_ || final_day_ > 30) return;
  // The entries after the last record's day get the count, one past the last record: days 1, 1, 3
  // put 3 into entries 4..31. The max keeps the start inside the table when the day byte reads as
  // negative.
  std::fill(table_.begin() + std::max(final_day_ + 1, 0), table_.end(), count);
}

namespace {

constexpr std::size_t kWordBytes = sizeof(std::uint64_t);

// Up to eight bytes as a word whose first byte is its highest, zeros after the bytes: words of
// two numbers of one length compare as their bytes do.
std::uint64_t leading_word(BytesView bytes) {
  std::uint64_t word = 0;
  const std::size_t size = std::min(bytes.size(), kWordBytes);
  // The first byte is shifted by 56 bits, the second by 48: bytes 41 42 (hex) give
  // 0x4142000000000000. Each byte is widened before the shift, since an int is too narrow for it.
  for (std::size_t i = 0; i < size; ++i) word |= std::uint64_t{bytes[i]} << (8 * (7 - i));
  return word;
}

}  // namespace

// Takes the cases that the inline offer passes on: numbers under four or over eight bytes, and any
// number once the greatest is a long one.
void GreatestNumber::offer_other(BytesView number) {
  const std::uint64_t word = leading_word(number);
  if (length_ > kWordBytes) {
    if (number <= BytesView(long_)) return;
  } else if (word < word_ || (word == word_ && number.size() <= length_)) {
    // Against a greatest of at most eight bytes the first eight bytes decide, and where they are
    // the same (zeros past the shorter one's end) the longer number is the greater.
    return;
  }
  word_ = word;
  length_ = number.size();
  // When a short number replaces a long one, long_ keeps its old bytes. They are not read, since
  // length_ decides which form holds the greatest.
  if (length_ > kWordBytes) long_.assign(number);
}

Bytes GreatestNumber::bytes() const {
  if (length_ > kWordBytes) return long_;
  // Undoes leading_word. The length has to be kept beside the word, because zero bytes at a
  // number's end look the same as the padding.
  Bytes out(length_, Byte{0});
  for (std::size_t i = 0; i < length_; ++i) out[i] = static_cast<Byte>(word_ >> (8 * (7 - i)));
  return out;
}

namespace {

// Indexes one block whose first record has index `first` in its month file. `days`, `greatest` and
// `last_key` carry over from block to block, so blocks must come in file order. On an error the
// records before the bad one stay in the index, which is then incomplete.
Status index_records(OperationIndex& index, int month, BytesView data, std::uint64_t first,
                     DayTableBuilder& days, GreatestNumber& greatest, TrieInsertPath& last_key) {
  const auto m = static_cast<std::size_t>(month);
  const auto month_letter = static_cast<Byte>(month_key_letter(month));
  const std::size_t count = data.size() / kJournalRecordSize;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint64_t at = first + i;
    JournalRecordView record(data.substr(i * kJournalRecordSize, kJournalRecordSize));
    BytesView key = record.key_bytes();
    if (!key.empty()) {
      Byte letter = key[0];
      if (letter >= 'a' && letter <= 'z') letter = static_cast<Byte>(letter - 'a' + 'A');
      BytesView number = key.substr(1);
      // The folded letter is used for the comparison alone; the message shows the letter as
      // stored.
      if (letter != month_letter) {
        return fail(fmt::format("Опеpация {}{} встpетилась в {}", cp866_to_string(key.substr(0, 1)),
                                cp866_to_string(number),
                                month_prepositional(static_cast<std::uint64_t>(m))),
                    ErrorKind::kInvalidData);
      }
      // A nonzero result is the value the number already had. One trie serves all months, so a
      // number used in two different months is refused as well.
      if (trie_insert_absent_bytes(index.key_index, last_key, number, at + 1) != 0) {
        std::string number_text = cp866_to_string(number);
        return fail(fmt::format("Код опеpации {}{} ({}) не является уникальным",
                                cp866_to_string(key.substr(0, 1)), number_text, number_text),
                    ErrorKind::kInvalidData);
      }
      greatest.offer(number);
    }
    // Reached by records without a key too, since day starts are places in the file and must count
    // each record.
    days.add(record, at);
    if (!record.is_blank()) ++index.live_counts[m];
  }
  return {};
}

}  // namespace

Result<OperationIndexBuilder> OperationIndexBuilder::prepare(const std::filesystem::path& data_dir,
                                                             std::int32_t year) {
  // Recovery comes first because it can rename a backup into a month file, which the sizes taken
  // below have to see.
  if (Status tidied = recover_journal_files(data_dir, year); !tidied) return fail(tidied.error());
  OperationIndexBuilder builder;
  builder.index_.data_dir = data_dir;
  builder.index_.base_year = year;
  std::uint64_t records = 0;
  for (int month = 1; month <= 12; ++month) {
    std::filesystem::path path = month_file_path(builder.index_, month);
    auto info = platform::file_info(path);
    // A missing month keeps its count of -1 and an empty path, and add_month later skips it by
    // that empty path.
    if (!info) continue;
    // The division drops a trailing piece: 1000 bytes are 2 records, with 240 bytes ignored.
    const std::uint64_t count = info->size / kJournalRecordSize;
    records += count;
    builder.index_.record_counts[static_cast<std::size_t>(month)] =
        static_cast<std::int32_t>(count);
    builder.paths_[static_cast<std::size_t>(month)] = std::move(path);
  }
  // Every record may carry a key: the trie takes its memory in one piece instead of many.
  trie_reserve(builder.index_.key_index, records);
  return builder;
}

// The result is enough to find month files and read records by place. Its trie is empty, so
// find_operation on it answers kNoNumber.
OperationIndex index_layout(const OperationIndex& index) {
  OperationIndex layout;
  layout.data_dir = index.data_dir;
  layout.base_year = index.base_year;
  layout.record_counts = index.record_counts;
  return layout;
}

OperationIndex OperationIndexBuilder::layout() const { return index_layout(index_); }

// Add a month once: a second pass would meet its own keys as duplicates, and live_counts would
// grow again.
Status OperationIndexBuilder::add_month(int month, const std::function<std::span<Byte>()>& space,
                                        const std::function<void(BytesView)>& indexed) {
  const auto m = static_cast<std::size_t>(month);
  if (!paths_[m]) return {};
  auto file = JournalFile::open(*paths_[m], JournalFile::Mode::kRead);
  if (!file) return fail(file.error());
  // Not negative here, because prepare sets the path and the count together. Records appended
  // after prepare are not read.
  const auto count = static_cast<std::uint64_t>(index_.record_counts[m]);
  DayTableBuilder days(index_.day_starts[m]);
  for (std::uint64_t at = 0; at < count; at += kIndexBlockRecords) {
    // The last block may be short: 1000 records are read as 512 and then 488.
    const std::uint64_t records = std::min<std::uint64_t>(kIndexBlockRecords, count - at);
    std::span<Byte> chunk = space().first(records * kJournalRecordSize);
    if (Status read = file->read_exact(at * kJournalRecordSize, chunk); !read) {
      return fail(read.error());
    }
    const BytesView bytes(chunk.data(), chunk.size());
    if (Status done = index_records(index_, month, bytes, at, days, greatest_, last_key_); !done) {
      return done;
    }
    indexed(bytes);
  }
  days.finish(count);
  return {};
}

std::string OperationIndexBuilder::greatest_number() const {
  return cp866_to_string(greatest_.bytes());
}

OperationIndex OperationIndexBuilder::finish() && {
  // Has to precede the move, which hands the whole index to the caller and leaves the builder
  // spent.
  index_.greatest_number = greatest_number();
  return std::move(index_);
}

Result<OperationIndex> build_operation_index(const std::filesystem::path& data_dir,
                                             std::int32_t year) {
  auto builder = OperationIndexBuilder::prepare(data_dir, year);
  if (!builder) return fail(builder.error());
  // One buffer serves all blocks, because nothing here keeps a block after it is indexed. A caller
  // that keeps them must give fresh room from `space` each time.
  std::vector<Byte> block(kIndexBlockBytes);
  const auto space = [&block] { return std::span<Byte>(block); };
  for (int month = 1; month <= 12; ++month) {
    if (Status done = builder->add_month(month, space, [](BytesView) {}); !done) {
      return fail(done.error());
    }
  }
  return std::move(*builder).finish();
}

Status write_month_file(const std::filesystem::path& data_dir, std::int32_t year, int month,
                        std::span<const JournalRecord> records) {
  Bytes data;
  data.reserve(records.size() * kJournalRecordSize);
  for (const JournalRecord& record : records) data += record.bytes();
  // The path search ignores letter case, so an existing file spelled differently is replaced
  // instead of gaining a second one beside it. No records give an empty file, which a build counts
  // as 0 records, not as a missing month.
  return platform::write_file(month_file_path(data_dir, year, month), data);
}

Status append_month_record(const std::filesystem::path& data_dir, std::int32_t year, int month,
                           const JournalRecord& record) {
  return platform::append_file(month_file_path(data_dir, year, month), record.bytes());
}

}  // namespace qor
