/*
 * Pins the byte layout of the account record and of the balance part that begins at byte 97. One
 * test fills raw bytes and reads them through the accessors, another builds a record and compares
 * all its bytes; the rest cover cutting, month masks and index checks.
 */
#include "shared/base/records/acnt_rest_record.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace qor {
namespace {

// Writes a little-endian value at a record offset, straight from the layout table.
template <class T>
void poke(Bytes& bytes, std::size_t at, T value) {
  // memcpy is used because fields such as the double at 15 are not aligned. The width written is
  // that of T, so calls with plain integer literals name the type; otherwise a mask would
  // overwrite four bytes instead of two.
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

TEST(AccountRecord, AccessorsReadTheDocumentedOffsets) {
  Bytes raw(kAccountRecordSize, 0);
  raw[4] = 3;
  raw[5] = '6';
  raw[6] = '0';
  raw[7] = 0x80;  // Cp866 "А"
  poke(raw, 15, 12.5);
  raw[23] = 0x8F;
  poke<std::int32_t>(raw, 24, -2);
  poke<std::int32_t>(raw, 28, 77);
  poke<std::uint16_t>(raw, 40, 0x1234);
  poke<std::uint16_t>(raw, 42, 0x0102);
  // Masks are numbered from 1, so number n lies at 44 + 2 * (n - 1); the ninth ends just before
  // byte 62.
  poke<std::uint16_t>(raw, 44 + 2 * 8, 0x0F0F);  // extra parameter 9
  raw[62] = 7;
  poke(raw, 63, 1.25);
  poke(raw, 71, 2.25);
  raw[79] = 4;
  raw[80] = 1;
  poke(raw, 81, 3.5);
  poke(raw, 89, 4.5);
  raw[97] = 2;
  raw[98] = 0xAD;  // "н"
  raw[99] = 'x';
  poke(raw, 97 + 133 + 8 * 11, 100.0);  // debit of December
  poke(raw, 97 + 229 + 8 * 0, 200.0);   // credit of January
  // Slots of 127 bytes are numbered from 1, so the first starts at 198 + 127 = 325, right behind
  // the twelve credits (229 + 96). Inside a slot the base is at 0, the day value at 8, twelve
  // months at 16..111, and the name's length byte at 112 with 14 characters after it.
  const std::size_t slot3 = 97 + 198 + 127 * 3;
  poke(raw, slot3, 5.0);
  poke(raw, slot3 + 8, 6.0);
  poke(raw, slot3 + 16 + 8 * 4, 7.0);  // May
  raw[slot3 + 112] = 2;
  raw[slot3 + 113] = 'K';
  raw[slot3 + 114] = 'G';

  const AccountRecord r = AccountRecord::from_bytes(raw);
  EXPECT_EQ(r.code(), "60А");
  EXPECT_EQ(r.opening_balance(), 12.5);
  EXPECT_EQ(r.attribute(), kAttributePassive);
  EXPECT_EQ(r.num_link(), -2);
  EXPECT_EQ(r.reserved_28(), 77);
  EXPECT_EQ(r.debit_mask(), 0x1234);
  EXPECT_EQ(r.credit_mask(), 0x0102);
  EXPECT_EQ(r.extra_mask(9), 0x0F0F);
  EXPECT_EQ(r.extra_mask(1), 0);
  EXPECT_EQ(r.pending_month(), 7);
  EXPECT_EQ(r.pending_debit(), 1.25);
  EXPECT_EQ(r.pending_credit(), 2.25);
  EXPECT_EQ(r.name_length(), 4);
  EXPECT_EQ(r.created(), 1);
  EXPECT_EQ(r.day_pending_debit(), 3.5);
  EXPECT_EQ(r.day_pending_credit(), 4.5);
  EXPECT_EQ(r.rest.name(), "нx");
  EXPECT_EQ(r.rest.month_debit(12), 100.0);
  EXPECT_EQ(r.rest.month_credit(1), 200.0);
  EXPECT_EQ(r.rest.extra_base(3), 5.0);
  EXPECT_EQ(r.rest.extra_day_value(3), 6.0);
  EXPECT_EQ(r.rest.extra_month_value(3, 5), 7.0);
  EXPECT_EQ(extra_param_name(r.rest, 3), "KG");
  EXPECT_EQ(r.to_bytes(), raw);
}

TEST(AccountRecord, CreatedRecordIsZeroExceptItsFields) {
  Bytes expected(kAccountRecordSize, 0);
  // The literal is split because a hex escape takes in all hex digits that follow, and "\x041001"
  // would be one character. The code is padded with dots to ten.
  const char code_field[] =
      "\x04"
      "1001......";
  std::memcpy(expected.data() + 4, code_field, 11);
  expected[23] = kAttributeNew;
  poke<std::uint16_t>(expected, 40, 0x1FFE);
  poke<std::uint16_t>(expected, 42, 0x1FFE);
  expected[62] = 3;
  expected[79] = 5;
  expected[80] = 1;
  expected[97] = 5;
  std::memcpy(expected.data() + 98, "\x8A\xA0\xE1\xE1\xA0", 5);  // "Касса"
  // A new record is not all zeros here: the base of extra parameter 9 starts at 1.0.
  poke(expected, 97 + 198 + 127 * 9, 1.0);

  EXPECT_EQ(new_account_record("1001", "Касса", kAttributeNew, 3).to_bytes(), expected);
}

TEST(AccountRecord, LongCodeIsCutToTenBytes) {
  const AccountRecord r = new_account_record("ABCDEFGHIJKL", "", 0, 1);
  EXPECT_EQ(r.code(), "ABCDEFGHIJ");
  EXPECT_EQ(r.name_length(), 0);
}

TEST(AccountRecord, ExtraParamNameIsCutAndFieldZeroed) {
  AcntRestRecord rest;
  set_extra_param_name(rest, 1, "ДлинноеНазваниеПараметра");
  EXPECT_EQ(extra_param_name(rest, 1), "ДлинноеНазвани");
  set_extra_param_name(rest, 1, "шт");
  EXPECT_EQ(extra_param_name(rest, 1), "шт");
  // The two letters fill name_at + 1 and + 2. The twelve bytes after them held the longer name and
  // must be zeroed, not just hidden by the length.
  const std::size_t name_at = 198 + 127 + 112;
  EXPECT_EQ(rest.bytes[name_at], 2);
  for (std::size_t i = name_at + 3; i < name_at + 15; ++i) EXPECT_EQ(rest.bytes[i], 0) << i;
}

// Bit m stands for month m and bit 0 is unused, so all twelve months give 0x1FFE. Months outside
// the range count as masked.
TEST(AccountRecord, MonthMaskBits) {
  EXPECT_TRUE(month_masked(kAllMonthsMasked, 1));
  EXPECT_TRUE(month_masked(kAllMonthsMasked, 12));
  EXPECT_FALSE(month_masked(0x1FFC, 1));  // bit 1 clear
  EXPECT_TRUE(month_masked(0, 0));        // outside 1..12 holds nothing
  EXPECT_TRUE(month_masked(0, 13));
}

TEST(AccountRecordDeathTest, OutOfRangeIndexesStop) {
  AccountRecord r;
  EXPECT_DEATH(r.rest.month_debit(13), "месяц должен быть 1..12");
  EXPECT_DEATH(extra_param_name(r.rest, 10), "экстрапараметр должен быть 1..9");
  EXPECT_DEATH(r.extra_mask(0), "экстрапараметр должен быть 1..9");
}

}  // namespace
}  // namespace qor
