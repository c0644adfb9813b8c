// The 380-byte record of a journal month file. This module is the only one that knows the byte
// layout; everyone else goes through the accessors below. It never touches files. A buffer of the
// wrong length is a broken invariant here (the callers always cut whole records) and panics.
//
// JournalRecord, all numbers little-endian, texts Cp866 PascalString fields:
//
//   offset size  field    meaning
//   ------ ----  -------  --------------------------------------------------------------------
//        0    1  flags    flag byte of the operation (0 in the spare blank of an append)
//        1    1  day      day of the month 1..31, a plain 8-bit number
//        2    1  pd       PD value of the entry (0 when none), a plain 8-bit number
//        3    8  amount   IEEE-754 double; in a "{" record the number of member operations
//       11   57  text     length byte + at most 56 characters: the operation text
//       68  312  CasArr   levels 1..12 of the operation-kind path, 26 bytes each
//                         (length byte + at most 25 characters); level i at 68 + 26 * (i - 1)
//
// A level whose text begins with "?" is a parameter level; inside its 26-byte slot:
//   0 length byte of the name field (at most 10 counts), 1 "?", 2..10 the name,
//   11..12 a two-character code, 13 length byte of the value, 14..24 the value (at most 11)
//
// Sort key of a file: 10 * day + pd, both read as signed 8-bit numbers; files are in ascending
// order, equal keys in order of entry.
//
// A record whose level 1 is exactly "null" is a blank slot. Making a record blank keeps flags,
// day, pd and every byte not named here: amount 0.0, text length 0, level 1 "null", level 2
// length 0. A group is a "{" record, its members and a "}" record of one day.
//
// The text of an operation is laid out as shared/text/operation_text.hpp says.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "shared/bytes.hpp"
#include "shared/text/operation_text.hpp"

namespace qor {

inline constexpr std::size_t kJournalRecordSize = 380;
inline constexpr int kJournalCasLevels = 12;

namespace journal_layout {
// Offsets shared by the view and the record (see the table above).
inline constexpr std::size_t kTextField = 11;
inline constexpr std::size_t kTextCapacity = operation_text::kLength;
inline constexpr std::size_t kLevel1Field = 68;
inline constexpr std::size_t kLevelCapacity = 25;
inline constexpr std::string_view kBlankMark = "null";
inline constexpr Byte kDotByte = 0xFA;  // "·" in Cp866
// The record-length message.
[[noreturn]] void panic_record_length(std::size_t length);
}  // namespace journal_layout

// Read-only look at the bytes of one record held elsewhere (a month file read in one piece), for
// the walks that must not copy every record. Inline: the start-up's index thread looks at every
// record of the journal through it.
class JournalRecordView {
 public:
  // Exactly kJournalRecordSize bytes; any other length panics with the record-length message.
  explicit JournalRecordView(BytesView bytes) : bytes_(bytes) {
    if (bytes.size() != kJournalRecordSize) [[unlikely]] {
      journal_layout::panic_record_length(bytes.size());
    }
  }

  BytesView bytes() const { return bytes_; }
  Byte day() const { return bytes_[1]; }
  // See JournalRecord.
  BytesView key_bytes() const {
    using namespace journal_layout;
    // A text of less than the full length, or without the mark, has no key.
    if (bytes_[kTextField] < kTextCapacity ||
        bytes_[kTextField + 1 + operation_text::kKeyMarkAt] != kDotByte) {
      return {};
    }
    return bytes_.substr(kTextField + 1 + operation_text::kMonthLetterAt,
                         kTextCapacity - operation_text::kMonthLetterAt);
  }
  bool is_blank() const {
    using namespace journal_layout;
    return bytes_[kLevel1Field] == kBlankMark.size() &&
           bytes_.substr(kLevel1Field + 1, kBlankMark.size()) ==
               BytesView(reinterpret_cast<const Byte*>(kBlankMark.data()), kBlankMark.size());
  }

 private:
  BytesView bytes_;
};

class JournalRecord {
 public:
  // All 380 bytes zero.
  JournalRecord() = default;
  // Exactly kJournalRecordSize bytes; any other length panics with the record-length message.
  static JournalRecord from_bytes(BytesView bytes);

  BytesView bytes() const { return BytesView(bytes_.data(), bytes_.size()); }
  JournalRecordView view() const { return JournalRecordView(bytes()); }

  Byte flags() const { return bytes_[kFlagsOffset]; }
  void set_flags(Byte value) { bytes_[kFlagsOffset] = value; }
  Byte day() const { return bytes_[kDayOffset]; }
  void set_day(Byte value) { bytes_[kDayOffset] = value; }
  Byte pd() const { return bytes_[kPdOffset]; }
  void set_pd(Byte value) { bytes_[kPdOffset] = value; }
  // Inline: the posting engine reads it at every line of every operation.
  double amount() const {
    std::uint64_t raw = 0;
    for (int i = 7; i >= 0; --i) raw = (raw << 8) | bytes_[kAmountOffset + i];
    return std::bit_cast<double>(raw);
  }
  void set_amount(double value);

  // The text field: at most operation_text::kLength Cp866 bytes, decoded or raw.
  std::string text() const;
  BytesView text_bytes() const;
  // The 8 bytes of the operation key (month letter and number) when the text has the full length
  // with the mark before the key; empty otherwise.
  BytesView key_bytes() const;
  // Zeroes the field, then stores at most operation_text::kLength characters.
  void store_text(std::string_view text);
  // Overwrites characters first .. first + bytes.size() - 1 of the text in place (the stamp of
  // a group member); the length byte stays.
  void overwrite_text_bytes(std::size_t first, BytesView bytes);

  // Level 1..12 of CasArr: at most 25 Cp866 bytes, decoded or raw.
  std::string cas_level(int level) const;
  BytesView cas_level_bytes(int level) const;
  void store_cas_level(int level, std::string_view text);
  // The whole 26-byte field of level 1..12, its length byte first.
  BytesView cas_level_field(int level) const { return field(cas_offset(level), kCasLevelSize); }
  // Of a parameter level: the name after the "?" (at most 9 bytes) and the value (at most 11).
  BytesView cas_parameter_name(int level) const;
  BytesView cas_parameter_value(int level) const;

  // 10 * day + pd, both signed 8-bit.
  int sort_key() const;
  // Level 1 is exactly "null".
  bool is_blank() const { return view().is_blank(); }
  // The blank of this record: flags, day, pd and the unnamed bytes kept.
  void make_blank();

  // The spare blank written after an append: zeros, the given day and pd, level 1 "null".
  static JournalRecord spare_blank(Byte day, Byte pd);

  bool operator==(const JournalRecord&) const = default;

 private:
  static constexpr std::size_t kFlagsOffset = 0;
  static constexpr std::size_t kDayOffset = 1;
  static constexpr std::size_t kPdOffset = 2;
  static constexpr std::size_t kAmountOffset = 3;
  static constexpr std::size_t kTextOffset = 11;
  static constexpr std::size_t kTextSize = operation_text::kLength + 1;
  static constexpr std::size_t kCasOffset = 68;
  static constexpr std::size_t kCasLevelSize = 26;

  std::span<Byte> field(std::size_t offset, std::size_t size) {
    return std::span<Byte>(bytes_).subspan(offset, size);
  }
  BytesView field(std::size_t offset, std::size_t size) const {
    return BytesView(bytes_.data() + offset, size);
  }
  static std::size_t cas_offset(int level);

  std::array<Byte, kJournalRecordSize> bytes_{};
};

static_assert(sizeof(JournalRecord) == kJournalRecordSize &&
              std::is_trivially_copyable_v<JournalRecord>);

// Records side by side are laid out as a month file holds them, so a block of the file is read
// straight into them instead of being copied record by record.
inline std::span<Byte> record_bytes(std::span<JournalRecord> records) {
  return std::span<Byte>(reinterpret_cast<Byte*>(records.data()), records.size_bytes());
}

}  // namespace qor
