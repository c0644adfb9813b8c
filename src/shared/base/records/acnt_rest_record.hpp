// The 1565-byte account record of ACNT.A4Z and its 1468-byte tail. This module is the only one
// that knows the byte layout; everyone else goes through the accessors below. It never touches
// the disk. Accessors stop the program on a month outside 1..12 or an extra parameter outside
// 1..9 (callers check first); nothing here returns an error.
//
// AccountRecord (little-endian, f64 = IEEE-754 double, texts Cp866 Pascal strings):
//   off  size  field               meaning
//     0     4  reserved            carried unchanged; 0 in created records
//     4    11  code                Pascal string, at most 10 chars; tail bytes "." in created
//                                  records, zero after a load
//    15     8  opening_balance     f64; sum of the children for the root and for parents
//    23     1  attribute           0x80 "А" (1), 0x84 "Д" (0), 0x8F "П" (-1), 0xAD "н" (2)
//    24     4  NumLink             i32, sub-account records that follow (root: first level)
//    28     4  reserved            carried; zeroed in sub-accounts on load
//    32     8  reserved            zeroed on load; bytes 36..39 zeroed when a child is added
//    40     2  debit_mask          u16, bit m (1..12) set: month m holds no debit turnover
//    42     2  credit_mask         u16, the same for credit
//    44    18  extra_masks         nine u16, mask of extra parameter Y at 44 + 2(Y-1)
//    62     1  pending_month       month being accumulated, 0 when none
//    63     8  pending_debit       f64
//    71     8  pending_credit      f64
//    79     1  name_length         characters of the name; recomputed on load and on write
//    80     1  created             1 in accounts created by the server
//    81     8  day_pending_debit   f64, pending_debit as of the working day
//    89     8  day_pending_credit  f64
//    97  1468  AcntRestRecord      below (offset x here is 97 + x in the record)
//
// AcntRestRecord:
//     0   101  name                Pascal string, at most 100 chars
//   101    32  reserved            carried
//   133    96  month_debit         twelve f64, month m at 133 + 8(m-1)
//   229    96  month_credit        twelve f64, month m at 229 + 8(m-1)
//   325  1143  extra slots         nine slots of 127 bytes, slot Y at 198 + 127Y:
//                                    0 base f64 | 8 day_value f64 | 16 twelve month values f64
//                                    | 112 name, Pascal string of 15 (at most 14 chars)
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "shared/bytes.hpp"
#include "shared/error.hpp"

namespace qor {

inline constexpr std::size_t kAccountRecordSize = 1565;
inline constexpr std::size_t kAcntRestRecordSize = 1468;
inline constexpr std::size_t kAccountHeadSize = kAccountRecordSize - kAcntRestRecordSize;
inline constexpr std::size_t kAccountCodeField = 11;
inline constexpr std::uint16_t kAllMonthsMasked = 0x1FFE;

// Attribute letters of an account (Cp866 bytes).
inline constexpr Byte kAttributeActive = 0x80;   // "А", value 1
inline constexpr Byte kAttributeDebit = 0x84;    // "Д", value 0
inline constexpr Byte kAttributePassive = 0x8F;  // "П", value -1
inline constexpr Byte kAttributeNew = 0xAD;      // "н", value 2

struct AcntRestRecord {
  std::array<Byte, kAcntRestRecordSize> bytes{};

  std::string name() const;
  void store_name(std::string_view text);
  double month_debit(int month) const;
  void set_month_debit(int month, double value);
  double month_credit(int month) const;
  void set_month_credit(int month, double value);
  double extra_base(int param) const;
  void set_extra_base(int param, double value);
  double extra_day_value(int param) const;
  void set_extra_day_value(int param, double value);
  double extra_month_value(int param, int month) const;
  void set_extra_month_value(int param, int month, double value);
};

// The name of extra parameter Y (1..9): at most 14 characters.
std::string extra_param_name(const AcntRestRecord& rest, int param);
// Stores the name of extra parameter Y with the field zeroed first.
void set_extra_param_name(AcntRestRecord& rest, int param, std::string_view text);

struct AccountRecord {
  std::array<Byte, kAccountHeadSize> head{};
  AcntRestRecord rest;

  // The record of exactly kAccountRecordSize bytes; any other length is a broken invariant.
  static AccountRecord from_bytes(BytesView bytes);
  void append_to(Bytes& out) const;
  Bytes to_bytes() const;

  // The code: min(length byte, 10) bytes decoded.
  std::string code() const;
  // The code field zeroed, then the text stored (at most 10 bytes).
  void store_code(std::string_view text);
  double opening_balance() const;
  void set_opening_balance(double value);
  Byte attribute() const;
  void set_attribute(Byte value);
  std::int32_t num_link() const;
  void set_num_link(std::int32_t value);
  std::int32_t reserved_28() const;
  void set_reserved_28(std::int32_t value);
  // The eight bytes at 32, cleared on every load.
  void clear_reserved_32();
  // The four bytes at 36, cleared when a sub-account is added.
  void clear_reserved_36();
  std::uint16_t debit_mask() const;
  void set_debit_mask(std::uint16_t value);
  std::uint16_t credit_mask() const;
  void set_credit_mask(std::uint16_t value);
  std::uint16_t extra_mask(int param) const;
  void set_extra_mask(int param, std::uint16_t value);
  Byte pending_month() const;
  void set_pending_month(Byte value);
  // Inline: the rebuild adds to them at every account of every posting's parents' walk.
  double pending_debit() const { return head_double(kPendingDebitAt); }
  void set_pending_debit(double value) { set_head_double(kPendingDebitAt, value); }
  double pending_credit() const { return head_double(kPendingCreditAt); }
  void set_pending_credit(double value) { set_head_double(kPendingCreditAt, value); }
  Byte name_length() const;
  void set_name_length(Byte value);
  Byte created() const;
  void set_created(Byte value);
  double day_pending_debit() const;
  void set_day_pending_debit(double value);
  double day_pending_credit() const;
  void set_day_pending_credit(double value);

  // The offsets of the two pending turnovers in the head (see the table above).
  static constexpr std::size_t kPendingDebitAt = 63;
  static constexpr std::size_t kPendingCreditAt = 71;

 private:
  double head_double(std::size_t at) const {
    double value;
    std::memcpy(&value, head.data() + at, sizeof value);
    return value;
  }
  void set_head_double(std::size_t at, double value) {
    std::memcpy(head.data() + at, &value, sizeof value);
  }
};
static_assert(sizeof(AccountRecord) == kAccountRecordSize);

// A record as the server creates it for a new account: code bytes (at most 10) padded with "."
// to 10, the attribute, both turnover masks 0x1FFE, the pending month, created 1, the name and
// its length, and the base of extra parameter 9 set to 1.0; every other byte 0.
AccountRecord new_account_record(std::string_view code, std::string_view name, Byte attribute,
                                 Byte pending_month);

// Number of characters of the stored name, as name_length holds it.
Byte account_name_length(const AccountRecord& record);

// The error of a reader whose position would overflow.
Error offset_overflow_error();

// True when bit `month` of a turnover or extra mask is set (the month holds no data). Months
// outside 1..12 count as masked.
bool month_masked(std::uint16_t mask, int month);

}  // namespace qor
