/*
 * Reads and writes the fields of an account record in place, in a 97-byte head array and a
 * 1468-byte tail array that together hold the record exactly as it is stored. An accessor turns a
 * field offset, plus a month or extra parameter where there is one, into a position and copies the
 * value through load or put, while names and codes go through the Pascal string helpers.
 * from_bytes and append_to convert whole records. A setter changes its own field only, so the
 * masks and the name length must be kept in step with the values by the caller.
 */
#include "shared/base/records/acnt_rest_record.hpp"

#include <bit>
#include <cstring>
#include <span>

#include "shared/encoding.hpp"
#include "shared/text/pascal_string.hpp"

namespace qor {
namespace {

// load and put copy native bytes without swapping, so a big-endian host would misread the numeric
// fields; the build stops there instead.
static_assert(std::endian::native == std::endian::little, "record fields are little-endian");

constexpr std::size_t kCode = 4;
constexpr std::size_t kOpeningBalance = 15;
constexpr std::size_t kAttribute = 23;
constexpr std::size_t kNumLink = 24;
constexpr std::size_t kReserved28 = 28;
constexpr std::size_t kReserved32 = 32;
constexpr std::size_t kReserved36 = 36;
constexpr std::size_t kDebitMask = 40;
constexpr std::size_t kCreditMask = 42;
constexpr std::size_t kExtraMasks = 44;
constexpr std::size_t kPendingMonth = 62;
// These two offsets live in the header for the inline accessors. The check ties them to this
// table: they follow the month byte at 62, and 71 + 8 ends at the name length at 79.
static_assert(AccountRecord::kPendingDebitAt == 63 && AccountRecord::kPendingCreditAt == 71);
constexpr std::size_t kNameLength = 79;
constexpr std::size_t kCreated = 80;
constexpr std::size_t kDayPendingDebit = 81;
constexpr std::size_t kDayPendingCredit = 89;

constexpr std::size_t kRestName = 0;
constexpr std::size_t kRestNameField = 101;
constexpr std::size_t kMonthDebit = 133;
constexpr std::size_t kMonthCredit = 229;
// A slot is full to the last byte: two doubles up to 16, twelve month values up to 112, then the
// 15-byte name up to 127.
constexpr std::size_t kSlotSize = 127;
constexpr std::size_t kSlotBase = 0;
constexpr std::size_t kSlotDayValue = 8;
constexpr std::size_t kSlotMonths = 16;
constexpr std::size_t kSlotName = 112;
constexpr std::size_t kSlotNameField = 15;

// Copies with memcpy because many fields start at odd offsets (15, 63, 133), where reading through
// a cast double pointer would be undefined. There is no bounds check: the offset must leave room
// for sizeof(T) bytes.
template <class T, std::size_t N>
T load(const std::array<Byte, N>& bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// T is deduced from the value and decides how many bytes are written, so the caller must pass
// exactly the field's type; an int given for a two-byte mask would overwrite the next mask too.
template <class T, std::size_t N>
void put(std::array<Byte, N>& bytes, std::size_t at, T value) {
  std::memcpy(bytes.data() + at, &value, sizeof(T));
}

// Byte distance of a month within a run of twelve doubles, shared by the turnover arrays and the
// month values of the extra slots: month 1 gives 0, month 12 gives 88. Without the check, month 0
// would address the eight bytes before the run.
std::size_t month_offset(int month) {
  if (month < 1 || month > 12) panic("месяц должен быть 1..12");
  return 8 * static_cast<std::size_t>(month - 1);
}

// The base 198 is one slot before the first one, so the 1-based number multiplies directly:
// parameter 1 starts at 325, parameter 9 at 1341, and 1341 + 127 is exactly the end of the tail.
std::size_t slot_offset(int param) {
  if (param < 1 || param > 9) panic("экстрапараметр должен быть 1..9");
  return 198 + kSlotSize * static_cast<std::size_t>(param);
}

// Parameter 1 gives 44 and parameter 9 gives 60, whose two bytes end just before the pending month
// at 62.
std::size_t extra_mask_offset(int param) {
  if (param < 1 || param > 9) panic("экстрапараметр должен быть 1..9");
  return kExtraMasks + 2 * static_cast<std::size_t>(param - 1);
}

}  // namespace

std::string AcntRestRecord::name() const {
  return read_pascal_string(BytesView(bytes.data() + kRestName, kRestNameField));
}
// Leaves name_length in the head as it was; account_name_length has to be run afterwards to
// refresh it.
void AcntRestRecord::store_name(std::string_view text) {
  store_pascal_string(std::span<Byte>(bytes.data() + kRestName, kRestNameField), text);
}
double AcntRestRecord::month_debit(int month) const {
  return load<double>(bytes, kMonthDebit + month_offset(month));
}
// Writes the double only. The month's bit in debit_mask is untouched, so a masked month stays
// masked until set_debit_mask clears it.
void AcntRestRecord::set_month_debit(int month, double value) {
  put(bytes, kMonthDebit + month_offset(month), value);
}
double AcntRestRecord::month_credit(int month) const {
  return load<double>(bytes, kMonthCredit + month_offset(month));
}
void AcntRestRecord::set_month_credit(int month, double value) {
  put(bytes, kMonthCredit + month_offset(month), value);
}
double AcntRestRecord::extra_base(int param) const {
  return load<double>(bytes, slot_offset(param) + kSlotBase);
}
void AcntRestRecord::set_extra_base(int param, double value) {
  put(bytes, slot_offset(param) + kSlotBase, value);
}
double AcntRestRecord::extra_day_value(int param) const {
  return load<double>(bytes, slot_offset(param) + kSlotDayValue);
}
void AcntRestRecord::set_extra_day_value(int param, double value) {
  put(bytes, slot_offset(param) + kSlotDayValue, value);
}
double AcntRestRecord::extra_month_value(int param, int month) const {
  return load<double>(bytes, slot_offset(param) + kSlotMonths + month_offset(month));
}
// The month's bit in the parameter's extra mask is likewise left alone.
void AcntRestRecord::set_extra_month_value(int param, int month, double value) {
  put(bytes, slot_offset(param) + kSlotMonths + month_offset(month), value);
}

std::string extra_param_name(const AcntRestRecord& rest, int param) {
  return read_pascal_string(
      BytesView(rest.bytes.data() + slot_offset(param) + kSlotName, kSlotNameField));
}

void set_extra_param_name(AcntRestRecord& rest, int param, std::string_view text) {
  store_pascal_string(
      std::span<Byte>(rest.bytes.data() + slot_offset(param) + kSlotName, kSlotNameField), text);
}

// The size is checked before copying, since both copies read fixed lengths: bytes 0..96 go to the
// head, 97..1564 to the tail.
AccountRecord AccountRecord::from_bytes(BytesView bytes) {
  if (bytes.size() != kAccountRecordSize) panic("запись счета должна занимать 1565 байт");
  AccountRecord record;
  std::memcpy(record.head.data(), bytes.data(), kAccountHeadSize);
  std::memcpy(record.rest.bytes.data(), bytes.data() + kAccountHeadSize, kAcntRestRecordSize);
  return record;
}

// Head first, then tail, the order from_bytes expects. It appends, so several records can be
// gathered in one buffer.
void AccountRecord::append_to(Bytes& out) const {
  out.append(head.data(), head.size());
  out.append(rest.bytes.data(), rest.bytes.size());
}

Bytes AccountRecord::to_bytes() const {
  Bytes out;
  out.reserve(kAccountRecordSize);
  append_to(out);
  return out;
}

std::string AccountRecord::code() const {
  return read_pascal_string(BytesView(head.data() + kCode, kAccountCodeField));
}
void AccountRecord::store_code(std::string_view text) {
  store_pascal_string(std::span<Byte>(head.data() + kCode, kAccountCodeField), text);
}
double AccountRecord::opening_balance() const { return load<double>(head, kOpeningBalance); }
void AccountRecord::set_opening_balance(double value) { put(head, kOpeningBalance, value); }
Byte AccountRecord::attribute() const { return head[kAttribute]; }
void AccountRecord::set_attribute(Byte value) { head[kAttribute] = value; }
std::int32_t AccountRecord::num_link() const { return load<std::int32_t>(head, kNumLink); }
void AccountRecord::set_num_link(std::int32_t value) { put(head, kNumLink, value); }
std::int32_t AccountRecord::reserved_28() const { return load<std::int32_t>(head, kReserved28); }
void AccountRecord::set_reserved_28(std::int32_t value) { put(head, kReserved28, value); }
// Spans both reserved four-byte fields, 32..39, and so includes what clear_reserved_36 clears.
void AccountRecord::clear_reserved_32() { std::memset(head.data() + kReserved32, 0, 8); }
void AccountRecord::clear_reserved_36() { std::memset(head.data() + kReserved36, 0, 4); }
std::uint16_t AccountRecord::debit_mask() const { return load<std::uint16_t>(head, kDebitMask); }
void AccountRecord::set_debit_mask(std::uint16_t value) { put(head, kDebitMask, value); }
std::uint16_t AccountRecord::credit_mask() const { return load<std::uint16_t>(head, kCreditMask); }
void AccountRecord::set_credit_mask(std::uint16_t value) { put(head, kCreditMask, value); }
std::uint16_t AccountRecord::extra_mask(int param) const {
  return load<std::uint16_t>(head, extra_mask_offset(param));
}
void AccountRecord::set_extra_mask(int param, std::uint16_t value) {
  put(head, extra_mask_offset(param), value);
}
Byte AccountRecord::pending_month() const { return head[kPendingMonth]; }
void AccountRecord::set_pending_month(Byte value) { head[kPendingMonth] = value; }
Byte AccountRecord::name_length() const { return head[kNameLength]; }
void AccountRecord::set_name_length(Byte value) { head[kNameLength] = value; }
Byte AccountRecord::created() const { return head[kCreated]; }
void AccountRecord::set_created(Byte value) { head[kCreated] = value; }
double AccountRecord::day_pending_debit() const { return load<double>(head, kDayPendingDebit); }
void AccountRecord::set_day_pending_debit(double value) { put(head, kDayPendingDebit, value); }
double AccountRecord::day_pending_credit() const { return load<double>(head, kDayPendingCredit); }
void AccountRecord::set_day_pending_credit(double value) { put(head, kDayPendingCredit, value); }

// Builds on a zeroed record, so a field not set here stays 0.
AccountRecord new_account_record(std::string_view code, std::string_view name, Byte attribute,
                                 Byte pending_month) {
  AccountRecord record;
  Bytes code_bytes = to_cp866_bytes(code);
  // Cut after the conversion to Cp866, so the limit counts stored bytes and leaves one of the 11
  // for the length.
  if (code_bytes.size() > kAccountCodeField - 1) code_bytes.resize(kAccountCodeField - 1);
  Byte* field = record.head.data() + kCode;
  field[0] = static_cast<Byte>(code_bytes.size());
  // The dots go in before the code is copied over them: "41.1" is stored as length 4 and
  // "41.1......". store_code would leave zeros in the tail, so the field is filled by hand.
  std::memset(field + 1, '.', kAccountCodeField - 1);
  std::memcpy(field + 1, code_bytes.data(), code_bytes.size());
  record.set_attribute(attribute);
  record.set_debit_mask(kAllMonthsMasked);
  record.set_credit_mask(kAllMonthsMasked);
  record.set_pending_month(pending_month);
  record.set_created(1);
  record.rest.store_name(name);
  // Has to follow store_name, because the length is counted from the name as stored, after any
  // cut.
  record.set_name_length(account_name_length(record));
  record.rest.set_extra_base(9, 1.0);
  return record;
}

// Counts characters of the decoded UTF-8 name, not bytes, so a Cyrillic letter counts once. The
// cap keeps the cast to a byte from wrapping.
Byte account_name_length(const AccountRecord& record) {
  const std::size_t count = utf8_length(record.rest.name());
  return static_cast<Byte>(count > 255 ? 255 : count);
}

// Unlike the range checks above, which stop the program, this is an ordinary error value for the
// reader to return.
Error offset_overflow_error() { return Error{"Переполнение смещения", ErrorKind::kInvalidData}; }

// Bit 0 is unused. With 0x1FFE every month is masked; clearing bit 3 gives 0x1FF6, and month 3
// then reads as holding data. A bad month gives true here, where month_offset would panic, so
// testing the mask first keeps such a month away from the accessors.
bool month_masked(std::uint16_t mask, int month) {
  if (month < 1 || month > 12) return true;
  return (mask >> month) & 1u;
}

}  // namespace qor
