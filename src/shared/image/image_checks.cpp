#include "shared/image/image_checks.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

#include "shared/image/image_io.hpp"

namespace qor {
namespace {

constexpr int kExtraParams = 9;
// Months 0..12; posting sets no other bit.
constexpr std::uint16_t kMonthBits = 0x1FFF;

bool months_only(std::uint16_t mask) { return (mask & ~kMonthBits) == 0; }

bool same_bits(double a, double b) {
  return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The fields the chart file holds agree; an opening balance only where the chart does not sum it.
bool agrees_with_chart(const AccountNode& node, const AccountRecord& image) {
  const AccountRecord& chart = node.record;
  if (image.code() != chart.code() || image.attribute() != chart.attribute() ||
      image.num_link() != chart.num_link() || image.created() != chart.created() ||
      image.rest.name() != chart.rest.name()) {
    return false;
  }
  if (node.children.empty() && !same_bits(image.opening_balance(), chart.opening_balance())) {
    return false;
  }
  for (int param = 1; param <= kExtraParams; ++param) {
    if (!same_bits(image.rest.extra_base(param), chart.rest.extra_base(param)) ||
        extra_param_name(image.rest, param) != extra_param_name(chart.rest, param)) {
      return false;
    }
  }
  return true;
}

// The chart's record with the image's balance fields; false when one of them is out of range.
bool take_balance_fields(const AccountRecord& image, AccountRecord& out) {
  const std::uint16_t debit_mask = image.debit_mask();
  const std::uint16_t credit_mask = image.credit_mask();
  if (!months_only(debit_mask) || !months_only(credit_mask) ||
      image.pending_month() > kImageLastMonth) {
    return false;
  }
  for (const double amount : {image.pending_debit(), image.pending_credit(),
                              image.day_pending_debit(), image.day_pending_credit()}) {
    if (!std::isfinite(amount)) return false;
  }
  out.set_debit_mask(debit_mask);
  out.set_credit_mask(credit_mask);
  out.set_pending_month(image.pending_month());
  out.set_pending_debit(image.pending_debit());
  out.set_pending_credit(image.pending_credit());
  out.set_day_pending_debit(image.day_pending_debit());
  out.set_day_pending_credit(image.day_pending_credit());
  // A month without data is never added up: only the months with data are taken, and they must
  // be numbers; the others keep what the chart holds, as after a cold start.
  for (int m = 1; m <= 12; ++m) {
    if (!month_masked(debit_mask, m)) {
      const double debit = image.rest.month_debit(m);
      if (!std::isfinite(debit)) return false;
      out.rest.set_month_debit(m, debit);
    }
    if (!month_masked(credit_mask, m)) {
      const double credit = image.rest.month_credit(m);
      if (!std::isfinite(credit)) return false;
      out.rest.set_month_credit(m, credit);
    }
  }
  for (int param = 1; param <= kExtraParams; ++param) {
    const std::uint16_t mask = image.extra_mask(param);
    const double day_value = image.rest.extra_day_value(param);
    if (!months_only(mask) || !std::isfinite(day_value)) return false;
    out.set_extra_mask(param, mask);
    out.rest.set_extra_day_value(param, day_value);
    for (int m = 1; m <= 12; ++m) {
      if (month_masked(mask, m)) continue;
      const double value = image.rest.extra_month_value(param, m);
      if (!std::isfinite(value)) return false;
      out.rest.set_extra_month_value(param, m, value);
    }
  }
  return true;
}

}  // namespace

bool cross_cell_in_range(const CrossCell& cell) {
  if (cell.pending_month > kImageLastMonth || !months_only(cell.no_data_mask) ||
      !std::isfinite(cell.pending_amount)) {
    return false;
  }
  for (std::size_t m = 0; m < cell.months.size(); ++m) {
    if ((cell.no_data_mask & (1u << m)) == 0 && !std::isfinite(cell.months[m])) return false;
  }
  return true;
}

Status adopt_account_records(const AccountTree& tree, const std::vector<std::size_t>& order,
                             std::vector<AccountRecord>& records) {
  if (order.size() != records.size()) panic("число записей счетов образа не проверено");
  for (std::size_t i = 0; i < order.size(); ++i) {
    const AccountNode& node = tree.node(order[i]);
    AccountRecord adopted = node.record;
    if (!take_balance_fields(records[i], adopted)) {
      return fail(invalid_data_error(kImageBadAccountRecord));
    }
    // Usually the image's record is the chart's with its balances, byte for byte; only when it
    // is not are the chart's fields compared one by one.
    const bool same_bytes =
        adopted.head == records[i].head && adopted.rest.bytes == records[i].rest.bytes;
    if (!same_bytes && !agrees_with_chart(node, records[i])) {
      return fail(invalid_data_error(kImageAccountMismatch));
    }
    records[i] = adopted;
  }
  return {};
}

}  // namespace qor
