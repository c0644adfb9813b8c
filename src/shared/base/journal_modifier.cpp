/*
 * Keeps each month file in sort-key order while operations are numbered, inserted and closed, and
 * updates the key trie, day starts and record counts of OperationIndex alongside. An insertion
 * finds its place by binary search, loads a window of records around it, shifts records into a
 * nearby blank and writes the window back; with no blank in reach the whole file is first
 * rewritten with blanks. A record that belongs at the end takes a shorter path through
 * finish_at_end. JournalModifier carries the last number issued and the append count from call to
 * call. Record numbers are 1-based in searches and in the trie, but day starts and hook ranges
 * count from 0.
 */
#include "shared/base/journal_modifier.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "platform/fs.hpp"
#include "shared/base/journal_file.hpp"
#include "shared/chars.hpp"
#include "shared/encoding.hpp"
#include "shared/text/operation_text.hpp"
#include "shared/text/pas_ops.hpp"
#include "shared/text/rup_compare.hpp"

namespace qor {

namespace {

constexpr std::int64_t kWindowReach = 32;
// One more than the reach, so that centre - kWindowReach is never below record 1.
constexpr std::int64_t kWindowCentreFloor = 33;
// Appends number 4, 8, 12 and so on are the ones that may bring a spare blank with them.
constexpr std::uint64_t kSpareBlankPeriod = 4;
// A whole number of records, so a full read never splits one across two chunks.
constexpr std::size_t kInflationChunk = 80 * kJournalRecordSize;  // 30400 bytes
constexpr Byte kPdWithoutSpareBlank = 1;

void check_modifier_month(int month) {
  if (month < 0 || month > 12) panic("номер месяца вне 0..12");
}

bool is_upper_latin(char c) { return c >= 'A' && c <= 'Z'; }

// Checks seven of the eight characters: one of the twelve letters A to L, three capital letters
// and three digits. Position 4 is left to the callers, which differ in what they accept there.
bool key_head_ok(std::string_view text) {
  return text.size() == 8 && text[0] >= 'A' && text[0] <= 'L' && is_upper_latin(text[1]) &&
         is_upper_latin(text[2]) && is_upper_latin(text[3]) && chars::is_ascii_digit(text[5]) &&
         chars::is_ascii_digit(text[6]) && chars::is_ascii_digit(text[7]);
}

// The author as it may stand in the tail: no separator of its own, at most 35 characters.
std::string tail_author(std::string_view author) {
  // A separator inside the name would shift the fields after it, and dot_field_2 would no longer
  // find the stamp. Other bytes are copied one by one, so multi-byte characters survive; the cut
  // to length comes last and counts only what was kept.
  std::string clean;
  for (std::size_t at = 0; at < author.size();) {
    if (author.substr(at).starts_with(kDotMark)) {
      at += kDotMark.size();
      continue;
    }
    clean += author[at++];
  }
  return pas_copy(clean, 1, static_cast<std::int32_t>(operation_text::kMaxAuthorLength));
}

// An open month file with its whole-record count.
struct OpenMonth {
  // Empty when the month has no file yet; count is then 0, so test count before using the file.
  std::optional<JournalFile> file;
  std::uint64_t count = 0;
};

Result<OpenMonth> open_month(const std::filesystem::path& path) {
  OpenMonth month;
  auto file = JournalFile::open(path, JournalFile::Mode::kRead);
  if (!file) {
    // A month without a file is an empty month, not an error.
    if (file.error().kind == ErrorKind::kNotFound) return month;
    return fail(file.error());
  }
  auto size = file->size();
  if (!size) return fail(size.error());
  // The division drops a partial record at the end, so the next append starts at its offset and
  // writes over it.
  month.count = *size / kJournalRecordSize;
  month.file = std::move(*file);
  return month;
}

Result<JournalRecord> read_record(JournalFile& file, std::uint64_t number) {
  std::array<Byte, kJournalRecordSize> buffer;
  if (Status read = file.read_exact((number - 1) * kJournalRecordSize, buffer); !read) {
    return fail(read.error());
  }
  return JournalRecord::from_bytes(BytesView(buffer.data(), buffer.size()));
}

Result<std::vector<JournalRecord>> read_records(JournalFile& file, std::uint64_t first,
                                                std::uint64_t last) {
  // Both ends are included and counted from 1, so last must not be less than first. The range
  // comes in one read, and a file that ends inside it fails the whole call.
  Bytes buffer((last - first + 1) * kJournalRecordSize, 0);
  if (Status read = file.read_exact((first - 1) * kJournalRecordSize, buffer); !read) {
    return fail(read.error());
  }
  std::vector<JournalRecord> records;
  records.reserve(last - first + 1);
  for (std::size_t at = 0; at < buffer.size(); at += kJournalRecordSize) {
    records.push_back(JournalRecord::from_bytes(BytesView(buffer).substr(at, kJournalRecordSize)));
  }
  return records;
}

// The 1-based number of the first record whose key is greater than k, in a file whose last
// record's key is greater than k.
Result<std::uint64_t> first_greater(JournalFile& file, std::uint64_t count, int k) {
  std::uint64_t lo = 1;
  std::uint64_t hi = count;
  // The answer always lies in lo..hi, which is why the last key must be greater than k. Equal keys
  // move lo past them, so a new record goes after those with its own key: with keys 10, 20, 20,
  // 30, 40 and k = 20, mid 3 gives lo = 4, then mid 4 gives hi = 4, and 4 is returned.
  while (lo < hi) {
    std::uint64_t mid = lo + (hi - lo) / 2;
    auto record = read_record(file, mid);
    if (!record) return fail(record.error());
    if (record->sort_key() > k) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

void record_window_keys(OperationIndex& index, const std::vector<JournalRecord>& window,
                        std::uint64_t start) {
  for (std::size_t slot = 0; slot < window.size(); ++slot) {
    BytesView key = window[slot].key_bytes();
    // The trie holds keys without their leading month letter, as new_operation_record enters them.
    // Every key of the window is entered again, because a shift changes the number of each record
    // it moves.
    if (!key.empty()) trie_insert_bytes(index.key_index, key.substr(1), start + slot);
  }
}

std::filesystem::path backup_of(const std::filesystem::path& month_file) {
  std::filesystem::path backup = month_file;
  backup += ".BAK";
  return backup;
}

// Rewrites the month file with a blank after every operation, dropping the old blanks.
Status inflate_month_file(OperationIndex& index, int month) {
  const auto m = static_cast<std::size_t>(month);
  const std::filesystem::path path = month_file_path(index, month);
  const std::filesystem::path backup = backup_of(path);
  const std::filesystem::path temp = index.data_dir / kInflationFileName;

  auto source = JournalFile::open(path, JournalFile::Mode::kRead);
  if (!source) return fail(source.error());
  auto target = JournalFile::open(temp, JournalFile::Mode::kCreateEmpty);
  if (!target) return fail(target.error());

  // The day table is rebuilt from the new file: positions can move down where blanks were
  // dropped, and a stale entry would then point past the first records of its day.
  DayStarts days;
  DayTableBuilder day_table(days);
  Bytes chunk(kInflationChunk, 0);
  Bytes out;
  std::uint64_t in_offset = 0;
  std::uint64_t out_offset = 0;
  std::uint64_t written = 0;
  // A read shorter than the chunk is taken as the end of the file. When the size is an exact
  // multiple of the chunk, one more read returns 0 bytes and ends the loop. A partial record at
  // the end is not copied.
  for (;;) {
    auto got = source->read_some(in_offset, chunk);
    if (!got) return fail(got.error());
    in_offset += *got;
    out.clear();
    for (std::size_t at = 0; at + kJournalRecordSize <= *got; at += kJournalRecordSize) {
      JournalRecord record =
          JournalRecord::from_bytes(BytesView(chunk).substr(at, kJournalRecordSize));
      if (record.is_blank()) continue;
      BytesView key = record.key_bytes();
      // The trie takes 1-based numbers and the day table 0-based positions. The first operation is
      // number 1 at position 0 with its blank at position 1; the second is number 3 at position 2.
      if (!key.empty()) trie_insert_bytes(index.key_index, key.substr(1), written + 1);
      day_table.add(record.view(), written++);
      out += record.bytes();
      record.make_blank();
      day_table.add(record.view(), written++);
      out += record.bytes();
    }
    if (Status put = target->write_at(out_offset, out); !put) return put;
    out_offset += out.size();
    if (*got < kInflationChunk) break;
  }
  day_table.finish(written);
  if (Status closed = source->close(); !closed) return closed;
  if (Status closed = target->close(); !closed) return closed;
  // The old file is removed below, so the new one must be on disk before it takes its place.
  if (Status synced = platform::sync_path(temp); !synced) return synced;

  // A backup left from an earlier run is removed first to free the name. The old file then steps
  // aside, the new one takes its name, and the backup goes only after the directory is synced, so
  // at each step a whole copy of the month exists under one of the names.
  if (platform::exists(backup)) {
    if (Status removed = platform::remove_file(backup); !removed) return removed;
  }
  if (Status moved = platform::rename(path, backup); !moved) return moved;
  if (Status moved = platform::rename(temp, path); !moved) return moved;
  if (Status synced = platform::sync_path(index.data_dir); !synced) return synced;
  if (Status removed = platform::remove_file(backup); !removed) return removed;
  auto info = platform::file_info(path);
  if (!info) return fail(info.error());
  index.record_counts[m] = static_cast<std::int32_t>(info->size / kJournalRecordSize);
  index.day_starts[m] = days;
  return {};
}

// After records b+1 .. pos-1 moved one place down into the blank at b (1-based numbers), a day
// that began at one of them, or at pos (the new record may be of its day), begins one earlier.
void lower_day_starts_after_downward_shift(DayStarts& days, std::uint64_t b, std::uint64_t pos) {
  for (std::uint64_t& start : days) {
    // Entries are 0-based and b and pos 1-based, so records b+1 to pos stand at positions b to
    // pos-1. With b = 7 and pos = 10, starts 7, 8 and 9 become 6, 7 and 8.
    if (start != kNoDayStart && start >= b && start <= pos - 1) --start;
  }
}

Result<bool> finish_at_end(JournalModifier& modifier, OperationIndex& index, int month,
                           JournalRecord& record, InsertMode mode, std::string_view author,
                           Byte flags, std::uint64_t count) {
  const auto m = static_cast<std::size_t>(month);
  // In this mode nothing is written: the record gets its new number and text for place count + 1,
  // and the caller still has to store it there. The other mode keeps the record's own text, takes
  // no number, and writes the record itself.
  if (mode == InsertMode::kPlace) {
    auto text = new_operation_record(modifier, index, record.text(), month, count + 1, author);
    if (!text) return fail(text.error());
    record.store_text(*text);
    return true;
  }
  auto file = JournalFile::open(month_file_path(index, month), JournalFile::Mode::kCreate);
  if (!file) return fail(file.error());
  ++modifier.append_count;
  record.set_flags(flags);
  record.store_text(pas_copy(record.text(), 1, static_cast<std::int32_t>(operation_text::kLength)));
  Bytes out(record.bytes());
  // The count has already gone up for this record. When a fourth append has the excluded pd value
  // its blank is skipped, not postponed to the next append; the following chance is the eighth.
  if (record.pd() != kPdWithoutSpareBlank && modifier.append_count % kSpareBlankPeriod == 0) {
    out += JournalRecord::spare_blank(record.day(), record.pd()).bytes();
  }
  if (Status put = file->write_at(count * kJournalRecordSize, out); !put) return fail(put.error());
  if (Status closed = file->close(); !closed) return fail(closed.error());
  const std::uint64_t new_count = count + out.size() / kJournalRecordSize;
  // Days after this one now begin just past what was appended, the spare blank included. Day 31
  // has no later day to move.
  if (record.day() <= 30) {
    std::fill(index.day_starts[m].begin() + record.day() + 1, index.day_starts[m].end(), new_count);
  }
  index.record_counts[m] = static_cast<std::int32_t>(new_count);
  return true;
}

}  // namespace

JournalModifier new_journal_modifier(const OperationIndex& index, const ServerClock& clock) {
  return JournalModifier{
      .last_number = index.greatest_number.empty() ? std::string(kFirstOperationNumber)
                                                   : index.greatest_number,
      .clock = clone_server_clock(clock),
      .append_count = 0,
  };
}

Result<std::string> next_operation_number(JournalModifier& modifier) {
  if (modifier.last_number.size() < 7) panic("номер операции короче 7 символов");
  std::string next = modifier.last_number;
  struct Place {
    std::size_t at;
    char first, last;
  };
  // Digits from the right, then letters from the right; the hyphen stays.
  for (const Place& place : {Place{6, '0', '9'}, Place{5, '0', '9'}, Place{4, '0', '9'},
                             Place{2, 'A', 'Z'}, Place{1, 'A', 'Z'}, Place{0, 'A', 'Z'}}) {
    if (next[place.at] >= place.last) {
      next[place.at] = place.first;
      continue;
    }
    ++next[place.at];
    modifier.last_number = next;
    return next;
  }
  return fail("Не могу создать новый уникальный номеp опеpации");
}

bool is_operation_key(std::string_view text) {
  // Wider than is_operation_key_shape: position 4 may be any character from the hyphen to 9 in
  // code order, which takes in the dot, the slash and the digits.
  return key_head_ok(text) && text[4] >= '-' && text[4] <= '9';
}

bool is_operation_key_shape(std::string_view text) { return key_head_ok(text) && text[4] == '-'; }

// Ten digits without a year: 5 March at 14:07:09 gives 0503140709. A clock of another kind than
// the system's supplies only the date, so the same day gives 0503000000.
std::string journal_stamp_text(const ServerClock& clock) {
  if (clock.kind() == ServerClock::Kind::kSystem) {
    LocalDateTime now = local_now();
    return fmt::format("{:02}{:02}{:02}{:02}{:02}", now.day, now.month, now.hour, now.minute,
                       now.second);
  }
  ClockDate today = server_today(clock);
  return fmt::format("{:02}{:02}000000", today.day, today.month);
}

std::string build_operation_text(const JournalModifier& modifier, std::string_view free_text,
                                 std::string_view key, std::string_view author) {
  std::string tail = std::string(kDotMark) + tail_author(author) + std::string(kDotMark) +
                     journal_stamp_text(modifier.clock) + std::string(kDotMark) + std::string(key);
  // Lengths are counted in characters, since a Cyrillic letter takes two bytes in UTF-8. The free
  // text is padded or cut to exactly the room left, which puts the stamp and the key at a fixed
  // distance from the end whatever the author's length; delete_journal_operation overwrites the
  // stamp at a fixed offset. A tail longer than the whole text leaves no room and is kept uncut.
  const std::size_t tail_length = utf8_length(tail);
  const std::size_t room =
      tail_length <= operation_text::kLength ? operation_text::kLength - tail_length : 0;
  std::string padded = std::string(free_text) + std::string(operation_text::kLength, ' ');
  return pas_copy(padded, 1, static_cast<std::int32_t>(room)) + tail;
}

Result<std::string> new_operation_record(JournalModifier& modifier, OperationIndex& index,
                                         std::string_view free_text, int month,
                                         std::uint64_t record_number, std::string_view author) {
  check_modifier_month(month);
  auto number = next_operation_number(modifier);
  if (!number) return fail(number.error());
  // The number is used up and indexed before anything is written, so a write that fails later
  // leaves a gap in the numbering, not a number issued twice by this modifier.
  trie_insert(index.key_index, *number, record_number);
  std::string key = month_key_letter(month) + *number;
  return build_operation_text(modifier, free_text, key, author);
}

// Tells beforehand, without changing anything, whether the record belongs after the last one. The
// comparison is the one insert_journal_record makes: a key equal to the last still goes to the
// end.
Result<bool> appends_at_end(const OperationIndex& index, int month, const JournalRecord& record) {
  check_modifier_month(month);
  auto file = JournalFile::open(month_file_path(index, month), JournalFile::Mode::kRead);
  if (!file) {
    if (file.error().kind == ErrorKind::kNotFound) return true;
    return fail(file.error());
  }
  auto size = file->size();
  if (!size) return fail(size.error());
  // A partial record at the end is written over by the append.
  if (*size % kJournalRecordSize != 0) return false;
  const std::uint64_t count = *size / kJournalRecordSize;
  if (count == 0) return true;
  auto last = read_record(*file, count);
  if (!last) return fail(last.error());
  return last->sort_key() <= record.sort_key();
}

// Returns true when the record belongs at the end, where finish_at_end changes the caller's
// record, and false when it was written into the middle, where the caller's record stays as it
// was.
Result<bool> insert_journal_record(JournalModifier& modifier, OperationIndex& index, int month,
                                   JournalRecord& record, InsertMode mode, std::string_view author,
                                   Byte flags, const JournalWriteHook& before_write) {
  check_modifier_month(month);
  const auto m = static_cast<std::size_t>(month);
  const int k = record.sort_key();
  for (;;) {
    auto opened = open_month(month_file_path(index, month));
    if (!opened) return fail(opened.error());
    const std::uint64_t count = opened->count;
    if (count == 0) return finish_at_end(modifier, index, month, record, mode, author, flags, 0);
    JournalFile& file = *opened->file;
    auto last = read_record(file, count);
    if (!last) return fail(last.error());
    if (last->sort_key() <= k) {
      // The read handle is let go before the same file is opened for writing; further down the
      // same is done before a possible rename, which an open handle can block on some systems.
      opened->file.reset();
      return finish_at_end(modifier, index, month, record, mode, author, flags, count);
    }
    auto found = first_greater(file, count, k);
    if (!found) return fail(found.error());
    const std::int64_t pos = static_cast<std::int64_t>(*found);
    // For pos = 100 the window is records 68 to 132; for pos = 5 the centre is raised to 33 and
    // the window is 1 to 65. The end is cut to the record count.
    const std::int64_t centre = std::max(pos, kWindowCentreFloor);
    const std::int64_t start = centre - kWindowReach;
    const std::int64_t end = std::min(static_cast<std::int64_t>(count), centre + kWindowReach);
    auto window =
        read_records(file, static_cast<std::uint64_t>(start), static_cast<std::uint64_t>(end));
    if (!window) return fail(window.error());
    opened->file.reset();
    auto slot = [&](std::int64_t number) -> JournalRecord& {
      return (*window)[static_cast<std::size_t>(number - start)];
    };

    // Blanks below the place are tried first, nearest first, and one found there wins even over a
    // closer one above. The records at pos - 1 and pos are not considered.
    std::int64_t blank = 0;
    for (std::int64_t r = pos - 2; r >= start && blank == 0; --r) {
      if (slot(r).is_blank()) blank = r;
    }
    for (std::int64_t r = pos + 1; r <= end && blank == 0; ++r) {
      if (slot(r).is_blank()) blank = r;
    }
    if (blank == 0) {
      if (before_write) {
        if (Status told = before_write({month, 0, 0, true}); !told) return fail(told.error());
      }
      if (Status inflated = inflate_month_file(index, month); !inflated) {
        return fail(inflated.error());
      }
      // The rewrite moved the records, so count, place and window are all worked out again; the
      // new file has a blank after every operation.
      continue;
    }
    // The hook hears the 0-based range about to be rewritten while the number is not yet taken, so
    // a refusal at this point uses up no number and leaves the window on disk as it was.
    if (before_write) {
      if (Status told = before_write({month, start - 1, end - 1, false}); !told) {
        return fail(told.error());
      }
    }

    JournalRecord placed = record;
    placed.set_flags(flags);
    // Record number 0 only stands in until the shift is done; record_window_keys then enters the
    // key with its real place.
    auto text = new_operation_record(modifier, index, record.text(), month, 0, author);
    if (!text) return fail(text.error());
    placed.store_text(*text);

    if (blank < pos) {
      // Going upwards copies each record before it is overwritten. With blank = 7 and pos = 10,
      // records 8 and 9 move to 7 and 8, and the new one takes 9, still ahead of the first greater
      // key.
      for (std::int64_t r = blank + 1; r <= pos - 1; ++r) slot(r - 1) = slot(r);
      slot(pos - 1) = placed;
      lower_day_starts_after_downward_shift(index.day_starts[m], static_cast<std::uint64_t>(blank),
                                            static_cast<std::uint64_t>(pos));
    } else {
      // Going downwards for the same reason. With pos = 10 and blank = 12, record 11 moves to 12,
      // 10 to 11, and the new one takes 10.
      for (std::int64_t r = blank - 1; r >= pos; --r) slot(r + 1) = slot(r);
      slot(pos) = placed;
    }
    record_window_keys(index, *window, static_cast<std::uint64_t>(start));

    Bytes out;
    out.reserve(window->size() * kJournalRecordSize);
    for (const JournalRecord& r : *window) out += r.bytes();
    auto target = JournalFile::open(month_file_path(index, month), JournalFile::Mode::kWrite);
    if (!target) return fail(target.error());
    if (Status put =
            target->write_at(static_cast<std::uint64_t>(start - 1) * kJournalRecordSize, out);
        !put) {
      return fail(put.error());
    }
    if (Status closed = target->close(); !closed) return fail(closed.error());
    // The new record used up a blank, so the file's length and record_counts stay as they were.
    return false;
  }
}

Status delete_journal_operation(JournalModifier& modifier, OperationIndex& index, int month,
                                std::int64_t a, const JournalWriteHook& before_write) {
  check_modifier_month(month);
  const auto m = static_cast<std::size_t>(month);
  auto level1_is = [](const JournalRecord& record, std::string_view mark) {
    return rup_compare(record.cas_level(1), mark);
  };
  // Mind the two countings: read_journal_record takes a 1-based number, hence the + 1, while
  // write_journal_record and blank_journal_record take the 0-based position that a is given in.
  auto target = read_journal_record(index, month, a + 1);
  if (!target) return fail(target.error());
  if (level1_is(*target, "{") || level1_is(*target, "}")) return {};
  const Byte day = target->day();

  // Finds the opening and closing records around position a. Meeting another group's bracket, a
  // change of day or the end of the month means a is in no complete group, and the call succeeds
  // without a change. Both searches finish before the first write.
  std::optional<std::int64_t> s;
  for (std::int64_t i = a; i >= 0 && !s; --i) {
    auto record = read_journal_record(index, month, i + 1);
    if (!record) return fail(record.error());
    if (level1_is(*record, "}") || record->day() != day) return {};
    if (level1_is(*record, "{")) s = i;
  }
  if (!s) return {};
  std::optional<std::int64_t> e;
  for (std::int64_t i = a; i < index.record_counts[m] && !e; ++i) {
    auto record = read_journal_record(index, month, i + 1);
    if (!record) return fail(record.error());
    if (level1_is(*record, "{") || record->day() != day) return {};
    if (level1_is(*record, "}")) e = i;
  }
  if (!e) return {};

  if (before_write) {
    if (Status told = before_write({month, *s, *e, false}); !told) return told;
  }
  const std::string stamp = journal_stamp_text(modifier.clock);
  std::int64_t live = 0;
  for (std::int64_t i = *s; i <= *e; ++i) {
    auto record = read_journal_record(index, month, i + 1);
    if (!record) return fail(record.error());
    // The brackets count as live too, so live is at least 2. Positions 10 to 14 with one record
    // marked null give 4, and the opening record's amount becomes 2.
    if (!level1_is(*record, "null")) ++live;
    // Only a text whose second field has the length of a stamp is stamped anew; other texts have
    // no stamp to replace and are left alone.
    if (utf8_length(dot_field_2(record->text())) == operation_text::kStampLength) {
      record->overwrite_text_bytes(operation_text::kStampAt, to_cp866_bytes(stamp));
      if (Status put = write_journal_record(index, month, i, *record); !put) return put;
    }
  }
  // Only the two brackets are left, so both are blanked. live_counts is unsigned, and the min
  // keeps it from wrapping below zero.
  if (live == 2) {
    if (Status done = blank_journal_record(index, month, *s); !done) return done;
    if (Status done = blank_journal_record(index, month, *e); !done) return done;
    index.live_counts[m] -= std::min<std::uint64_t>(index.live_counts[m], 2);
    return {};
  }
  // Read again because the loop may have just given this record a new stamp, which an older copy
  // would undo.
  auto head = read_journal_record(index, month, *s + 1);
  if (!head) return fail(head.error());
  head->set_amount(static_cast<double>(live - 2));
  return write_journal_record(index, month, *s, *head);
}

}  // namespace qor
