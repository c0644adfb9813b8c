/*
 * Keeps a journal record as one 380-byte array and gives access to its amount, operation text,
 * twelve operation-kind levels, sort key and blank state. Level accessors find their slot through
 * cas_offset, which rejects a bad level, and texts pass through the Pascal string helpers.
 * Blanking edits a few bytes in place and leaves the rest of the old record there.
 */
#include "shared/base/records/journal_record.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>

#include "shared/error.hpp"
#include "shared/text/pascal_string.hpp"

namespace qor {

namespace {

using namespace journal_layout;
using operation_text::kKeyMarkAt;

void check_record_length(std::size_t length) {
  if (length != kJournalRecordSize) panic_record_length(length);
}

// The stored length is capped at the field's capacity, so a damaged length byte of 200 in an
// 11-byte value still yields 11 bytes. The result points into the record and lives no longer than
// it.
BytesView field_bytes(BytesView record, std::size_t offset, std::size_t capacity) {
  return record.substr(offset + 1, std::min<std::size_t>(record[offset], capacity));
}

}  // namespace

void journal_layout::panic_record_length(std::size_t length) {
  panic(fmt::format("ожидается {} байт, получено {}", kJournalRecordSize, length));
}

JournalRecord JournalRecord::from_bytes(BytesView bytes) {
  check_record_length(bytes.size());
  JournalRecord record;
  std::memcpy(record.bytes_.data(), bytes.data(), kJournalRecordSize);
  return record;
}

// Shifts put the low byte first whatever the host's byte order, matching amount(): 1.0 stores 0xF0
// at offset 9 and 0x3F at offset 10.
void JournalRecord::set_amount(double value) {
  auto raw = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) bytes_[kAmountOffset + i] = static_cast<Byte>(raw >> (8 * i));
}

std::string JournalRecord::text() const {
  return read_pascal_string(field(kTextOffset, kTextSize));
}

BytesView JournalRecord::text_bytes() const {
  return read_pascal_bytes(field(kTextOffset, kTextSize));
}

BytesView JournalRecord::key_bytes() const { return view().key_bytes(); }

void JournalRecord::store_text(std::string_view text) {
  store_pascal_string(field(kTextOffset, kTextSize), text);
}

void JournalRecord::overwrite_text_bytes(std::size_t first, BytesView bytes) {
  // One byte of the field is the length, so the write may end at character 56 at most; one more
  // would spill into level 1 at offset 68.
  if (first + bytes.size() >= kTextSize) panic("запись текста за пределами поля");
  std::memcpy(bytes_.data() + kTextOffset + 1 + first, bytes.data(), bytes.size());
}

std::size_t JournalRecord::cas_offset(int level) {
  if (level < 1 || level > kJournalCasLevels) panic("уровень вида операции вне 1..12");
  return kCasOffset + kCasLevelSize * static_cast<std::size_t>(level - 1);
}

std::string JournalRecord::cas_level(int level) const {
  return read_pascal_string(field(cas_offset(level), kCasLevelSize));
}

BytesView JournalRecord::cas_level_bytes(int level) const {
  return read_pascal_bytes(field(cas_offset(level), kCasLevelSize));
}

void JournalRecord::store_cas_level(int level, std::string_view text) {
  store_pascal_string(field(cas_offset(level), kCasLevelSize), text);
}

// The length byte counts the "?" as well: 5 gives the four bytes at 2..5, and below 2 there is no
// name. The caller must know it is a parameter level, as the "?" is not checked.
BytesView JournalRecord::cas_parameter_name(int level) const {
  constexpr std::size_t kNameWidth = 10;
  const BytesView slot = field(cas_offset(level), kCasLevelSize);
  const std::size_t width = std::min<std::size_t>(slot[0], kNameWidth);
  return width < 2 ? BytesView() : slot.substr(2, width - 1);
}

BytesView JournalRecord::cas_parameter_value(int level) const {
  constexpr std::size_t kValueField = 13;
  constexpr std::size_t kValueCapacity = 11;
  return field_bytes(field(cas_offset(level), kCasLevelSize), kValueField, kValueCapacity);
}

// Bytes are read as signed, so day 15 with pd 0xFF gives 149 and sorts before pd 0 at 150.
int JournalRecord::sort_key() const {
  return 10 * static_cast<std::int8_t>(day()) + static_cast<std::int8_t>(pd());
}

void JournalRecord::make_blank() {
  set_amount(0.0);
  // Only the length is cleared and the old characters remain, but key_bytes() now finds no key, as
  // it needs a full-length text.
  bytes_[kTextOffset] = 0;
  write_pascal_bytes(field(cas_offset(1), kCasLevelSize), as_bytes(kBlankMark));
  bytes_[cas_offset(2)] = 0;
}

// Starts from zeros, so unlike make_blank it carries nothing over from an earlier operation.
JournalRecord JournalRecord::spare_blank(Byte day, Byte pd) {
  JournalRecord record;
  record.set_day(day);
  record.set_pd(pd);
  record.store_cas_level(1, kBlankMark);
  return record;
}

}  // namespace qor
